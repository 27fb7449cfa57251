// A capture of one link of a rig's namespace, for what must not leave there: the names of the
// DNS messages on it and the IPv6 addresses it carried.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/base/ip.hpp"
#include "core/internal/dns/message.hpp"
#include "tests/support/netns.hpp"

namespace nv::testing::host {

// Every frame on one link of a namespace, read with a packet socket of our own: the names of
// the DNS messages in it and the IPv6 addresses it carried (link-local and multicast aside,
// which neighbour discovery uses).
class Capture {
 public:
  Capture(const std::string& ns, const std::string& link) {
    if (netns::InNamespace in(ns); in.ok()) {
      sock_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
      sockaddr_ll sll{};
      sll.sll_family = AF_PACKET;
      sll.sll_protocol = htons(ETH_P_ALL);
      sll.sll_ifindex = int(if_nametoindex(link.c_str()));
      if (sock_ >= 0 && ::bind(sock_, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) {
        ::close(sock_);
        sock_ = -1;
      }
    }
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    if (sock_ >= 0) thread_ = std::thread([this] { run(); });
  }
  ~Capture() { finish(); }
  bool ok() const { return sock_ >= 0; }

  void finish() {
    if (thread_.joinable()) {
      uint64_t one = 1;
      if (::write(stop_, &one, sizeof one) < 0) {
      }
      thread_.join();
    }
    if (sock_ >= 0) ::close(sock_), sock_ = -1;
    if (stop_ >= 0) ::close(stop_), stop_ = -1;
  }
  std::set<std::string> names() {
    std::lock_guard lk(mu_);
    return names_;
  }
  std::set<std::string> ipv6() {
    std::lock_guard lk(mu_);
    return ipv6_;
  }
  uint64_t frames() const { return frames_; }

 private:
  void dns(std::span<const uint8_t> payload) {
    auto m = nv::dns::decode(payload);
    if (!m) return;
    std::lock_guard lk(mu_);
    for (const auto& q : m.value.questions) {
      std::string n = q.name;
      std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return char(std::tolower(c)); });
      names_.insert(n);
    }
  }
  // The transport payload after an IP header: DNS on port 53 over UDP, or the messages of a
  // TCP segment that starts one.
  void transport(uint8_t proto, std::span<const uint8_t> p) {
    if (proto == 17 && p.size() >= 8) {
      uint16_t sport = uint16_t(p[0] << 8 | p[1]), dport = uint16_t(p[2] << 8 | p[3]);
      if (sport == 53 || dport == 53) dns(p.subspan(8));
    } else if (proto == 6 && p.size() >= 20) {
      uint16_t sport = uint16_t(p[0] << 8 | p[1]), dport = uint16_t(p[2] << 8 | p[3]);
      size_t off = size_t(p[12] >> 4) * 4;
      if ((sport == 53 || dport == 53) && p.size() > off + 2) dns(p.subspan(off + 2));
    }
  }
  void run() {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      pollfd p[2] = {{sock_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) return;
      if (p[0].revents & POLLIN) {
        // Drain what has arrived before looking at the stop signal, so nothing sent before
        // finish() goes unseen.
        for (;;) {
          ssize_t n = ::recv(sock_, buf.data(), buf.size(), MSG_DONTWAIT);
          if (n <= 0) break;
          ++frames_;
          frame({buf.data(), size_t(n)});
        }
      }
      if (p[1].revents) return;
    }
  }
  void frame(std::span<const uint8_t> f) {
    if (f.size() < 14) return;
    uint16_t type = uint16_t(f[12] << 8 | f[13]);
    auto ip = f.subspan(14);
    if (type == ETH_P_IP && ip.size() >= 20) {
      size_t ihl = size_t(ip[0] & 15) * 4;
      if (ip.size() > ihl) transport(ip[9], ip.subspan(ihl));
    } else if (type == ETH_P_IPV6 && ip.size() >= 40) {
      std::array<uint8_t, 16> src, dst;
      std::copy(ip.begin() + 8, ip.begin() + 24, src.begin());
      std::copy(ip.begin() + 24, ip.begin() + 40, dst.begin());
      for (auto& a : {src, dst}) {
        auto addr = nv::IPAddr::v6(a);
        if (addr.isLinkLocalUnicast() || addr.isMulticast() || addr.isUnspecified()) continue;
        std::lock_guard lk(mu_);
        ipv6_.insert(addr.str());
      }
      transport(ip[6], ip.subspan(40));
    }
  }

  int sock_ = -1, stop_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::set<std::string> names_, ipv6_;
  std::atomic<uint64_t> frames_{0};
};

}  // namespace nv::testing::host
