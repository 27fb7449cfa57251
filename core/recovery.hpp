// What the engine host asks of the reconnect supervisor.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/base/clock.hpp"
#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "core/base/signal.hpp"
#include "core/session/options.hpp"
#include "core/pathcheck.hpp"

namespace nv::core {

// The supervisor's states; the event log writes them as words (stateWord).
enum class SupervisorState { dialing, online, backoff, blocked, offline };
std::string stateWord(SupervisorState s);

struct RecoveryOptions {
  std::shared_ptr<Signal> Wake;
  // Whether the physical network is available, and a signal posted when that changes.
  std::function<std::pair<bool, std::shared_ptr<Signal>>()> PhysicalNetwork;
  std::shared_ptr<Signal> CheckPath;
  bool VerifyPath = false;
  bool AutoStart = false;
  std::chrono::milliseconds AutoTimeout{0};
  // The next candidate server of an automatic start, if one was found.
  std::function<boost::asio::awaitable<std::pair<Options, bool>>(ContextPtr)> AutoNext;
  std::function<bool()> AutoReserveReady;
  // Told the verdict of each requested path check.
  std::function<void(PathVerdict verdict)> OnPathCheck;
  // Runs before every dial; returns fresh options, or an error.
  std::function<Result<Options>(const Options&)> Refresh;
  std::function<void(SupervisorState state, const Error& err)> OnState;
  PingCallback OnPing;
  Clock::Duration MinBackoff{0};  // 0: 250 ms
  Clock::Duration MaxBackoff{0};  // 0: 15 s
  // Every timer runs on this clock; the system clock when unset.
  std::shared_ptr<Clock> clock;
};

}  // namespace nv::core
