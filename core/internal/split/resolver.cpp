/*
 * Keeps the environment it is built with; serving ends at once and a lookup yields an empty
 * response, so nothing is sent.
 */
#include "core/internal/split/resolver.hpp"

namespace nv::split {

Resolver::Resolver(ResolverEnv env) : env_(std::move(env)) {}

boost::asio::awaitable<void> Resolver::serveDNS(ContextPtr, ConnPtr, std::string) { co_return; }

boost::asio::awaitable<std::vector<uint8_t>> Resolver::lookup(ContextPtr, std::vector<uint8_t>, std::string) {
  co_return std::vector<uint8_t>{};
}

}  // namespace nv::split
