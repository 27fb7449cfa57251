/*
 * Checks the sanitiser byte for byte, because its output is the one form in which journal text is
 * stored. The tests run from the small helpers, time text and number parsing, through whole lines
 * to single fields, and end with attempts to smuggle free text in. Most cases sit in tables:
 * cleanLine runs on each row with the fixed time below, and the result is compared with a full
 * line or searched for one JSON member. No state passes between tests.
 */
#include <gtest/gtest.h>

#include "clients/linux/Shared/journal/sanitiser.hpp"

using namespace nv::journal;
using namespace std::chrono;

namespace {

// The extra 999 microseconds show that the fraction is cut and not rounded to nearest: 5.678999 s
// must print as .678, never .679.
const Time at = sys_days(year(2026) / 1 / 2) + hours(3) + minutes(4) + seconds(5) + milliseconds(678) + microseconds(999);
const std::string utc = "\"utc\":\"2026-01-02T03:04:05.678Z\"";

// Builds the expected line around middle, which holds finished members, each with its trailing
// comma. Since keys are sorted, middle suits only keys between "event" and "utc", such as phase or
// trace. Cases with attempt (before event) or vpn_dns (after utc) spell out the whole object.
std::string line(const std::string& event, const std::string& middle = "") {
  return "{\"event\":\"" + event + "\"," + middle + utc + "}";
}

}  // namespace

TEST(Sanitiser, TimeTexts) {
  EXPECT_EQ(utcText(at), "2026-01-02T03:04:05.678Z");
  // 20,455 days of 86,400 s plus 11,045 s into the day make 1,767,323,045 s, and the 678 ms
  // follow.
  EXPECT_EQ(stamp(at), 1767323045678);
  EXPECT_EQ(utcText(Time()), "1970-01-01T00:00:00.000Z");
  // Before 1970 both round toward the past.
  EXPECT_EQ(stamp(Time() - microseconds(1)), -1);
  EXPECT_EQ(utcText(Time() - microseconds(1)), "1969-12-31T23:59:59.999Z");
}

