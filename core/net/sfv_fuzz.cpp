/*
 * Feeds arbitrary bytes to parseItem as text under libFuzzer; a refused input is an ordinary
 * outcome, not a finding.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/net/sfv.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto item = nv::net::sfv::parseItem(text);
  if (item && std::holds_alternative<bool>(item->value)) (void)std::get<bool>(item->value);
  return 0;
}
