// Whether the machine can reach the internet at all, as the account client judges it before
// it calls a failed exchange "no network": a default route, IPv4 or IPv6.
#pragma once

#include <string>
#include <string_view>

namespace nv::app {

// A usable default route in the calling thread's network namespace. When the routing tables
// cannot be read, the answer is yes: the client never claims to be offline on a guess.
bool hasDefaultRoute();

// The kernel's route listings, parsed: a default route that is up and not a reject route.
bool defaultRouteIn4(std::string_view procNetRoute);
bool defaultRouteIn6(std::string_view procNetIPv6Route);

// A destination on loopback (a literal "127.0.0.1:443" or "[::1]:8443" dialled in place of the
// URL's host, or the URL's own loopback address or "localhost") needs no network.
bool loopbackDestination(const std::string& url, const std::string& connectTo);

}  // namespace nv::app
