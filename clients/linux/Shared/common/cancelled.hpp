// The application's cancellation error: raised by a cancelled task or a superseded operation,
// never shown to the user and never journaled.
#pragma once

#include <exception>

namespace nv::app {

struct Cancelled : std::exception {
  const char* what() const noexcept override { return "cancelled"; }
};

}  // namespace nv::app
