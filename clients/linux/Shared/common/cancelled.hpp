// The application's cancellation error: raised by a cancelled task or a superseded operation and
// never journaled. Views leave it out, except the few sheets that show any error of their request;
// there it reads like the system's own text for a cancelled operation, in the user's language.
#pragma once

#include <exception>

namespace nv::app {

struct Cancelled : std::exception {
  const char* what() const noexcept override { return "Операция отменена."; }
};

}  // namespace nv::app
