// The connect attempt, a row per road and failure: against the fake portal, the file secret
// store, fake tunnel configurations, an activator that answers at once and a scripted race.
#include <gtest/gtest.h>

#include "tests/road/portal_testing.hpp"
#include "tests/road/race_testing.hpp"

namespace nv::road {
namespace {

using app::AccountIssue;
using app::ProfileIssue;
using app::SiteAccount;
using app::UUID;
using app::VPNPhase;
using app::tasks::spawn;
using app::tasks::testing::runFor;
using app::tasks::testing::runUntil;
using testing::held;
using testing::json;
using testing::PortalReply;
using testing::portalError;

// Every test starts with a signed-in controller that has an account, three offered servers, and
// neither a fixed server nor an imported profile; fix() and importProfile() move it to the other
// two roads. The selection and activation fakes go onto the road before make() builds the
// controller.
class ConnectRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    road.makeSelection = scriptedSelections(race, road.clock);
    road.activateAtOnce();
    c = road.make();
    road.signIn(*c);
    c->account = SiteAccount{kUser, "user@example.com", 500};
    servers.offer(3);
  }
  // Writes the changed session to the vault as well as to the controller, so both name the same
  // server. Starting from the current session keeps its other fields.
  void fix(int n) {
    auto s = *c->session();
    s.serverID = Catalogue::id(n);
    road.vault->store(s);
    c->session = s;
  }
  void importProfile() {
    auto s = *c->session();
    s.manual = true;
    road.vault->store(s);
    c->session = s;
  }
  std::shared_ptr<platform::FakeTunnelManagers> fakes() {
    return std::static_pointer_cast<platform::FakeTunnelManagers>(c->managers);
  }
  // The one connect event, or none.
  std::optional<journal::Fields> failureEvent() {
    std::optional<journal::Fields> out;
    for (const auto& f : road.events("ui_command"))
      if (f.at("phase") == "failed" || f.at("phase") == "cancelled") {
        EXPECT_FALSE(out) << "more than one";
        out = f;
      }
    return out;
  }
  void afterAttempt() {
    EXPECT_FALSE(c->busy());
    EXPECT_FALSE(c->connectionTask);
    EXPECT_FALSE(c->selectionProgress());
  }

  std::shared_ptr<ScriptedRace> race = std::make_shared<ScriptedRace>();
  PortalRoad road;
  std::shared_ptr<VPNController> c;
  Catalogue servers{road};
};

TEST_F(ConnectRoad, ARunningTunnelRefusesAnotherAttempt) {
  // The phase is set by hand, with no attempt behind it, so the refusal rests on the phase alone.
  // It comes before anything is recorded: the journal lacks even a requested event.
  c->phase = VPNPhase::connecting;
  EXPECT_EQ(outcome(spawn(c->connect())), profileText(ProfileIssue::Case::busy));
  EXPECT_FALSE(c->busy());
  EXPECT_TRUE(road.journal.empty());
  EXPECT_EQ(c->phase(), VPNPhase::connecting);
}

TEST_F(ConnectRoad, TheFixedRoadWithAStoredProfileAsksThePortalNothing) {
  fix(2);
  servers.apply(*c);
  road.vault->savePaid(servers.profile(2), servers.scope(2));
  // Counted after the arrangement, so signing in and applying the catalogue do not weigh in. The
  // profile stored under the matching scope is what spares the download.
  size_t asked = road.portal.requests().size();
  ASSERT_EQ(outcome(spawn(c->connect())), "");
  EXPECT_EQ(road.portal.requests().size(), asked);
  EXPECT_EQ(c->phase(), VPNPhase::connecting);
  EXPECT_EQ(fakes()->saves, 1);
  EXPECT_EQ(road.events("ui_command"), (std::vector<journal::Fields>{{{"kind", "connect"}, {"phase", "requested"}}}));
  afterAttempt();
}

