// The channel's readers on arbitrary bytes: they either refuse with the decoder's error or give
// values that write and read back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "clients/linux/Shared/common/json_decode.hpp"
#include "clients/linux/Shared/journal/direct_journal.hpp"

using nv::journal::DirectJournal;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    auto request = DirectJournal::decodeRequest(text);
    auto again = DirectJournal::decodeRequest(DirectJournal::encode(request));
    if (again.token != request.token || again.received != request.received) std::abort();
  } catch (const nv::app::DecodeError&) {
  }
  try {
    auto page = DirectJournal::decodePage(text);
    if (DirectJournal::decodePage(DirectJournal::encode(page)) != page) std::abort();
  } catch (const nv::app::DecodeError&) {
  }
  return 0;
}
