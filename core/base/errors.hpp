// The engine's error list: the failures that more than one package raises or judges, one
// identity per meaning, whichever layer raises it (TLS over TCP or inside QUIC, either tunnel).
// Callers match them with is() anywhere in a chain of causes.
#pragma once

#include "core/base/error.hpp"

namespace nv {

// The server's certificate did not verify.
inline const Error ErrCertificate = makeError("tls: failed to verify certificate");
// The server refused encrypted client hello.
inline const Error ErrECHRejected = makeError("tls: server rejected ECH");

// The base of every refusal by the exit server or by the profile, in both transports.
inline const Error ErrPolicy = makeError("session policy rejected");
inline const Error ErrAdmission = errorf("%w: admission denied", {ErrPolicy});
// The only failure that lets HTTP/3 fall back to HTTP/2.
inline const Error ErrUDPPath = makeError("UDP path unavailable before authentication");

}  // namespace nv
