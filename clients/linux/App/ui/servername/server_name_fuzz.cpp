// Catalogue names are outside input: any bytes, read as UTF-32 scalars and as Latin-1 units.
#include "clients/linux/App/ui/servername/server_name.hpp"

#include <cstdint>
#include <cstring>
#include <cstdlib>

namespace {

class EveryFlag : public nv::ui::FlagImages {
 public:
  bool has(std::string_view name) const override { return name.size() % 2 == 0; }
};

void check(std::u32string_view name) {
  const auto parsed = nv::ui::ReferenceServerName::parse(name, EveryFlag());
  const auto split = nv::ui::splitServerName(name, EveryFlag());
  // A start equal to the size is accepted; one beyond it would make the caller cut outside the
  // name.
  if (split.titleStart > name.size()) std::abort();
  if (!parsed.flag && parsed.title != name) std::abort();
  if (parsed.flag && parsed.title.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Whole groups of four bytes become scalars: 10 bytes give 2 here, and the last 2 bytes are seen
  // by the narrow pass alone.
  std::u32string wide(size / 4, U'\0');
  if (!wide.empty()) std::memcpy(wide.data(), data, wide.size() * 4);
  check(wide);
  // Each byte widens to one value from 0 to 255.
  std::u32string narrow(data, data + size);
  check(narrow);
  return 0;
}
