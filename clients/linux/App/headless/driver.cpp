/*
 * Turns input lines into controller commands, and the controller's property changes and command
 * results into JSON lines. In runHeadless a reader thread splits standard input and posts each
 * line to the main loop, where handleLine checks it and starts execute as a task. When the command
 * ends, execute writes its result, lowers the running count and calls onAnswered, which leaves the
 * loop once the input has ended and nothing is running. Each task shares ownership of the State,
 * so a command may outlive its driver; its answer is then dropped.
 */
#include "clients/linux/App/headless/driver.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include <QCoreApplication>

#include "clients/linux/App/headless/command_table.hpp"

namespace nv::app::headless {

namespace {

// The indent of -1 keeps everything on one line, with line breaks inside strings escaped. The
// replace handler puts a substitute for invalid UTF-8, which dump() would otherwise answer with an
// exception.
std::string line(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json commandError(const char* kase, const std::string& message) {
  return {{"outcome", "error"}, {"error", {{"type", "CommandError"}, {"case", kase}, {"message", message}}}};
}

}  // namespace

struct HeadlessDriver::State {
  std::shared_ptr<VPNController> controller;
  Output output;
  size_t running = 0;
  std::span<const Command> table;
  // Points at the driver's own onAnswered, so a handler assigned after construction is still seen.
  // The destructor clears it, since tasks can hold this State longer than the driver lives.
  std::function<void()>* answered = nullptr;
  bool gone = false;

  void write(const Json& j) {
    if (!gone && output) output(line(j));
  }
};

namespace {

// The arguments are taken by value because the coroutine outlives the call. The command is only
// pointed to, so the table must outlive every task.
tasks::Async<void> execute(std::shared_ptr<HeadlessDriver::State> state, const Command* command, Json id, Json arguments) {
  Json result{{"command", command->name}};
  if (!id.is_null()) result["id"] = id;
  try {
    Json value = co_await command->run(state->controller, std::move(arguments));
    result["outcome"] = "value";
    result["value"] = std::move(value);
  } catch (const Cancelled&) {
    result["outcome"] = "cancelled";
  } catch (...) {
    result["outcome"] = "error";
    result["error"] = describe(std::current_exception());
  }
  // The result goes out before the count drops and the handler runs; otherwise the loop could be
  // told to end before the last answer was written.
  state->write(result);
  --state->running;
  if (!state->gone && state->answered && *state->answered) (*state->answered)();
}

}  // namespace

HeadlessDriver::HeadlessDriver(std::shared_ptr<VPNController> controller, Output output,
                               std::span<const Command> table)
    : state_(std::make_shared<State>()) {
  state_->table = table;
  state_->controller = std::move(controller);
  state_->output = std::move(output);
  state_->answered = &onAnswered;
  for (const auto& p : VPNController::publishedProperties()) {
    // The raw State pointer holds because context_ is declared after state_: it is destroyed
    // first, and that cuts these connections.
    QObject::connect(state_->controller.get(), p.changed, &context_, [s = state_.get(), &p] {
      s->write({{"published", p.name}, {"value", p.value(*s->controller)}});
    });
  }
}

HeadlessDriver::~HeadlessDriver() {
  // Commands still running answer into nothing.
  state_->gone = true;
  state_->answered = nullptr;
}

size_t HeadlessDriver::running() const { return state_->running; }

void HeadlessDriver::handleLine(std::string_view text) {
  Json request;
  try {
    request = Json::parse(text);
  } catch (const Json::exception&) {
    state_->write(commandError("malformed", "Строка не является JSON-объектом команды."));
    return;
  }
  auto name = request.is_object() ? request.find("command") : request.end();
  if (!request.is_object() || name == request.end() || !name->is_string()) {
    state_->write(commandError("malformed", "Строка не является JSON-объектом команды."));
    return;
  }
  // A missing id and an explicit null are the same here: neither appears in the result.
  Json id = request.value("id", Json(nullptr));
  auto refuse = [&](const char* kase, const std::string& message) {
    Json j = commandError(kase, message);
    j["command"] = *name;
    if (!id.is_null()) j["id"] = id;
    state_->write(j);
  };
  const Command* command = nullptr;
  for (const auto& c : state_->table)
    if (*name == c.name) command = &c;
  if (!command) return refuse("unknown", "Нет такой команды: " + name->get<std::string>() + ".");
  Json arguments = request.value("arguments", Json::object());
  if (!arguments.is_object()) return refuse("arguments", "Аргументы команды должны быть JSON-объектом.");
  // Counted before the task starts, so a command that finishes at once cannot take the unsigned
  // count below zero.
  ++state_->running;
  tasks::spawn(execute(state_, command, std::move(id), std::move(arguments)));
}

void HeadlessDriver::overlongLine() {
  state_->write(commandError("malformed", "Строка команды длиннее 1 МиБ."));
}

int runHeadless(std::shared_ptr<VPNController> controller) {
  HeadlessDriver driver(std::move(controller), [](const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  });
  bool inputEnded = false;
  auto finishIfDone = [&] {
    if (inputEnded && driver.running() == 0) QCoreApplication::exit(0);
  };
  driver.onAnswered = finishIfDone;

  // What the reader hands over runs on the loop, and only while the loop runs here: the reader
  // may still wait in read() when this function has returned.
  auto open = std::make_shared<bool>(true);
  auto hand = [open, &driver, &inputEnded, &finishIfDone](std::optional<std::string> text, bool overlong, bool end) {
    VPNController::onMain([open, &driver, &inputEnded, &finishIfDone, text = std::move(text), overlong, end] {
      if (!*open) return;
      if (overlong) driver.overlongLine();
      else if (text) driver.handleLine(*text);
      if (end) {
        inputEnded = true;
        finishIfDone();
      }
    });
  };
  std::thread([hand] {
    std::string pending;
    bool overlong = false;
    char buf[65536];
    auto flush = [&] {
      if (!pending.empty() && pending.back() == '\r') pending.pop_back();
      if (overlong) hand(std::nullopt, true, false);
      else if (!pending.empty()) hand(std::move(pending), false, false);
      // clear() is needed even after the move, which leaves the string's contents unspecified.
      pending.clear();
      overlong = false;
    };
    for (;;) {
      ssize_t n = ::read(0, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        // A line of exactly 1,048,576 bytes still passes. One byte more marks it overlong, and the
        // rest is dropped up to the next line end, so memory stays bounded.
        if (buf[i] == '\n') flush();
        else if (pending.size() < kLineLimit) pending.push_back(buf[i]);
        else overlong = true;
      }
    }
    // A last line without a line end still counts, and it is handed over before the end of input.
    flush();
    hand(std::nullopt, false, true);
  }).detach();
  int status = QCoreApplication::exec();
  *open = false;
  return status;
}

}  // namespace nv::app::headless
