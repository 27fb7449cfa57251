// The engine's shared refusal errors: one identity across packages.
#pragma once

#include "core/base/error.hpp"
#include "core/internal/masque/errors.hpp"
#include "core/internal/tunnel/lease.hpp"

namespace nv::core {

// The base of every refusal of a profile, a server answer or a capsule.
inline const Error& ErrPolicy = tunnel::ErrPolicy;
inline const Error& ErrAdmission = tunnel::ErrAdmission;
// The only failure that lets HTTP/3 fall back to HTTP/2.
inline const Error& ErrUDPPath = masque::errUDPPath;

}  // namespace nv::core
