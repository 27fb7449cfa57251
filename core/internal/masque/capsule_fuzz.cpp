#include <cstddef>
#include <cstdint>
#include <span>

#include "core/internal/masque/capsule.hpp"

// The first byte picks the piece size; every kept capsule's payload is read as address
// entries, as the session does for ADDRESS_ASSIGN.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t step = 1 + data[0] % 13;
  std::span<const uint8_t> rest(data + 1, size - 1);
  nv::masque::CapsuleParser p;
  nv::masque::Capsule c;
  while (!rest.empty()) {
    size_t n = rest.size() < step ? rest.size() : step;
    p.feed(rest.first(n));
    rest = rest.subspan(n);
    nv::masque::CapsuleParser::Status s;
    while ((s = p.next(c)) == nv::masque::CapsuleParser::Status::capsule) {
      std::span<const uint8_t> entries(c.payload);
      while (!entries.empty() && nv::masque::parseAddress(entries, &entries)) {
      }
    }
    if (s == nv::masque::CapsuleParser::Status::tooLarge) break;
  }
  return 0;
}
