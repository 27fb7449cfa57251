// The retry message: the start options of a reserve server as a binary property list, with
// "neravel.retry.v1" naming the reserve request it answers. Bytes in, a message or none out.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "clients/linux/Platform/tunnel/provider.hpp"
#include "clients/linux/Shared/common/uuid.hpp"

namespace nv::tunnel {

struct RetryMessage {
  platform::StartOptions options;
  app::UUID request;
};

// True for bytes that claim to be a property list (and so are no other provider message).
bool looksLikeRetry(std::span<const uint8_t> bytes);
// None for anything but a property list of start options whose retry key is a request
// identifier's text.
std::optional<RetryMessage> readRetry(std::span<const uint8_t> bytes);

}  // namespace nv::tunnel
