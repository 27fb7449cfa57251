// The controller without a window: one JSON command per input line, one JSON line out per
// published change and per command result. Only standard input and output; no socket.
//
// In:  {"command": "<name>", "arguments": {...}, "id": <any>}     ("arguments" and "id" optional)
// Out: {"published": "<property>", "value": <value>}
//      {"command": "<name>", "id": <id>, "outcome": "value", "value": <value>}
//      {"command": "<name>", "id": <id>, "outcome": "error", "error": {"type", "case", "message"}}
//      {"command": "<name>", "id": <id>, "outcome": "cancelled"}
// A line that is not such a command gets an error line with the type "CommandError" and the
// case "malformed", "unknown" or "arguments", and changes nothing.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <QObject>

#include "clients/linux/App/controller/vpn_controller.hpp"
#include "clients/linux/App/headless/command_table.hpp"

namespace nv::app::headless {

// The longest input line, in bytes.
inline constexpr size_t kLineLimit = 1 << 20;

class HeadlessDriver {
 public:
  using Output = std::function<void(const std::string& line)>;

  HeadlessDriver(std::shared_ptr<VPNController> controller, Output output,
                 std::span<const Command> table = commands());
  ~HeadlessDriver();
  HeadlessDriver(const HeadlessDriver&) = delete;
  HeadlessDriver& operator=(const HeadlessDriver&) = delete;

  // One input line without its line end; the command runs as a task of its own. Main thread.
  void handleLine(std::string_view line);
  // A line longer than kLineLimit, which was not read.
  void overlongLine();
  // Commands started and not answered yet.
  size_t running() const;
  // Called whenever a command has been answered.
  std::function<void()> onAnswered;

  struct State;

 private:
  std::shared_ptr<State> state_;
  QObject context_;
};

// Runs the driver on standard input and output with the Qt loop until the input has ended and
// every command has been answered; returns the exit status.
int runHeadless(std::shared_ptr<VPNController> controller);

}  // namespace nv::app::headless
