// The status record the tunnel host answers with: its JSON both ways, and how phase changes and
// ping results move it.
#include "clients/linux/Shared/profiles/tunnel_status.hpp"

#include <gtest/gtest.h>

#include "clients/linux/Shared/common/json_decode.hpp"

namespace nv::app {
namespace {

// Gives back the error text so that a test can compare the exact message; a successful decode
// gives "(decoded)", which matches no expected message.
std::string decodeError(const std::string& json) {
  try {
    TunnelStatus::decode(json);
  } catch (const DecodeError& e) {
    return e.what();
  }
  return "(decoded)";
}

// Pins the exact text, key order included, so reordering the writes in encode fails here even
// though decoding would still work.
TEST(TunnelStatus, JsonForms) {
  EXPECT_EQ(TunnelStatus().encode(), R"({"phase":"dialing","transport":""})");

  // The values are positional and follow the field order in TunnelStatus, so reordering the struct
  // breaks or misfills this record.
  TunnelStatus full{"online",
                    "h3",
                    TunnelPing::measured(12),
                    true,
                    UUID::parse("0b6c2f8e-1d3a-4e5f-9a7b-3c2d1e0f4a5b"),
                    false,
                    429,
                    UUID::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f")};
  // The UUIDs are parsed from lower case above but written in upper case here, so decoding this
  // text back to full also shows that letter case does not affect their equality.
  const std::string text = R"({"phase":"online","transport":"h3","ping":{"measured":{"_0":12}},"keyRejected":true,)"
                           R"("resolvedID":"0B6C2F8E-1D3A-4E5F-9A7B-3C2D1E0F4A5B","canTryNext":false,"httpStatus":429,)"
                           R"("requestID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"})";
  EXPECT_EQ(full.encode(), text);
  EXPECT_EQ(TunnelStatus::decode(text), full);

  TunnelStatus measuring;
  measuring.ping = TunnelPing::measuring();
  EXPECT_EQ(measuring.encode(), R"({"phase":"dialing","transport":"","ping":{"measuring":{}}})");
  measuring.ping = TunnelPing::unavailable();
  EXPECT_EQ(measuring.encode(), R"({"phase":"dialing","transport":"","ping":{"unavailable":{}}})");

  // Decoding "online" does not start a measurement as changePhase does, so the ping stays empty.
  auto online = TunnelStatus::decode(R"({"phase":"online","transport":"h3"})");
  EXPECT_EQ(online, (TunnelStatus{"online", "h3"}));
  EXPECT_FALSE(online.ping || online.keyRejected || online.resolvedID || online.canTryNext || online.httpStatus ||
               online.requestID);

  // Other keys are ignored, null counts as absent, the ping's other keys and payloads too.
  EXPECT_EQ(TunnelStatus::decode(R"({"phase":"backoff","transport":"","ping":{"measuring":{"x":1},"y":2},)"
                                 R"("keyRejected":null,"future":1})"),
            (TunnelStatus{"backoff", "", TunnelPing::measuring()}));
}

// Covers missing and mistyped fields, a fraction where an integer is needed, a malformed UUID, a
// top level that is not an object, and empty text.
TEST(TunnelStatus, DecodingFailures) {
  for (const char* json : {
           R"({"phase":"online"})",
           R"({"transport":"h3"})",
           R"({"phase":"online","transport":3})",
           R"({"phase":"online","transport":"h3","ping":{"measured":{}}})",
           R"({"phase":"online","transport":"h3","ping":{"measured":{"_0":1.5}}})",
           R"({"phase":"online","transport":"h3","ping":{"measuring":true}})",
           R"({"phase":"online","transport":"h3","resolvedID":"nope"})",
           R"({"phase":"online","transport":"h3","httpStatus":"429"})",
           "[]",
           "",
       }) {
    EXPECT_THROW(TunnelStatus::decode(json), DecodeError) << json;
  }
  // Two known cases, no case and one unknown case all fail on the count of known keys, so they
  // share one message.
  const std::string keys = "Invalid number of keys found, expected one.";
  EXPECT_EQ(decodeError(R"({"phase":"online","transport":"h3","ping":{"measured":{"_0":1},"unavailable":{}}})"), keys);
  EXPECT_EQ(decodeError(R"({"phase":"online","transport":"h3","ping":{}})"), keys);
  EXPECT_EQ(decodeError(R"({"phase":"online","transport":"h3","ping":{"other":{}}})"), keys);
}

// The steps share one record and depend on their order: each later changePhase("online") starts
// afresh a ping that the finishPing before it had settled.
TEST(TunnelStatus, PhaseAndPing) {
  TunnelStatus s;
  s.transport = "h2";
  s.resolvedID = UUID::parse("0b6c2f8e-1d3a-4e5f-9a7b-3c2d1e0f4a5b");
  s.requestID = UUID::random();
  s.keyRejected = true;
  s.canTryNext = true;
  s.httpStatus = 429;

  s.finishPing(5);
  EXPECT_FALSE(s.ping) << "a result while dialing changes nothing";

  // A snapshot from before the phase change, to show that the transport and both ids survive it
  // while the refusal details go.
  auto kept = s;
  s.changePhase("online");
  EXPECT_EQ(s.phase, "online");
  EXPECT_FALSE(s.keyRejected || s.canTryNext || s.httpStatus);
  EXPECT_EQ(s.transport, kept.transport);
  EXPECT_EQ(s.resolvedID, kept.resolvedID);
  EXPECT_EQ(s.requestID, kept.requestID);
  ASSERT_TRUE(s.ping);
  EXPECT_EQ(*s.ping, TunnelPing::measuring());
  EXPECT_EQ(s.ping->label(), "Измеряем пинг\u2026");

  // Zero is a valid result; only a negative or absent one becomes unavailable.
  s.finishPing(0);
  EXPECT_EQ(s.ping, TunnelPing::measured(0));
  EXPECT_EQ(s.ping->label(), "Пинг: <1 мс");
  s.finishPing(40);
  EXPECT_EQ(s.ping, TunnelPing::measured(0)) << "a second result is ignored";

  s.changePhase("online");
  s.finishPing(-1);
  EXPECT_EQ(s.ping, TunnelPing::unavailable());
  EXPECT_EQ(s.ping->label(), "Пинг недоступен");

  s.changePhase("online");
  s.finishPing(std::nullopt);
  EXPECT_EQ(s.ping, TunnelPing::unavailable());

  s.changePhase("online");
  s.finishPing(37);
  EXPECT_EQ(s.ping->label(), "Пинг: 37 мс");

  // Leaving "online" drops the settled ping, and a late result cannot bring it back.
  s.changePhase("backoff");
  EXPECT_FALSE(s.ping);
  s.finishPing(3);
  EXPECT_FALSE(s.ping);
}

}  // namespace
}  // namespace nv::app
