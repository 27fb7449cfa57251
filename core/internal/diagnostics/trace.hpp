// A short identifier both ends derive from one TLS 1.3 session, so that client and exit
// server can name the same session without sending anything.
#pragma once

#include <string>

#include "core/net/tls.hpp"

namespace nv::diagnostics {

inline constexpr std::string_view kTraceLabel = "OPGLMBBX-Fciykip-Bpscxyzhvnm-n5";

// 24 lower-case hexadecimal digits, or empty without a completed TLS 1.3 handshake.
std::string TraceID(const net::TLSState* state);

}  // namespace nv::diagnostics
