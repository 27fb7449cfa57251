// The engine's transports and their words, which only the edges read or write: the launch
// request, the connection options callers fill in, and the event log.
#pragma once

#include <optional>
#include <string_view>

namespace nv::core {

enum class Transport {
  h2,    // HTTP/2 over TLS over TCP
  h3,    // HTTP/3 over QUIC
  h3h2,  // HTTP/3 first, HTTP/2 when the UDP path fails
};

// The word of a transport; an empty word means HTTP/2, and no other word has a transport.
inline std::optional<Transport> parseTransport(std::string_view word) {
  if (word.empty() || word == "h2") return Transport::h2;
  if (word == "h3") return Transport::h3;
  if (word == "h3-h2") return Transport::h3h2;
  return std::nullopt;
}

inline std::string_view transportWord(Transport t) {
  switch (t) {
    case Transport::h2: return "h2";
    case Transport::h3: return "h3";
    case Transport::h3h2: return "h3-h2";
  }
  return "h2";
}

}  // namespace nv::core
