// What the engine host asks of the reconnect supervisor.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/base/error.hpp"
#include "core/base/signal.hpp"
#include "core/options.hpp"

namespace nv::core {

struct RecoveryOptions {
  std::shared_ptr<Signal> Wake;
  std::shared_ptr<Signal> CheckPath;
  std::function<void(const std::string& word)> OnPathCheck;
  std::function<void(const std::string& state, const Error& err)> OnState;
  std::function<void(std::chrono::milliseconds rtt, bool ok)> OnPing;
  bool AutoStart = false;
  bool VerifyPath = false;
  std::chrono::milliseconds AutoTimeout{0};
  // Runs before every dial; returns the options to dial with, or an error.
  std::function<Result<Options>(const Options&)> Refresh;
};

}  // namespace nv::core