// The table holds both ends of the 64-bit range and the first value beyond each, so overflow must
// give none and not wrap or clamp. Leading zeros and one sign are fine; spaces, fractions,
// exponents, hex and digits outside ASCII are not.
TEST(Sanitiser, Numbers) {
  struct Case {
    const char* text;
    std::optional<int64_t> value;
  } cases[] = {
      {"0", 0}, {"+7", 7}, {"007", 7}, {"-1001", -1001}, {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN}, {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt},
      {" 5", std::nullopt}, {"5 ", std::nullopt}, {"1.5", std::nullopt}, {"+-5", std::nullopt},
      {"1e3", std::nullopt}, {"0x10", std::nullopt}, {"١٢", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseNumber(c.text), c.value) << c.text;
}

TEST(Sanitiser, ByteExactLines) {
  struct Case {
    const char* event;
    Fields fields;
    std::string want;
  } cases[] = {
      {"ui_open", {{"phase", "opened"}}, line("ui_open", "\"phase\":\"opened\",")},
      {"ui_open", {}, line("ui_open")},
      // Sorted keys whatever the order given; integers plain.
      {"account_https",
       {{"url_error", "-1001"}, {"operation", "balance"}, {"attempt", "+2"}, {"http_status", "599"}, {"ms", "007"}},
       "{\"attempt\":2,\"event\":\"account_https\",\"http_status\":599,\"ms\":7,\"operation\":\"balance\","
       "\"url_error\":-1001," + utc + "}"},
      {"vpn_traffic",
       {{"tun_read_packets", "0"}, {"vpn_dns", "12"}, {"available_memory_bytes", "9223372036854775807"}},
       "{\"available_memory_bytes\":9223372036854775807,\"event\":\"vpn_traffic\",\"tun_read_packets\":0," + utc +
           ",\"vpn_dns\":12}"},
      {"vpn_carrier",
       {{"phase", "admitted"}, {"transport", "h3-h2"}, {"trace", "0123456789abcdef01234567"}},
       line("vpn_carrier", "\"phase\":\"admitted\",\"trace\":\"0123456789abcdef01234567\",\"transport\":\"h3-h2\",")},
      {"vpn_network", {{"family", "dual"}, {"link", "wifi"}, {"mtu", "1280"}},
       line("vpn_network", "\"family\":\"dual\",\"link\":\"wifi\",\"mtu\":1280,")},
      {"ui_import", {{"kind", "pem"}, {"stage", "core_check"}, {"result", "quic_negotiation"}},
       line("ui_import", "\"kind\":\"pem\",\"result\":\"quic_negotiation\",\"stage\":\"core_check\",")},
  };
  // The optional is compared with the whole text, so a missing line, a changed order or an extra
  // byte fails.
  for (const auto& c : cases) EXPECT_EQ(cleanLine(c.event, c.fields, at), c.want) << c.event;
}

TEST(Sanitiser, DisallowedEventsWriteNothing) {
  // The phase field is one that ui_open keeps, so the refusal can come only from the event name.
  // The names include near misses in case, trailing space and prefix, which rules out loose
  // matching.
  for (const char* event : {"", "ui_", "UI_OPEN", "ui_open ", "vpn_unknown", "account_http", "event", "utc"})
    EXPECT_EQ(cleanLine(event, {{"phase", "opened"}}, at), std::nullopt) << event;
}

// Each field alone on an allowed event: dropped (nullopt) or kept with its JSON member text.
TEST(Sanitiser, FieldRules) {
  // A member of nullopt means the field must be dropped. The extra fields set the scene where a
  // rule looks at more than one field: in these cases trace is kept beside phase "admitted" on
  // vpn_carrier, but not beside "begin" or alone.
  struct Case {
    const char* event;
    std::string key;
    std::string value;
    std::optional<std::string> member;
    Fields extra = {};
  } cases[] = {
      {"account_https", "url_error", "-1001", "\"url_error\":-1001"},
      {"account_https", "url_error", "-3999", "\"url_error\":-3999"},
      {"account_https", "url_error", "-1", "\"url_error\":-1"},
      {"account_https", "url_error", "-4000", std::nullopt},
      {"account_https", "url_error", "0", std::nullopt},
      {"account_https", "url_error", "12", std::nullopt},
      {"account_https", "url_error", "timeout", std::nullopt},
      {"account_https", "url_error", "", std::nullopt},
      {"ui_open", "url_error", "-1001", std::nullopt},
      {"ui_open", "http_status", "99", std::nullopt},
      {"ui_open", "http_status", "100", "\"http_status\":100"},
      {"ui_open", "http_status", "599", "\"http_status\":599"},
      {"ui_open", "http_status", "600", std::nullopt},
      {"ui_open", "attempt", "-1", std::nullopt},
      {"ui_open", "attempt", "1.5", std::nullopt},
      {"ui_open", "attempt", " 1", std::nullopt},
      {"ui_open", "attempt", "", std::nullopt},
      {"ui_open", "attempt", "0", "\"attempt\":0"},
      {"ui_open", "attempt", "+5", "\"attempt\":5"},
      {"ui_open", "attempt", "-0", "\"attempt\":0"},
      {"ui_open", "phase", "Opened", std::nullopt},
      {"ui_open", "phase", "opened", "\"phase\":\"opened\""},
      {"ui_open", "phase", "balance", std::nullopt},  // a word of another key
      {"ui_open", "operation", "sign_in", "\"operation\":\"sign_in\""},
      {"ui_open", "transport", "h1", std::nullopt},
      {"ui_open", "Phase", "opened", std::nullopt},
      {"ui_open", "event", "ui_help", std::nullopt},
      {"ui_open", "utc", "1970-01-01T00:00:00.000Z", std::nullopt},
      {"ui_open", "message", "connection failed", std::nullopt},
      {"ui_open", "email", "user@example.com", std::nullopt},
      // 32 bytes goes on to the key rules, 33 bytes is dropped first.
      {"ui_open", "session", std::string(32, '1'), std::nullopt},  // 32 digits overflow
      {"ui_open", "session", std::string(31, '0') + "7", "\"session\":7"},
      {"ui_open", "session", std::string(32, '0') + "7", std::nullopt},
      {"vpn_carrier", "trace", "0123456789abcdef01234567", "\"trace\":\"0123456789abcdef01234567\"",
       {{"phase", "admitted"}}},
      {"vpn_carrier", "trace", "0123456789abcdeF01234567", std::nullopt, {{"phase", "admitted"}}},
      {"vpn_carrier", "trace", "0123456789abcdef0123456", std::nullopt, {{"phase", "admitted"}}},
      {"vpn_carrier", "trace", "0123456789abcdef012345678", std::nullopt, {{"phase", "admitted"}}},
      {"vpn_carrier", "trace", "0123456789abcdef01234567", std::nullopt, {{"phase", "begin"}}},
      {"vpn_carrier", "trace", "0123456789abcdef01234567", std::nullopt},
      {"vpn_ping", "trace", "0123456789abcdef01234567", std::nullopt, {{"phase", "admitted"}}},
  };
  for (const auto& c : cases) {
    Fields fields = c.extra;
    // Written after the extra fields, so the value under test wins if both name the same key.
    fields[c.key] = c.value;
    auto got = cleanLine(c.event, fields, at);
    // A bad field costs only itself; the line for an allowed event is still written.
    ASSERT_TRUE(got) << c.key;
    // The text is searched for only when a member is expected, so this stays false for a field
    // that should be dropped.
    bool present = c.member && got->find(*c.member) != std::string::npos;
    EXPECT_EQ(present, c.member.has_value()) << c.key << "=" << c.value << " -> " << *got;
    // Nothing of a dropped value reaches the line.
    if (!c.member && c.value.size() > 2) {
      // Short values are left out because they can occur in the line by chance: "0" is part of the
      // utc text, and an empty string is found everywhere.
      EXPECT_EQ(got->find(c.value), std::string::npos) << *got;
    }
  }
}

// The result must carry the event passed as the argument and the time at, whatever the field map
// says under those two names.
TEST(Sanitiser, CallerCannotReplaceEventOrUtc) {
  auto got = cleanLine("ui_help", {{"event", "ui_open"}, {"utc", "x"}}, at);
  EXPECT_EQ(got, line("ui_help"));
}

TEST(Sanitiser, SecretsNeverSurvive) {
  const std::string secrets[] = {
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIx", "Bearer abcdefghijklmnop", "dGhpcyBpcyBhIHNlY3JldCB0b2tlbg==",
      "0123456789abcdef0123456789abcdef", "sk_live_51HxYzAbCdEfGh", "user@example.com", "Пароль123",
  };
  const char* keys[] = {"phase", "result", "trace", "operation", "token", "session", "url_error", "stage"};
  for (const auto& secret : secrets) {
    Fields fields;
    // One secret goes under all eight keys at once, so word lists, number rules and the trace
    // shape each meet it in the same call.
    for (const char* k : keys) fields[k] = secret;
    for (const char* event : {"account_https", "vpn_carrier", "ui_open"}) {
      auto got = cleanLine(event, fields, at);
      ASSERT_TRUE(got);
      // Equality with the bare line is stricter than a search for the secret: a shortened or
      // escaped piece of it would fail too.
      EXPECT_EQ(*got, line(event)) << secret;
    }
  }
}

TEST(Sanitiser, JsonEscapesSolidus) {
  // Keys given as os, n come out as n, os. The slash, quotes and newline are escaped, while the
  // angle brackets stay plain.
  EXPECT_EQ(json({{"os", std::string("a/b \"c\" <d>\n")}, {"n", int64_t(-3)}}),
            "{\"n\":-3,\"os\":\"a\\/b \\\"c\\\" <d>\\n\"}");
}
