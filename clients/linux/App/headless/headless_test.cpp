// The headless driver in this process with the same command table as the program, and the
// program itself on a pipe.
#include <filesystem>

#include <gtest/gtest.h>

#include "clients/linux/App/controller/controller_testing.hpp"
#include "clients/linux/App/headless/driver.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace nv::app::headless {
namespace {
using namespace nv::app::testing;
using platform::VPNStatus;
using tasks::testing::runFor;
using tasks::testing::runUntil;

// Collects what a driver writes as parsed JSON, in order of arrival. Each test builds its own
// driver on the shared sink, so it can pass another command table.
class Headless : public ::testing::Test {
 protected:
  Harness h;
  std::shared_ptr<VPNController> c = h.make();
  std::vector<Json> lines;
  // The driver must hand over text without a line break; runHeadless adds it when writing to
  // standard output.
  HeadlessDriver::Output sink = [this](const std::string& text) {
    EXPECT_EQ(text.find('\n'), std::string::npos);
    lines.push_back(Json::parse(text));
  };

  // The result line of the command with this id, once it came.
  Json answer(HeadlessDriver& d, const Json& id) {
    // Runs the loop until the line is there. Lines without an id, such as published changes, read
    // as null here and so never match a numbered or named command.
    EXPECT_TRUE(runUntil([&] {
      for (const auto& l : lines)
        if (l.value("id", Json()) == id) return true;
      return false;
    }));
    for (const auto& l : lines)
      if (l.value("id", Json()) == id) return l;
    (void)d;
    // After a timeout the caller gets a JSON null, so its own comparisons fail as well instead of
    // reading a missing line.
    return nullptr;
  }
};

TEST_F(Headless, MalformedLinesGetAnErrorLineAndChangeNothing) {
  HeadlessDriver d(c, sink);
  // The rows follow handleLine's checks in order: text that does not parse, JSON that is no
  // object, a command of the wrong type or absent, an unknown name, then arguments that are an
  // array. The last row names a real controller method that has no table entry, so it is as
  // unknown as an invented name.
  struct Row {
    const char* line;
    const char* kase;
  } rows[] = {
      {"not json", "malformed"},
      {"[1, 2]", "malformed"},
      {R"({"command": 5})", "malformed"},
      {R"({"id": 1})", "malformed"},
      {R"({"command": "connectEverything", "id": 2})", "unknown"},
      {R"({"command": "state", "id": 3, "arguments": [1]})", "arguments"},
      {R"({"command": "requireEditable"})", "unknown"},
  };
  for (const auto& r : rows) {
    lines.clear();
    d.handleLine(r.line);
    // Gives the loop a moment, so a second line from a command started by mistake would show up in
    // the count.
    runFor(5ms);
    ASSERT_EQ(lines.size(), 1u) << r.line;
    EXPECT_EQ(lines[0]["outcome"], "error") << r.line;
    EXPECT_EQ(lines[0]["error"]["type"], "CommandError");
    EXPECT_EQ(lines[0]["error"]["case"], r.kase) << r.line;
    EXPECT_FALSE(lines[0]["error"]["message"].get<std::string>().empty());
    EXPECT_EQ(d.running(), 0u);
  }
  // The last row carried no id, yet the refusal still repeats the command's name.
  EXPECT_EQ(lines.back()["command"], "requireEditable");
  d.overlongLine();
  EXPECT_EQ(lines.back()["error"]["case"], "malformed");
  EXPECT_EQ(c->phase(), VPNPhase::disconnected);
}

TEST_F(Headless, StateAndPublishedChanges) {
  HeadlessDriver d(c, sink);
  d.handleLine(R"({"command": "state", "id": "s"})");
  auto state = answer(d, "s");
  EXPECT_EQ(state["outcome"], "value");
  // The state command answers with one key for every published property.
  EXPECT_EQ(state["value"].size(), VPNController::publishedProperties().size());
  EXPECT_EQ(state["value"]["phase"], "disconnected");
  EXPECT_EQ(state["value"]["servers"], Json::array());

  lines.clear();
  c->phase = VPNPhase::connected;
  // Setting the same value again publishes again: the driver passes on each change signal without
  // comparing values. Leaving connected also clears the ping, so the last assignment gives two
  // lines, the phase first and then the null ping.
  c->phase = VPNPhase::connected;
  c->ping = TunnelPing::measured(17);
  c->phase = VPNPhase::reconnecting;
  std::vector<Json> expected = {
      {{"published", "phase"}, {"value", "connected"}},
      {{"published", "phase"}, {"value", "connected"}},
      {{"published", "ping"}, {"value", {{"kind", "measured"}, {"label", "Пинг: 17 мс"}, {"milliseconds", 17}}}},
      {{"published", "phase"}, {"value", "reconnecting"}},
      {{"published", "ping"}, {"value", nullptr}},
  };
  // Compared without running the loop, because the lines are written during the assignments
  // themselves.
  EXPECT_EQ(lines, expected);
}

TEST_F(Headless, DisconnectShowsTheStopAndItsResult) {
  HeadlessDriver d(c, sink);
  auto& fake = h.hold(*c, VPNStatus::connected);
  fake.afterStop = std::nullopt;
  c->phase = VPNPhase::connected;
  lines.clear();
  d.handleLine(R"({"command": "disconnect", "id": 7})");
  auto result = answer(d, 7);
  EXPECT_EQ(result, (Json{{"command", "disconnect"}, {"id", 7}, {"outcome", "value"}, {"value", nullptr}}));
  // Just the phase change and the result; lines from before the command were cleared above.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], (Json{{"published", "phase"}, {"value", "disconnecting"}})) << "the change comes first";
  // Polled, so the test does not demand that the stop has reached the fake by the time the result
  // line is out.
  EXPECT_TRUE(runUntil([&] { return fake.stops() == 1; }));
}

// Errors and cancellation as result lines, through a table of commands that fail.
tasks::Async<Json> busyCommand(std::shared_ptr<VPNController> c, Json) {
  // Throws while the controller is busy, which the test sets up beforehand; the driver has to turn
  // that into an error line.
  c->requireEditable();
  co_return nullptr;
}
// The co_return is never reached, but it makes this function a coroutine, so Cancelled is thrown
// in a coroutine body as in a real command.
tasks::Async<Json> cancelledCommand(std::shared_ptr<VPNController>, Json) {
  throw Cancelled();
  co_return nullptr;
}
tasks::Async<Json> accountCommand(std::shared_ptr<VPNController> c, Json) {
  c->ensureLocalAccess();
  co_return nullptr;
}
tasks::Async<Json> argumentCommand(std::shared_ptr<VPNController>, Json arguments) {
  if (!arguments.contains("server")) throw ArgumentError("Нужен аргумент server.");
  co_return arguments["server"];
}
// Has static lifetime, as the driver needs: it keeps a view of the table, and tasks keep pointers
// to its entries.
constexpr Command kFailing[] = {
    {"busy", busyCommand}, {"cancelled", cancelledCommand}, {"account", accountCommand}, {"echo", argumentCommand}};

// All five commands are started before any answer is awaited. Answers are looked up by id, so the
// order in which they finish does not matter.
TEST_F(Headless, OutcomesOfCommands) {
  HeadlessDriver d(c, sink, kFailing);
  c->busy = true;
  d.handleLine(R"({"command": "busy", "id": 1})");
  d.handleLine(R"({"command": "cancelled", "id": 2})");
  d.handleLine(R"({"command": "account", "id": 3})");
  d.handleLine(R"({"command": "echo", "id": 4})");
  d.handleLine(R"({"command": "echo", "id": 5, "arguments": {"server": "x"}})");
  EXPECT_EQ(answer(d, 1)["error"],
            (Json{{"type", "ProfileIssue"}, {"case", "busy"}, {"message", "Сначала отключите VPN и дождитесь завершения операции."}}));
  EXPECT_EQ(answer(d, 2), (Json{{"command", "cancelled"}, {"id", 2}, {"outcome", "cancelled"}}));
  EXPECT_EQ(answer(d, 3)["error"],
            (Json{{"type", "AccountIssue"}, {"case", "signIn"}, {"message", "Войдите в аккаунт Neravel VPN."}}));
  EXPECT_EQ(answer(d, 4)["error"]["case"], "arguments");
  EXPECT_EQ(answer(d, 5)["value"], "x");
  // Value, error and cancelled results must all lower the count again, or runHeadless would never
  // see zero and end.
  EXPECT_EQ(d.running(), 0u);

  // Some errors carry a number beside type, case and message: a code for a failed activation, a
  // status for an HTTP error.
  EXPECT_EQ(describe(std::make_exception_ptr(ActivationIssue::failed(9))),
            (Json{{"type", "ActivationIssue"}, {"case", "failed"}, {"code", 9},
                  {"message", ActivationIssue::failed(9).what()}}));
  EXPECT_EQ(describe(std::make_exception_ptr(AccountIssue::http(503, std::nullopt, std::nullopt)))["status"], 503);
}

TEST(HeadlessProgram, ReadsStandardInputAndEndsWithIt) {
  nv::testing::TempDir tmp("nv-headless");
  const std::string dir = tmp.path.string();
  // The program gets a temporary home and data directory and a configuration path that does not
  // exist, so the user's own files play no part.
  nv::testing::Child neravel({NV_NERAVEL, "--headless"}, nv::testing::Child::Piped{},
                             {"HOME=" + dir, "XDG_DATA_HOME=" + dir, "NERAVEL_CONFIG=/nonexistent/neravel.conf"});
  ASSERT_TRUE(neravel.started());
  // The last command has no line end on purpose: the reader must pass it on when the input closes.
  ASSERT_TRUE(neravel.sendBytes("not json\n{\"command\":\"state\",\"id\":1}\n{\"command\":\"disconnect\",\"id\":2}"));
  neravel.closeInput();
  std::vector<Json> out;
  // The output is read to its end before waiting for the exit, so the program cannot block on a
  // full pipe.
  std::string text = neravel.rest().value_or("");
  EXPECT_EQ(neravel.wait(), 0);
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    out.push_back(Json::parse(text.substr(start, end - start)));
  // One line per input line. Disconnecting while already disconnected publishes no change, and
  // neither does starting up.
  ASSERT_EQ(out.size(), 3u) << text;
  EXPECT_EQ(out[0]["error"]["case"], "malformed");
  EXPECT_EQ(out[1]["value"]["phase"], "disconnected");
  EXPECT_EQ(out[2], (Json{{"command", "disconnect"}, {"id", 2}, {"outcome", "value"}, {"value", nullptr}}));
}

}  // namespace
}  // namespace nv::app::headless
