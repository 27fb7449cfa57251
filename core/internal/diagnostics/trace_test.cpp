/*
 * Checks the trace identifier against a fake TLS session with predictable exporter output. The
 * default fake is a completed TLS 1.3 session; each failing case changes one field, so only that
 * condition can explain the empty result.
 */
#include "core/internal/diagnostics/trace.hpp"

#include <gtest/gtest.h>

namespace nv::diagnostics {
namespace {

struct FakeState : net::TLSState {
  bool complete = true;
  uint16_t v = 0x0304;
  bool exportFails = false;
  // Mutable because the const exporter records here which label it was asked for.
  mutable std::string label;
  bool handshakeComplete() const override { return complete; }
  uint16_t version() const override { return v; }
  std::string alpn() const override { return "h2"; }
  bool echAccepted() const override { return false; }
  std::optional<std::vector<uint8_t>> exportKeyingMaterial(std::string_view l, size_t n) const override {
    label = l;
    if (exportFails) return std::nullopt;
    std::vector<uint8_t> out(n);
    // The cast keeps the low byte: i = 5 gives 0xF5, and i = 6 gives 0x106, stored as 0x06.
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(0xA0 + i * 0x11);
    return out;
  }
};

TEST(TraceID, HexOfTheExporter) {
  FakeState s;
  EXPECT_EQ(TraceID(&s), "a0b1c2d3e4f5061728394a5b");
  EXPECT_EQ(s.label, "OPGLMBBX-Fciykip-Bpscxyzhvnm-n5");
  EXPECT_EQ(s.label.size(), 31u);
}

TEST(TraceID, EmptyWithoutACompletedTLS13Handshake) {
  EXPECT_EQ(TraceID(nullptr), "");
  FakeState old;
  old.v = 0x0303;
  EXPECT_EQ(TraceID(&old), "");
  FakeState early;
  early.complete = false;
  EXPECT_EQ(TraceID(&early), "");
  FakeState failing;
  failing.exportFails = true;
  EXPECT_EQ(TraceID(&failing), "");
}

}  // namespace
}  // namespace nv::diagnostics
