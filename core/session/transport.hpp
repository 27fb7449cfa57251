// The engine's transports. Words name them only at the edges: a launch request's transport is
// parsed once where it enters, and the event log writes the transport a carrier used.
#pragma once

#include <string_view>

#include "core/base/error.hpp"
#include "core/base/errors.hpp"

namespace nv::core {

// The transport a session runs on.
enum class Transport {
  h2,  // HTTP/2 over TLS over TCP
  h3,  // HTTP/3 over QUIC
};

// The transports a connect may use.
enum class TransportChoice {
  h2,
  h3,
  h3h2,  // HTTP/3 first, HTTP/2 when the UDP path fails
};

inline const Error ErrTransportWord = makeError("transport must be h2, h3 or h3-h2");

// The choice a transport word names; an empty word means HTTP/2, and every other word is
// refused as policy.
inline Result<TransportChoice> parseTransport(std::string_view word) {
  if (word.empty() || word == "h2") return TransportChoice::h2;
  if (word == "h3") return TransportChoice::h3;
  if (word == "h3-h2") return TransportChoice::h3h2;
  return errorf("%w: %w", {ErrPolicy, ErrTransportWord});
}

inline std::string_view transportWord(Transport t) {
  switch (t) {
    case Transport::h2: return "h2";
    case Transport::h3: return "h3";
  }
  return "h2";
}

}  // namespace nv::core