TEST_F(ConnectRoad, FailuresOfTheFixedAndImportedRoads) {
  struct Row {
    const char* name;
    std::function<void()> arrange;
    std::function<bool(const std::string&)> thrown;
    journal::Fields event;
  };
  auto dropped = [] {
    PortalReply r;
    r.dropConnection = true;
    return r;
  }();
  Row rows[] = {
      {"imported without a profile", [&] { importProfile(); },
       [](const std::string& o) { return o == profileText(ProfileIssue::Case::missing); },
       {{"kind", "connect"}, {"phase", "failed"}, {"stage", "prepare"}, {"result", "profile"}}},
      {"the balance answered 503",
       [&] {
         // The catalogue is not applied in this row, so the attempt has to ask for the account
         // first and meets the 503 there; the status then goes into the event.
         fix(1);
         road.portal.queue("GET", "/auth/me", {portalError(503, "maintenance")});
       },
       [](const std::string& o) { return o.rfind("AccountIssue: ", 0) == 0; },
       {{"kind", "connect"}, {"phase", "failed"}, {"stage", "prepare"}, {"result", "unavailable"}, {"http_status", "503"}}},
      {"the network lost during the download",
       [&] {
         fix(1);
         // With the catalogue applied, the attempt gets as far as the download. No reply arrives,
         // so the event says connection and carries no http_status.
         servers.apply(*c);
         road.portal.script("POST", servers.path(1), {dropped});
       },
       [](const std::string& o) { return o.rfind("AccountIssue: ", 0) == 0; },
       {{"kind", "connect"}, {"phase", "failed"}, {"stage", "prepare"}, {"result", "connection"}}},
  };
  EXPECT_EQ(ProfileIssue(ProfileIssue::Case::missing).what(), std::string("Сначала импортируйте профиль."));
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The rows share one controller, journal and portal. Clearing the last two keeps an earlier
    // row's event out of failureEvent() and an unused reply from answering the wrong row.
    road.journal.clear();
    road.portal.clearScripts();
    r.arrange();
    auto result = outcome(spawn(c->connect()));
    EXPECT_TRUE(r.thrown(result)) << result;
    EXPECT_EQ(failureEvent(), r.event);
    EXPECT_EQ(c->phase(), VPNPhase::disconnected);
    EXPECT_FALSE(c->automaticFailure());
    afterAttempt();
    // Takes back the row's choice of road; the manual flag of the first row would otherwise still
    // be set in the next ones. Only the controller's copy changes here, and fix() in the next row
    // writes the vault from it.
    auto s = *c->session();
    s.manual = false;
    s.serverID.reset();
    c->session = s;
  }
}

TEST_F(ConnectRoad, TheAutomaticRoadShowsItsFailureItself) {
  // No server may race: connect() returns, the failure is shown.
  servers.offer(2, {1, 2});
  servers.apply(*c);
  // No server is fixed and nothing is imported, so the attempt has to pick a server itself. The
  // empty outcome means nothing was thrown; the failure is read from the phase and the text
  // instead.
  ASSERT_EQ(outcome(spawn(c->connect())), "");
  EXPECT_EQ(c->phase(), VPNPhase::failed);
  EXPECT_EQ(c->failure(), "Нет доступных серверов для автовыбора");
  EXPECT_TRUE(c->automaticFailure());
  EXPECT_EQ(failureEvent(), (journal::Fields{{"kind", "connect"}, {"phase", "failed"}, {"stage", "prepare"}, {"result", "profile"}}));
  afterAttempt();

  // Signed out on the way (the portal no longer takes the token): thrown, not shown.
  road.journal.clear();
  // Without the ticket the attempt goes back to the portal, where it meets the queued 401.
  c->catalogTicket.reset();
  road.portal.queue("GET", "/auth/me", {json(401, R"({"detail":"Could not validate credentials"})")});
  EXPECT_EQ(outcome(spawn(c->connect())), accountText(AccountIssue::Case::signIn));
  EXPECT_FALSE(c->session());
  EXPECT_FALSE(c->automaticFailure());
  EXPECT_EQ(c->failure(), std::nullopt);
  // The first half left the phase at failed, so this also shows that the new attempt cleared it.
  EXPECT_NE(c->phase(), VPNPhase::failed);
  afterAttempt();
}

