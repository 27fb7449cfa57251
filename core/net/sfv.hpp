// RFC 8941 structured-field items: a bare item with its parameters, parsed strictly.
// Lists, dictionaries and inner lists are not supported (nothing here needs them).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace nv::net::sfv {

struct Token {
  std::string text;
  bool operator==(const Token&) const = default;
};
struct Bytes {
  std::vector<uint8_t> data;
  bool operator==(const Bytes&) const = default;
};
// Decimals are kept as thousandths so that values compare exactly.
struct Decimal {
  int64_t thousandths = 0;
  bool operator==(const Decimal&) const = default;
};

using BareItem = std::variant<int64_t, Decimal, std::string, Token, Bytes, bool>;

struct Item {
  BareItem value;
  std::vector<std::pair<std::string, BareItem>> params;  // in order, later keys replace earlier
};

// The item of a whole field value, or nothing when the text is not exactly one item.
std::optional<Item> parseItem(std::string_view text);

}  // namespace nv::net::sfv
