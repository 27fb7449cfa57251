// Which servers automatic selection may use: by identifier and name alone (Eligible), and
// with the server's prepared connection options (Allowed).
#pragma once

#include <string_view>

#include "core/base/ip.hpp"
#include "core/session/options.hpp"

namespace nv::autoselect {

bool Eligible(std::string_view id, std::string_view name);
// Reads only the options' Origin and DialAddress.
bool Allowed(std::string_view id, std::string_view name, const core::Options& options);
// A public, literal endpoint: global unicast, not private, not shared address space, no zone,
// not the excluded server's address.
bool publicEndpoint(const IPAddr& a);

}  // namespace nv::autoselect
