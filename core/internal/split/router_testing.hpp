// Test aids for the router: an in-memory device, a routing policy of a few prefixes, a direct
// connection that carries nothing, packet builders and an io_context run in slices.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "core/base/packet_queue.hpp"
#include "core/internal/netstack/wire.hpp"
#include "core/internal/split/router.hpp"

namespace nv::split::testing {

namespace asio = boost::asio;
namespace nw = netstack::wire;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

inline IPAddr ip(const char* s) { return *IPAddr::parse(s); }

// Both lookups are linear scans over small lists. Names match by exact, case-sensitive equality,
// so listing "a.example" doesn't cover "b.a.example".
class TestPolicy final : public rupolicy::Policy {
 public:
  explicit TestPolicy(std::vector<const char*> prefixes, std::vector<std::string> names = {})
      : names_(std::move(names)) {
    for (auto* p : prefixes) direct_.push_back(*Prefix::parse(p));
  }
  bool Domain(std::string_view name) const override {
    // Drops a single root dot, so "a.example." matches a listed "a.example". Only the view
    // shrinks; the caller's string is untouched.
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    for (const auto& n : names_)
      if (n == name) return true;
    return false;
  }
  bool IP(const IPAddr& a) const override {
    for (const auto& p : direct_)
      if (p.contains(a)) return true;
    return false;
  }

 private:
  std::vector<Prefix> direct_;
  std::vector<std::string> names_;
};

// The operating system's side as two queues the test fills and drains.
class MemDevice final : public core::Session {
 public:
  // outRoom: how many packets towards the operating system wait before writers must.
  explicit MemDevice(size_t outRoom = 1024) : out(outRoom) {}
  asio::awaitable<Result<Packet>> ReadPacket() override { co_return co_await in.asyncPop(); }
  asio::awaitable<Error> WritePacket(Packet p) override { co_return co_await out.asyncPush(std::move(p)); }
  Error Close() override {
    closed = true;
    in.close();
    out.close();
    return nullptr;
  }
  PacketQueue in{1024}, out;
  bool closed = false;
};

// A direct connection that never delivers anything; what is written to it is kept.
class HangConn final : public netconn::Conn {
 public:
  explicit HangConn(Executor ex) : ex_(ex) {}
  // Loops because a wakeup may mean a close, a changed deadline or an expired one. Close is tested
  // first, so a closed connection reports ErrClosed even when its deadline has also passed.
  asio::awaitable<Result<size_t>> read(std::span<uint8_t>) override {
    for (;;) {
      if (closed) co_return ErrClosed;
      if (rd_ && std::chrono::steady_clock::now() >= *rd_) co_return ErrDeadlineExceeded;
      co_await w_.wait(rd_);
    }
  }
  asio::awaitable<Error> write(std::span<const uint8_t> b) override {
    if (closed) co_return ErrClosed;
    // The span is only borrowed from the caller, so the bytes are copied. Each write becomes one
    // element, which lets tests check write boundaries.
    written.emplace_back(b.begin(), b.end());
    co_return nullptr;
  }
  void setReadDeadline(netconn::Deadline at) override {
    rd_ = at;
    // A read already waiting holds the old deadline; waking it makes it loop and wait with the new
    // one.
    w_.wake();
  }
  void setWriteDeadline(netconn::Deadline) override {}
  bool closeWrite() override { return true; }
  void close() override {
    closed = true;
    w_.wake();
  }
  bool closed = false;
  std::vector<Bytes> written;

 private:
  Executor ex_;
  netconn::Deadline rd_;
  Waker w_;
};

inline Bytes tcpPacket(const IPAddr& src, uint16_t sport, const IPAddr& dst, uint16_t dport, uint8_t flags,
                       uint32_t seq = 1000, uint32_t ack = 0, Bytes payload = {}) {
  nw::TcpHeader h;
  h.srcPort = sport;
  h.dstPort = dport;
  h.seq = seq;
  h.ack = ack;
  h.flags = flags;
  h.window = 65535;
  // The MSS is set on any segment carrying SYN, including SYN with ACK; other segments leave it at
  // the header's default.
  if (flags & nw::kSyn) h.mss = 1400;
  return nw::buildTcp(src, dst, h, payload);
}

inline Bytes udpPacket(const IPAddr& src, uint16_t sport, const IPAddr& dst, uint16_t dport, Bytes payload) {
  return nw::buildUdp(src, dst, sport, dport, payload);
}

struct Parsed {
  nw::IpPacket ip;
  std::optional<nw::TcpSegment> tcp;
  std::optional<nw::UdpDatagram> udp;
  Bytes bytes;
};
inline std::optional<Parsed> parse(const Bytes& b) {
  Parsed p;
  p.bytes = b;
  // Parses the copy held in the result, not the caller's buffer, so any view into the packet
  // refers to storage that the result owns.
  auto ipk = nw::parseIp(p.bytes);
  if (!ipk) return std::nullopt;
  p.ip = *ipk;
  if (p.ip.proto == nw::kTcp) p.tcp = nw::parseTcp(p.ip.payload, p.ip.src, p.ip.dst);
  if (p.ip.proto == nw::kUdp) p.udp = nw::parseUdp(p.ip.payload, p.ip.src, p.ip.dst);
  return p;
}

// A router over a MemDevice, run in slices on the test's thread.
class RouterRig {
 public:
  // Declared first and so destroyed last: the router and the connections below are given its
  // executor.
  asio::io_context io;
  std::shared_ptr<MemDevice> dev = std::make_shared<MemDevice>();
  std::shared_ptr<Router> router;
  std::shared_ptr<TestPolicy> policy =
      std::make_shared<TestPolicy>(std::vector<const char*>{"45.67.89.0/24", "2a0a:1::/32"});
  std::vector<std::string> dials;
  std::vector<std::shared_ptr<HangConn>> directs;
  Error dialError;  // set: every dial fails with it
  // Answers a dial itself when it returns a connection.
  std::function<netconn::ConnPtr(const std::string& network, const std::string& address)> dialHook;
  std::vector<IPAddr> resolvers = {ip("10.0.0.53")};
  EchoFunc echo;
  std::vector<Bytes> tunnel;

