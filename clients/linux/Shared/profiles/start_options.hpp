// The start options as a binary property list, as the retry message carries them: texts, byte
// strings, integers and flags, each read back as the same kind.
#pragma once

#include <span>

#include "clients/linux/Platform/tunnel/provider.hpp"
#include "clients/linux/Shared/plist/property_list.hpp"

namespace nv::app {

// Throws plist::PropertyListError for a text the writer cannot carry.
plist::Bytes encodeOptions(const platform::StartOptions& options);
// Throws plist::PropertyListError, also for a top level that is not a dictionary and for a
// value of another kind (a real, an array or a dictionary).
platform::StartOptions decodeOptions(std::span<const uint8_t> bytes);

}  // namespace nv::app
