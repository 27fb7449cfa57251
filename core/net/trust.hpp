// The trust roots of a client context, shared by the TLS and QUIC clients of core/net.
#pragma once

#include <string_view>

#include "core/base/error.hpp"

struct ssl_ctx_st;

namespace nv::net {

// PEM roots replacing the system roots, or the system roots when the PEM is empty; a PEM
// that yields no certificate is refused.
Error loadTrust(ssl_ctx_st* ctx, std::string_view trustPEM);

}  // namespace nv::net