  // Set resolvers, echo and policy before this call, since they are handed over here; dialError
  // and dialHook are read at each dial and can change later. The dial callback captures this, so
  // the rig must stay at its address. On failure router stays null and the destructor has nothing
  // to shut down.
  Error make(std::vector<IPAddr> assigned = {ip("10.0.0.2"), ip("fd00::2")}, Tuning t = {}) {
    DevicePath path;
    path.Dial = [this](ContextPtr, std::string network, std::string address) { return dial(network, address); };
    path.Echo = echo;
    auto r = New(io.get_executor(), Context::background(), dev, 1500, assigned, resolvers, policy,
                 path, t);
    if (!r) return r.err;
    router = r.value;
    asio::co_spawn(io, readTunnel(router, &tunnel), asio::detached);
    return nullptr;
  }

  // Close and the wait for the router's end are only queued here; they run inside runUntil, which
  // gives up after five seconds so a stuck shutdown can't hang the test.
  ~RouterRig() {
    if (!router) return;
    asio::post(io, [r = router] { r->Close(); });
    bool ended = false;
    asio::co_spawn(io, waitRouter(router, &ended), asio::detached);
    runUntil([&] { return ended; }, 5s);
  }

  // The predicate is tested before any work runs, so a condition that already holds returns true
  // at once. The limit is checked between slices, so a long handler can overrun it.
  bool runUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      // An io_context that ran out of work stays stopped, and run_for would then return
      // immediately without this.
      io.restart();
      io.run_for(2ms);
    }
    return true;
  }
  // Keeps handlers running for the whole period, for tests that expect nothing to happen.
  // runUntil's default limit still applies: 15s would end after about 10s.
  void settle(std::chrono::milliseconds d = 100ms) {
    auto end = std::chrono::steady_clock::now() + d;
    runUntil([&] { return std::chrono::steady_clock::now() >= end; });
  }

  // Only queues the packet; the router can't react until runUntil, settle or next runs the
  // io_context.
  void send(const Bytes& p) { dev->in.tryPush(p); }
  // The next packet towards the operating system, waiting a while for it.
  std::optional<Bytes> next(std::chrono::milliseconds limit = 5s) {
    if (!runUntil([&] { return dev->out.size() > 0; }, limit)) return std::nullopt;
    return dev->out.pop().value;
  }
  // Takes what is already queued without running the io_context, so call settle first to include
  // packets still being produced.
  std::vector<Bytes> drain() {
    std::vector<Bytes> all;
    while (dev->out.size() > 0) all.push_back(dev->out.pop().value);
    return all;
  }

 private:
  asio::awaitable<Result<netconn::ConnPtr>> dial(std::string network, std::string address) {
    // Recorded before the outcome is known, so failed dials are listed too, as network, space,
    // address. An error takes precedence over the hook, and a hook returning null falls through to
    // a HangConn. Only those fallback connections enter directs.
    dials.push_back(network + " " + address);
    if (dialError) co_return dialError;
    if (dialHook) {
      if (auto c = dialHook(network, address)) co_return c;
    }
    auto c = std::make_shared<HangConn>(io.get_executor());
    directs.push_back(c);
    co_return netconn::ConnPtr(c);
  }
  // Static, with the router held by shared_ptr in the coroutine frame, so it stays alive while a
  // read is pending. The first failed read ends the loop.
  static asio::awaitable<void> readTunnel(std::shared_ptr<Router> r, std::vector<Bytes>* out) {
    for (;;) {
      auto p = co_await r->ReadPacket();
      if (!p) co_return;
      out->push_back(std::move(p.value));
    }
  }
  static asio::awaitable<void> waitRouter(std::shared_ptr<Router> r, bool* ended) {
    co_await r->wait();
    *ended = true;
  }
};

}  // namespace nv::split::testing
