// The router's virtual DNS server: answers every query the operating system sends on port 53,
// domestic names directly over the physical network with their addresses rewritten to
// aliases, other names through the tunnel, and alias-range answers fetched again over
// DNS-over-HTTPS.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/context.hpp"
#include "core/base/ip.hpp"
#include "core/internal/split/conn.hpp"
#include "core/internal/split/dns_answer.hpp"

namespace nv::split {

// What the resolver takes from its router.
struct ResolverEnv {
  AnswerContext answer;          // policy, alias table, families without a tunnel address
  std::vector<IPAddr> resolvers;  // in the launch profile's order
  DialFunc direct;               // over the physical interface
  DialFunc tunnel;               // from the remote stack, through the tunnel
  net::SocketControl control;    // applied to the DNS-over-HTTPS recovery's socket
  std::atomic<uint64_t>* directDns = nullptr;
  std::atomic<uint64_t>* vpnDns = nullptr;
};

class Resolver {
 public:
  explicit Resolver(ResolverEnv env);

  // Serves queries on one accepted connection ("udp": datagrams, "tcp": a stream) until it
  // fails or idles; the caller closes the connection.
  boost::asio::awaitable<void> serveDNS(ContextPtr ctx, ConnPtr conn, std::string network);
  // The response to one query; empty: nothing is sent.
  boost::asio::awaitable<std::vector<uint8_t>> lookup(ContextPtr ctx, std::vector<uint8_t> query,
                                                      std::string network);

 private:
  ResolverEnv env_;
};

}  // namespace nv::split
