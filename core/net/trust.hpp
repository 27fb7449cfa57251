// The trust roots of a client context, shared by the TLS and QUIC clients of core/net.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.hpp"

struct ssl_ctx_st;
struct ssl_st;

namespace nv::net {

// PEM roots replacing the system roots, or the system roots when the PEM is empty; a PEM
// that yields no certificate is refused.
Error loadTrust(ssl_ctx_st* ctx, std::string_view trustPEM);

// The server's identity on a client connection, one rule for TLS over TCP and QUIC: a host
// name is sent as SNI and must be named by the certificate; an IP literal is verified as an
// address and sends no SNI, which RFC 6066 does not allow to carry one.
Error setServerIdentity(ssl_st* ssl, const std::string& name);

}  // namespace nv::net
