// The events the controller and its neighbours record reach the journal database with exactly
// their fields, and nothing else does: read back from the SQLite file with a connection of our own.
#include <fstream>

#include <gtest/gtest.h>

#include "clients/linux/Platform/activation/fake_activator.hpp"
#include "clients/linux/Platform/settings/settings.hpp"
#include "clients/linux/Shared/journal/diagnostic_journal.hpp"
#include "clients/linux/Shared/journal/journal_testing.hpp"
#include "tests/road/road_testing.hpp"

namespace nv::road {
namespace {

using app::tasks::spawn;
using app::tasks::testing::runUntil;
using journal::DiagnosticJournal;
using journal::Fields;
using Json = nlohmann::json;

// Serves both as the input of record() and as the source of the line expected back.
struct Event {
  std::string name;
  Fields fields;
};

class ControllerJournal : public ::testing::Test {
 protected:
  void SetUp() override {
    // The group name becomes the directory below XDG_DATA_HOME, so together these two settings put
    // the database at data/group.test/Diagnostics inside the temporary directory, where lines()
    // opens it.
    settings::testhooks::use(settings::Settings::parse("NeravelAppGroup = group.test\n"));
    ::setenv("XDG_DATA_HOME", (tmp.path / "data").c_str(), 1);
  }

  // Every stored line without its time, oldest first.
  std::vector<Json> lines() {
    // Flushing first makes sure that what was recorded so far is in the file before the second
    // connection reads it.
    DiagnosticJournal::flush();
    journal::test::Db db(tmp.path / "data" / "group.test" / "Diagnostics" / "history.sqlite3");
    std::vector<Json> out;
    for (const auto& l : db.column("SELECT line FROM event ORDER BY rowid")) {
      auto j = Json::parse(l);
      // The time has to be there, but it differs from run to run, so it is checked for and then
      // removed to let whole lines be compared.
      EXPECT_TRUE(j.contains("utc"));
      j.erase("utc");
      out.push_back(j);
    }
    return out;
  }

