/*
 * Names a TLS session by the hex of 12 exported bytes; TraceID checks the session first, then
 * passes its exporter on to traceFromExporter.
 */
#include "core/internal/diagnostics/trace.hpp"

#include "core/base/hex.hpp"

namespace nv::diagnostics {

std::string TraceID(const net::TLSState* state) {
  if (!state || !state->handshakeComplete() || state->version() != 0x0304) return {};
  return traceFromExporter(
      [state](std::string_view label, size_t n) { return state->exportKeyingMaterial(label, n); });
}

std::string traceFromExporter(
    const std::function<std::optional<std::vector<uint8_t>>(std::string_view label, size_t length)>& exporter) {
  auto km = exporter(kTraceLabel, 12);
  // Another length would break the promise of 24 digits.
  if (!km || km->size() != 12) return {};
  return hexEncode(*km);
}

}  // namespace nv::diagnostics
