// Test aid: plain socket reads that tests on real kernel sockets share.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <vector>

namespace nv::testing {

// Everything a socket receives until its peer ends the stream, an error, or the receive
// timeout set on it.
inline std::vector<uint8_t> readToEnd(int fd) {
  std::vector<uint8_t> got;
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  return got;
}

}  // namespace nv::testing
