// The headless driver's commands: one entry per public controller operation, each reading its
// arguments from the line's "arguments" object and giving the operation's value as JSON.
//
// To add an operation: write a run function below the others in command_table.cpp and add its
// entry to the table; arguments that do not fit throw ArgumentError.
#pragma once

#include <exception>
#include <memory>
#include <span>
#include <stdexcept>
#include <string_view>

#include "clients/linux/App/controller/vpn_controller.hpp"

namespace nv::app::headless {

struct Command {
  const char* name;
  tasks::Async<Json> (*run)(std::shared_ptr<VPNController> controller, Json arguments);
};

// Arguments missing or of the wrong kind.
class ArgumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::span<const Command> commands();

// An error as a result line shows it: {"type", "case", "message"}; the case is left out for
// errors without cases. Not for Cancelled, which is its own outcome.
Json describe(const std::exception_ptr& error);

}  // namespace nv::app::headless
