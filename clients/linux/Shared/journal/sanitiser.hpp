// The journal stores no free text: every line passes through cleanLine, which keeps only
// allow-listed event names and fields of an allowed shape and writes one compact JSON object.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace nv::journal {

using Time = std::chrono::system_clock::time_point;
using Fields = std::map<std::string, std::string, std::less<>>;
using JsonValue = std::variant<std::string, int64_t>;
using JsonObject = std::map<std::string, JsonValue, std::less<>>;

// Whole milliseconds since 1970, rounded toward the past.
int64_t stamp(Time t);
// ISO 8601 in UTC with milliseconds: 2026-01-02T03:04:05.678Z.
std::string utcText(Time t);

// Decimal text with an optional sign and at least one digit, fitting a signed 64-bit integer.
std::optional<int64_t> parseNumber(std::string_view s);

bool allowedEvent(std::string_view event);

// The line for an event, or none when the event is not allow-listed. Fields outside the
// allow-lists, and the caller's "event" and "utc", are dropped.
std::optional<std::string> cleanLine(std::string_view event, const Fields& fields, Time time);

// Compact JSON with keys in ascending byte order, "/" escaped.
std::string json(const JsonObject& object);

}  // namespace nv::journal