  journal::test::TempDir tmp;
};

// The line an event should give: its name and its fields, counts as numbers.
Json expected(const Event& e) {
  Json j{{"event", e.name}};
  for (const auto& [k, v] : e.fields) {
    // Fields holds text only, while the journal stores these four as JSON numbers: ms "12" has to
    // come back as 12, and the string "12" would not compare equal. std::stoll throws on text that
    // is not a number, so this is meant for the allowed events.
    bool count = k == "http_status" || k == "ms" || k == "wait_ms" || k == "candidates";
    j[k] = count ? Json(std::stoll(v)) : Json(v);
  }
  return j;
}

// Three outcomes are told apart: an allowed event comes back whole, an event with refused fields
// comes back as its bare name, and an unknown event leaves no line. The http_status rows mark the
// edges: 100 and 599 are kept, 99 and 600 are not.
TEST_F(ControllerJournal, EventsKeepExactlyTheirFieldsAndNothingElseIsStored) {
  // Every word and count these events carry.
  const std::vector<Event> allowed = {
      {"ui_command", {{"kind", "connect"}, {"phase", "requested"}}},
      {"ui_command", {{"kind", "disconnect"}, {"phase", "requested"}}},
      {"ui_command", {{"kind", "connect"}, {"phase", "failed"}, {"stage", "prepare"}, {"result", "profile"}}},
      {"ui_command",
       {{"kind", "connect"}, {"phase", "failed"}, {"stage", "prepare"}, {"result", "unavailable"}, {"http_status", "503"}}},
      {"ui_command", {{"kind", "connect"}, {"phase", "failed"}, {"stage", "prepare"}, {"result", "connection"}}},
      {"ui_command", {{"kind", "connect"}, {"phase", "cancelled"}, {"stage", "prepare"}, {"result", "device"}}},
      {"ui_command", {{"phase", "failed"}, {"result", "policy"}}},
      {"ui_command", {{"phase", "failed"}, {"result", "device"}}},
      {"ui_command", {{"kind", "connect"}, {"phase", "selected"}, {"ms", "12"}, {"wait_ms", "1005"}, {"candidates", "2"}}},
      {"ui_command", {{"http_status", "100"}}},
      {"ui_command", {{"http_status", "599"}}},
      {"ui_import", {{"phase", "selected"}, {"kind", "profile"}}},
      {"ui_import", {{"phase", "failed"}, {"stage", "parse"}}},
      {"ui_import", {{"phase", "failed"}, {"stage", "certificate"}}},
      {"ui_import", {{"phase", "failed"}, {"stage", "address"}}},
      {"ui_import", {{"phase", "failed"}, {"stage", "dns"}}},
      {"ui_import", {{"phase", "failed"}, {"stage", "keystore"}}},
      {"ui_import", {{"phase", "failed"}, {"stage", "core_check"}}},
      {"ui_profile", {{"phase", "saved"}}},
      {"ui_profile", {{"phase", "removed"}}},
      {"ui_enrollment", {{"phase", "received"}, {"http_status", "200"}}},
  };
  // Fields and values outside the lists, each on an event that is allowed.
  const std::vector<Event> dropped = {
      {"ui_command", {{"token", "nv-secret-token"}, {"server", "0b6c2f8e-1d3a-4e5f-9a7b-3c2d1e0f4a5b"}}},
      {"ui_command", {{"result", "nv-secret-result"}, {"phase", "Connected"}, {"kind", "import"}}},
      {"ui_command", {{"http_status", "600"}, {"ms", "-1"}, {"wait_ms", "1.5"}, {"candidates", "two"}}},
      {"ui_command", {{"stage", "tunnel"}, {"http_status", "99"}, {"name", "Амстердам"}}},
      {"ui_import", {{"stage", std::string(33, 'a')}, {"message", "nv-secret-message"}}},
      {"ui_profile", {{"phase", "nv-secret-phase"}, {"dial_address", "203.0.113.10:443"}}},
      {"ui_enrollment", {{"url", "https://nv-secret.example/enroll"}}},
  };
  // The order of recording is what the indexes below rely on. With 21 allowed and 7 dropped
  // events, the allowed ones are stored at 0 to 20 and the dropped ones at 21 to 27.
  for (const auto& e : allowed) DiagnosticJournal::record(e.name, e.fields);
  for (const auto& e : dropped) DiagnosticJournal::record(e.name, e.fields);
  // The field would be fine on ui_command; it is the event name that is refused. The size check
  // below fails if this line is stored after all.
  DiagnosticJournal::record("ui_secret", {{"phase", "requested"}});

  auto stored = lines();
  // An assertion rather than an expectation, because the loops below index into the list by these
  // sizes.
  ASSERT_EQ(stored.size(), allowed.size() + dropped.size());
  for (size_t i = 0; i < allowed.size(); ++i) EXPECT_EQ(stored[i], expected(allowed[i])) << i;
  for (size_t i = 0; i < dropped.size(); ++i)
    EXPECT_EQ(stored[allowed.size() + i], Json({{"event", dropped[i].name}})) << i;

  journal::test::Db db(tmp.path / "data" / "group.test" / "Diagnostics" / "history.sqlite3");
  // Searches the raw stored text, so a refused value is found wherever it sits in the line.
  // SQLite's instr compares by case, so "Connected" is not met by the allowed word connect.
  for (const char* text : {"nv-secret", "ui_secret", "203.0.113", "0b6c2f8e", "Connected", "600"})
    EXPECT_TRUE(db.column(std::string("SELECT line FROM event WHERE instr(line, '") + text + "') > 0").empty()) << text;
}

TEST_F(ControllerJournal, TheTunnelStartRecordsThroughTheJournal) {
  // Answers a request only when the test calls fail() or finish(), so each start below stays
  // pending until then.
  auto activator = std::make_shared<platform::FakeActivator>();
  Road road;
  road.journalSink = [](std::string event, Fields fields) { DiagnosticJournal::record(std::move(event), std::move(fields)); };
  road.submit = [activator](std::shared_ptr<platform::ActivationRequest> r) { activator->submit(std::move(r)); };
  auto c = road.make();
  app::AccountSession s;
  s.token = "nv-secret-token";
  s.userID = 42;
  s.subscriptionID = app::UUID::random();
  s.serverID = app::UUID::random();
  // The profile is stored under the scope of this very session, server and subscription, before
  // loadSelectedProfile() looks for it; there is no download in this test to supply it.
  road.vault->savePaid(numberedProfile(1), s.scope(*s.serverID, *s.subscriptionID));
  c->session = s;
  c->servers = std::vector<app::PaidServer>{{*s.serverID, "Server", app::kNeravelConnect, std::nullopt, std::nullopt}};
  c->loadSelectedProfile();

  // One start that the host refuses to activate, one that goes through.
  auto denied = spawn(c->startAuthorizedTunnel());
  ASSERT_TRUE(runUntil([&] { return activator->last() != nullptr; }));
  // The forbidden code is what turns into the result policy in the first expected line.
  activator->fail(activator->last(), {platform::activationDomain, platform::activation_code::forbidden});
  ASSERT_TRUE(runUntil([&] { return denied.done(); }));
  // Set back by hand, so the second start begins from a disconnected controller and not from the
  // failed one.
  c->phase = app::VPNPhase::disconnected;
  auto started = spawn(c->startAuthorizedTunnel());
  // Waits for the count, since last() already holds the first request and would be non-null at
  // once. Finishing too early would answer the old request again.
  ASSERT_TRUE(runUntil([&] { return activator->submitted().size() == 2; }));
  activator->finish(activator->last(), platform::ActivationResult::completed);
  ASSERT_EQ(outcome(started), "");

  // Each start leaves one line. The refused one records its failure without a requested event
  // before it, and without a kind or stage; the one that goes through records only requested. The
  // exact comparison also shows that neither the token nor the ids of the session were stored.
  EXPECT_EQ(lines(), (std::vector<Json>{{{"event", "ui_command"}, {"phase", "failed"}, {"result", "policy"}},
                                        {{"event", "ui_command"}, {"kind", "connect"}, {"phase", "requested"}}}));
}

}  // namespace
}  // namespace nv::road
