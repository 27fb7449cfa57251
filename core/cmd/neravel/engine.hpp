// The engine host: one started tunnel with its two packet queues, its router, its event log
// and the maintenance task that keeps sessions to the exit server up.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/base/context.hpp"
#include "core/base/packet_queue.hpp"
#include "core/base/signal.hpp"
#include "core/cmd/neravel/event_log.hpp"
#include "core/internal/aliaslease/lease.hpp"
#include "core/internal/mobileprofile/launch.hpp"
#include "core/internal/netdev/netdev.hpp"
#include "core/internal/split/router.hpp"
#include "core/recovery.hpp"
#include "core/session/session.hpp"

namespace nv::host {

inline constexpr size_t kQueueCapacity = 128;
inline constexpr size_t kMaxLaunchRequest = 4 * 1024 * 1024;

inline const Error ErrInvalidLength = makeError("invalid device packet length");
// The same refusal for a packet longer than the MTU, recognisable as one the device cannot
// carry: the router and the supervisor drop it and go on.
inline const Error ErrLongerThanMTU = std::make_shared<const ErrorNode>(
    ErrorNode{errorText(ErrInvalidLength), {ErrInvalidLength, core::ErrPacketTooLarge}, std::nullopt, {}, kindNone});

// The operating-system side of one engine, and the router's device.
class PacketFlow final : public core::Session, public std::enable_shared_from_this<PacketFlow> {
 public:
  enum class Offer { queued, full, stopped };

  explicit PacketFlow(int mtu);

  // Router side.
  boost::asio::awaitable<Result<Packet>> ReadPacket() override;
  boost::asio::awaitable<Error> WritePacket(Packet packet) override;
  Error Close() override;

  // Host side: offering never waits; taking waits for a packet or the close. A packet taken
  // goes back through giveBack() once its bytes are copied out.
  Offer offer(std::span<const uint8_t> packet);
  Result<Packet> take();
  void giveBack(Packet spent);

  int mtu() const { return mtu_; }
  bool closed() const { return done_.load(); }
  std::array<uint64_t, 4> counters() const {
    return {readPackets_.load(), readBytes_.load(), writePackets_.load(), writeBytes_.load()};
  }
  // Packets towards the operating system refused for their length.
  uint64_t refused() const { return refused_.load(); }

 private:
  const int mtu_;
  PacketQueue in_, out_;
  std::atomic<bool> done_{false};
  std::atomic<uint64_t> readPackets_{0}, readBytes_{0}, writePackets_{0}, writeBytes_{0};
  std::atomic<uint64_t> refused_{0};

  // A host thread asleep in take() is woken once for the packets of one turn of the engine's
  // thread, after that turn (never later), not once a packet.
  void postWake(const boost::asio::any_io_executor& ex);
  bool wakePosted_ = false;  // the engine's thread only

  // Packet buffers are made and freed on the engine's thread only: the host's copies go into
  // spares it made, and the buffers the host has emptied come back to it. An allocator that
  // frees another thread's memory takes that thread's lock, once a packet.
  void restock();
  const size_t spareTarget_;
  std::mutex poolMu_;
  std::vector<Packet> spares_;  // empty, with room for mtu bytes
  std::vector<Packet> spent_;   // emptied by the host
  std::atomic<size_t> spareCount_{0}, spentCount_{0};
};

struct AutomaticRoute {
  std::string id;
  std::string name;
  std::chrono::milliseconds timeout{0};
};

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  static Result<std::shared_ptr<Engine>> start(std::string_view launch, uint32_t index,
                                               std::string_view stateDir,
                                               std::optional<AutomaticRoute> route);
  ~Engine();

  PacketFlow& flow() { return *flow_; }
  // Set once the handle registry has let go of the engine.
  void unregister() { unregistered_.store(true, std::memory_order_release); }
  bool unregistered() const { return unregistered_.load(std::memory_order_acquire); }
  uint32_t network() const { return network_.load(); }
  const Signal& wakeSignal() const { return *wake_; }
  const Signal& pathCheckSignal() const { return *pathChecks_; }
  void path(uint32_t index);
  void checkPath();

  // The control run on every socket the engine opens towards the outside: binds it to the
  // physical interface index in force at that moment.
  Error bind(std::string_view network, std::string_view address, int fd) const;
  // bind() as a socket control holding the engine weakly: for the connect's dials, the router's,
  // the direct echo and the dialer below.
  SocketControl control() const;
  // The router's direct ICMP echo over an interface-bound socket; the reply without IP header.
  boost::asio::awaitable<Result<Packet>> ping(ContextPtr ctx, IPAddr dst, Packet request) const;
  // The engine's outside TCP dialer: bound socket, 15 s connect time-out, 30 s keep-alive.
  boost::asio::awaitable<Result<std::shared_ptr<boost::asio::ip::tcp::socket>>> dial(ContextPtr ctx,
                                                                                     AddrPort address) const;
  // The router's way out: interface-bound dials, the direct echo and the alias lease's blocks.
  split::DevicePath devicePath() const;
  // Cancels the engine and waits until its maintenance task has finished.
  void close();

  void event(EngineEvent e);
  // The callbacks the connect and the supervisor report through.
  void onCarrier(core::Transport transport, const std::string& phase, const std::string& trace,
                 std::chrono::milliseconds elapsed, const Error& err);
  void onState(core::SupervisorState state, const Error& err);
  void onPathCheck(core::PathVerdict verdict);
  void onPing(std::optional<std::chrono::nanoseconds> rtt, bool ok);
  // The pending events followed by any periodic summaries due, as a JSON array.
  std::string events();
  // The routing and traffic summaries, always both.
  std::string finish();

 private:
  struct Prepared;
  static Result<Prepared> prepare(std::string_view launch, std::string_view stateDir,
                                  const std::optional<AutomaticRoute>& route);
  explicit Engine(bool automatic);
  void attach(core::Options& options, std::string_view stateDir);
  core::RecoveryOptions recoveryOptions(const std::optional<AutomaticRoute>& route, const core::Options& start);
  void run(core::Options options, core::RecoveryOptions recovery);
  void maintenanceDone();

  // First, so that it goes last: the router's timers and sockets belong to it.
  boost::asio::io_context io_{1};
  std::shared_ptr<PacketFlow> flow_;
  std::shared_ptr<split::Router> router_;
  std::shared_ptr<aliaslease::Lease> lease_;
  std::atomic<uint32_t> network_{0};
  std::shared_ptr<Signal> wake_ = std::make_shared<Signal>();
  std::shared_ptr<Signal> pathChecks_ = std::make_shared<Signal>();
  ContextPtr ctx_;
  Canceler stop_;

  std::mutex doneMu_;
  std::condition_variable doneCv_;
  bool done_ = false;

  EventLog log_;
  std::atomic<bool> unregistered_{false};

  std::thread thread_;
  std::once_flag joinOnce_;
};

}  // namespace nv::host
