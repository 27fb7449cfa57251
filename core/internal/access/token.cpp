/*
 * Checks a bearer token's form by length, alphabet and fixed positions; the two forms differ in
 * length, so no token matches both.
 */
#include "core/internal/access/token.hpp"

#include "core/base/base64.hpp"

namespace nv::access {
namespace {
bool lowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
}  // namespace

bool ValidUUIDToken(std::string_view t) {
  if (t.size() != 36) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? t[i] != '-' : !lowerHex(t[i])) return false;
  }
  char variant = t[19];
  return t[14] == '4' && (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

bool ValidLegacyToken(std::string_view t) {
  if (t.size() != 43) return false;
  auto b = base64::decodeURLStrict(t);
  // 43 characters carry 258 bits, two more than 32 bytes need, and the strict decoder refuses
  // non-zero spare bits.
  return b && b->size() == 32;
}

bool ValidToken(std::string_view t) { return ValidLegacyToken(t) || ValidUUIDToken(t); }

}  // namespace nv::access
