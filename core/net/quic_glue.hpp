// The callback tables ngtcp2 and BoringSSL call a QuicConnection through. Internal to core/net.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <openssl/ssl.h>

#include "core/net/quic.hpp"

namespace nv::net {

struct QuicConnection::Glue {
  static ngtcp2_callbacks callbacks(bool server);
  static const SSL_QUIC_METHOD* method();
  // Hands our encoded transport parameters to TLS; false when that fails.
  static bool setLocalParams(QuicConnection* self);

 private:
  struct Calls;  // the callbacks themselves
};

}  // namespace nv::net