// Each road is held where it suspends (a download, or the activation) and cancelled there.
TEST(ConnectCancel, CancellingDuringThePreparation) {
  for (std::string mode : {"auto", "fixed", "imported"}) {
    SCOPED_TRACE(mode);
    auto race = std::make_shared<ScriptedRace>();
    PortalRoad road;
    road.makeSelection = scriptedSelections(race, road.clock);
    std::vector<std::shared_ptr<platform::ActivationRequest>> submitted;
    // Requests are kept and never answered, which holds the imported road at its activation.
    road.submit = [&submitted](std::shared_ptr<platform::ActivationRequest> r) { submitted.push_back(std::move(r)); };
    auto c = road.make();
    auto s = road.signIn(*c);
    c->account = SiteAccount{kUser, "user@example.com", 500};
    Catalogue servers(road);
    servers.offer(3);
    servers.apply(*c);
    std::function<bool()> waiting;
    if (mode == "imported") {
      road.store->write(servers.profile(3));
      s.manual = true;
      road.vault->store(s);
      c->session = s;
      waiting = [&] { return !submitted.empty(); };
    } else {
      if (mode == "fixed") {
        s.serverID = Catalogue::id(1);
        road.vault->store(s);
        c->session = s;
      }
      // The automatic road may download from whichever server it picks, so all three are held, and
      // one held request is enough to go on.
      for (int i = 1; i <= 3; ++i) road.portal.queue("POST", servers.path(i), {held()});
      waiting = [&] {
        for (int i = 1; i <= 3; ++i)
          if (road.portal.held("POST", servers.path(i)) > 0) return true;
        return false;
      };
    }
    auto attempt = spawn(c->connect());
    // Cancelling any earlier could hit the attempt before it suspends, which is not the moment
    // under test.
    ASSERT_TRUE(runUntil(waiting));
    EXPECT_TRUE(c->canCancelConnection());
    c->cancelConnection();
    // A download already sent runs to its end; the attempt ends after it.
    for (int i = 1; i <= 3; ++i) road.portal.releaseAll("POST", servers.path(i));
    EXPECT_EQ(outcome(attempt), "cancelled");
    EXPECT_EQ(c->phase(), VPNPhase::disconnected);
    // The whole list is compared: there is a cancelled event and no requested one, since none of
    // the roads got past its preparation.
    EXPECT_EQ(road.events("ui_command"),
              (std::vector<journal::Fields>{{{"kind", "connect"}, {"phase", "cancelled"}, {"stage", "prepare"}, {"result", "profile"}}}));
    EXPECT_FALSE(c->busy());
    EXPECT_FALSE(c->connectionTask);
    EXPECT_FALSE(c->selectionProgress());
    EXPECT_FALSE(c->awaitingExtensionApproval());
  }
}

TEST_F(ConnectRoad, AServerDeletedOnTheServiceIsDroppedFromTheCatalogue) {
  fix(2);
  servers.apply(*c);
  road.portal.queue("POST", servers.path(2), {portalError(404, "server_not_found")});
  auto attempt = spawn(c->connect());
  auto result = outcome(attempt);
  auto e = accountError(attempt);
  ASSERT_TRUE(e) << result;
  EXPECT_EQ(e->status(), 404);
  EXPECT_EQ(e->portalCode(), "server_not_found");
  EXPECT_FALSE(e->retryDate());
  EXPECT_EQ(c->servers(), (std::vector<app::PaidServer>{servers.paid(1), servers.paid(3)}));
  EXPECT_EQ(c->accountMessage(), "Выберите доступный сервер.");
  EXPECT_EQ(failureEvent(), (journal::Fields{{"kind", "connect"}, {"phase", "failed"}, {"stage", "prepare"}, {"result", "unavailable"}, {"http_status", "404"}}));
}

TEST_F(ConnectRoad, AnOlderAttemptOvertakenByANewerOneChangesNothing) {
  // The first attempt's tunnel start fails and frees the controller; a second connect comes in
  // before the first attempt has wound up.
  fix(2);
  servers.apply(*c);
  road.vault->savePaid(servers.profile(2), servers.scope(2));
  fakes()->failing = true;
  std::optional<app::tasks::Task<void>> second;
  // Runs at each busy change but acts once, when the controller has become free with its phase at
  // failed. The first attempt has not returned yet at that point, so the second connect()
  // overtakes it. The check on second keeps the new attempt's own busy changes from starting a
  // third.
  QObject::connect(c.get(), &VPNController::busyChanged, c.get(), [&] {
    if (c->busy() || second || c->phase() != VPNPhase::failed) return;
    fakes()->failing = false;
    second = spawn(c->connect());
  });
  auto first = spawn(c->connect());
  // Once overtaken, the first attempt reports cancelled rather than its tunnel failure, and leaves
  // the phase and the failure text to the second.
  EXPECT_EQ(outcome(first), "cancelled");
  ASSERT_TRUE(second);
  EXPECT_EQ(outcome(*second), "");
  EXPECT_EQ(c->phase(), VPNPhase::connecting);
  EXPECT_FALSE(c->failure());
  // The failed start recorded its own event; the overtaken attempt none.
  EXPECT_FALSE(failureEvent() && failureEvent()->contains("stage"));
  afterAttempt();
}

}  // namespace
}  // namespace nv::road
