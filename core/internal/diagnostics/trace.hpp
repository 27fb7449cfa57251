// A short identifier both ends derive from one TLS 1.3 session, so that client and exit
// server can name the same session without sending anything.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/net/tls.hpp"

namespace nv::diagnostics {

inline constexpr std::string_view kTraceLabel = "OPGLMBBX-Fciykip-Bpscxyzhvnm-n5";

// 24 lower-case hexadecimal digits, or empty without a completed TLS 1.3 handshake.
std::string TraceID(const net::TLSState* state);
// The same from an exporter of a session known to be TLS 1.3 (QUIC always is); empty when the
// export fails.
std::string traceFromExporter(
    const std::function<std::optional<std::vector<uint8_t>>(std::string_view label, size_t length)>& exporter);

}  // namespace nv::diagnostics
