// Arbitrary bytes through the typed layer and libplist: a clear error or a value that writes
// and reads back the same.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "clients/linux/Shared/plist/property_list.hpp"

using namespace nv::plist;

namespace {

bool same(const Value& a, const Value& b) {
  if (a.storage.index() != b.storage.index()) return false;
  if (const auto* x = a.real())
    return std::memcmp(x, b.real(), sizeof *x) == 0 || (std::isnan(*x) && std::isnan(*b.real()));
  if (const auto* x = a.array()) {
    const auto* y = b.array();
    if (x->size() != y->size()) return false;
    for (size_t i = 0; i < x->size(); ++i)
      if (!same((*x)[i], (*y)[i])) return false;
    return true;
  }
  if (const auto* x = a.dictionary()) {
    const auto* y = b.dictionary();
    if (x->size() != y->size()) return false;
    for (auto i = x->begin(), j = y->begin(); i != x->end(); ++i, ++j)
      if (i->first != j->first || !same(i->second, j->second)) return false;
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Value v;
  try {
    v = decode({data, size});
  } catch (const PropertyListError&) {
    return 0;
  }
  // Writing adds framing to what was read: give it room.
  Limits room{.bytes = 64u << 20};
  Value back = decode(encode(v, room), room);
  if (!same(v, back)) std::abort();
  return 0;
}
