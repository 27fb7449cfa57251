// The router's virtual DNS server: answers every query the operating system sends on port 53,
// domestic names directly over the physical network with their addresses rewritten to
// aliases, other names through the tunnel, and alias-range answers fetched again over
// DNS-over-HTTPS.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/clock.hpp"
#include "core/base/context.hpp"
#include "core/base/ip.hpp"
#include "core/internal/dns/message.hpp"
#include "core/internal/netconn/conn.hpp"
#include "core/internal/resolver/dns_answer.hpp"

namespace nv::resolver {

using namespace std::chrono_literals;

// How long the resolver waits; every duration runs through the clock, so that tests can make
// them short and still see what was asked for.
struct ResolverTimeouts {
  std::chrono::nanoseconds idle = 15s;      // between queries on one client connection
  std::chrono::nanoseconds write = 5s;      // one response to the client
  std::chrono::nanoseconds udp = 2s;        // one exchange with a resolver over UDP
  std::chrono::nanoseconds tcp = 4s;        // over TCP
  std::chrono::nanoseconds recovery = 4s;   // one DNS-over-HTTPS recovery
};

// What the resolver takes from its router.
struct ResolverEnv {
  AnswerContext answer;          // policy, alias table, families without a tunnel address
  std::vector<IPAddr> resolvers;  // in the launch profile's order
  netconn::DialFunc direct;      // over the physical interface
  netconn::DialFunc tunnel;      // from the remote stack, through the tunnel
  SocketControl control;    // applied to the DNS-over-HTTPS recovery's socket
  std::atomic<uint64_t>* directDns = nullptr;
  std::atomic<uint64_t>* vpnDns = nullptr;

  ResolverTimeouts timeouts;
  std::shared_ptr<Clock> clock;  // absent: real time
  // The DNS-over-HTTPS servers' roots in PEM; empty: the system's trust store (tests only).
  std::string dohTrustPEM;
  // Where the recovery's connection for a resolver goes; absent: the resolver's port 443
  // (tests only: they cannot own a public address).
  std::function<std::string(const IPAddr& resolver)> dohConnectTo;
};

// A resolver's reply: the bytes as received and their decoded form.
struct DNSReply {
  std::vector<uint8_t> bytes;
  dns::Message message;
};

// One message in the transport's framing: "udp" one datagram, "tcp" a 16-bit big-endian
// length first. A TCP length below 12 or above the buffer is "invalid DNS frame".
boost::asio::awaitable<Result<std::vector<uint8_t>>> readDNS(netconn::Conn& conn, std::string_view network,
                                                             std::span<uint8_t> buffer);
boost::asio::awaitable<Error> writeDNS(netconn::Conn& conn, std::string_view network, std::span<const uint8_t> message);

class Resolver {
 public:
  explicit Resolver(ResolverEnv env);

  // Serves queries on one accepted connection ("udp": datagrams, "tcp": a stream) until it
  // fails or idles; the caller closes the connection.
  boost::asio::awaitable<void> serveDNS(ContextPtr ctx, netconn::ConnPtr conn, std::string network);
  // The response to one query; empty: nothing is sent.
  boost::asio::awaitable<std::vector<uint8_t>> lookup(ContextPtr ctx, std::vector<uint8_t> query,
                                                      std::string network);

  // One exchange with a resolver: directly over the physical interface or through the tunnel,
  // the query sent exactly as the client sent it.
  boost::asio::awaitable<Result<DNSReply>> exchange(ContextPtr ctx, std::span<const uint8_t> query,
                                                    const dns::Message& message, std::string network,
                                                    IPAddr resolver, bool direct);
  // The answer fetched again from the resolver's operator over DNS-over-HTTPS.
  boost::asio::awaitable<Result<DNSReply>> recoverDirectDNS(ContextPtr ctx, std::span<const uint8_t> query,
                                                            const dns::Message& message, IPAddr resolver);

 private:
  std::chrono::nanoseconds real(std::chrono::nanoseconds d) const;

  ResolverEnv env_;
};

}  // namespace nv::resolver
