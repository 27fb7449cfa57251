// The split router: a packet device between the operating system's flow and the tunnel
// session that decides per destination whether traffic goes direct or into the tunnel.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/ip.hpp"
#include "core/internal/split/conn.hpp"
#include "core/internal/rupolicy/policy.hpp"
#include "core/session.hpp"

namespace nv::split {

struct Counters {
  uint64_t direct_tcp = 0;
  uint64_t direct_udp = 0;
  uint64_t direct_dns = 0;
  uint64_t vpn_dns = 0;
  uint64_t vpn_packets = 0;
  std::array<uint64_t, 5> values() const { return {direct_tcp, direct_udp, direct_dns, vpn_dns, vpn_packets}; }
};

class Router : public core::Session {
 public:
  boost::asio::awaitable<Result<Packet>> ReadPacket() override;
  boost::asio::awaitable<Error> WritePacket(Packet packet) override;
  Error Close() override;
  void NetworkChanged() {}
  Counters counters() const { return {}; }

 private:
  friend Result<std::shared_ptr<Router>> New(ContextPtr, std::shared_ptr<core::Session>, int,
                                             std::vector<IPAddr>, std::vector<IPAddr>,
                                             std::shared_ptr<const rupolicy::Policy>, DevicePath);
  std::shared_ptr<core::Session> device_;
  std::atomic<bool> closed_{false};
};

Result<std::shared_ptr<Router>> New(ContextPtr ctx, std::shared_ptr<core::Session> device, int mtu,
                                    std::vector<IPAddr> assigned, std::vector<IPAddr> dns,
                                    std::shared_ptr<const rupolicy::Policy> policy, DevicePath path);

}  // namespace nv::split
