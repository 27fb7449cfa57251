// The engine's shared refusal errors.
#pragma once

#include "core/base/error.hpp"

namespace nv::core {

// The base of every refusal of a profile, a server answer or a capsule.
inline const Error ErrPolicy = makeError("session policy rejected");
inline const Error ErrAdmission = errorf("%w: admission denied", {ErrPolicy});

}  // namespace nv::core
