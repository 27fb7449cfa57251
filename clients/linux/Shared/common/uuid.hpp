// UUID values: parsed from canonical 8-4-4-4-12 text in either letter case.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nv::app {

class UUID {
 public:
  UUID() = default;
  explicit UUID(const std::array<uint8_t, 16>& b) : b_(b) {}
  static std::optional<UUID> parse(std::string_view text);
  // A random version-4 identifier.
  static UUID random();
  std::string upper() const;  // what the JSON coders write
  std::string lower() const;  // what paths, scopes and C calls use
  const std::array<uint8_t, 16>& bytes() const { return b_; }
  auto operator<=>(const UUID&) const = default;

 private:
  std::array<uint8_t, 16> b_{};
};

}  // namespace nv::app
