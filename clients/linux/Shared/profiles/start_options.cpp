/*
 * Converts start options to a binary property-list dictionary and back, choosing the written type
 * by the alternative each option holds and the read type by the first accessor that answers.
 */
#include "clients/linux/Shared/profiles/start_options.hpp"

namespace nv::app {

plist::Bytes encodeOptions(const platform::StartOptions& options) {
  plist::Dictionary d;
  for (const auto& [k, v] : options) d.emplace(k, std::visit([](const auto& x) { return plist::Value(x); }, v));
  return plist::encode(d);
}

platform::StartOptions decodeOptions(std::span<const uint8_t> bytes) {
  platform::StartOptions o;
  // One value of another kind throws, so the caller never gets partly filled options.
  for (auto& [k, v] : plist::decodeDictionary(bytes)) {
    if (const auto* t = v.text())
      o.emplace(k, *t);
    else if (const auto* b = v.data())
      o.emplace(k, *b);
    else if (const auto* i = v.integer())
      o.emplace(k, *i);
    else if (const auto* f = v.boolean())
      o.emplace(k, *f);
    else
      throw plist::PropertyListError(plist::PropertyListError::Case::unsupported,
                                     "a start option of a kind that is not carried: \"" + k + "\"");
  }
  return o;
}

}  // namespace nv::app
