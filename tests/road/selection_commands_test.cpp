// The selection commands, a row per case, with the stored session read back from the file store
// each time; downloads against the fake subscription server.
#include <gtest/gtest.h>

#include "tests/road/portal_testing.hpp"

namespace nv::road {
namespace {

using app::AccountIssue;
using app::AccountSession;
using app::CatalogWarning;
using app::ProfileIssue;
using app::SiteAccount;
using app::UUID;
using app::VPNPhase;
using app::tasks::spawn;
using app::tasks::testing::runFor;
using testing::portalError;

class SelectionRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    session = road.signIn(*c);
    c->account = SiteAccount{kUser, "user@example.com", 500};
    servers.offer(3);
    servers.apply(*c);
  }
  AccountSession stored() { return *road.vault->readSession(); }
  // The selection a stored session holds: "auto", "fixed <n>" or "imported".
  std::string mode(const AccountSession& s) {
    if (s.manual) return "imported";
    if (!s.serverID) return "auto";
    for (int i = 1; i <= 9; ++i)
      if (*s.serverID == Catalogue::id(i)) return "fixed " + std::to_string(i);
    return "fixed ?";
  }
  std::string run(std::function<void()> command) {
    try {
      command();
      return "";
    } catch (const AccountIssue& e) {
      return std::string("AccountIssue: ") + e.what();
    } catch (const ProfileIssue& e) {
      return std::string("ProfileIssue: ") + e.what();
    }
  }

  PortalRoad road;
  std::shared_ptr<VPNController> c = road.make();
  AccountSession session;
  Catalogue servers{road};
};

TEST_F(SelectionRoad, FixedAutomaticAndImported) {
  // A fixed server: stored, its profile downloaded and loaded.
  c->accountMessage = std::string("old");
  ASSERT_EQ(outcome(spawn(c->selectServer(Catalogue::id(2)))), "");
  EXPECT_EQ(mode(stored()), "fixed 2");
  EXPECT_EQ(mode(*c->session()), "fixed 2");
  ASSERT_TRUE(c->profile());
  EXPECT_EQ(c->profile()->envelope(), servers.profile(2).envelope());
  EXPECT_TRUE(c->canConnect());
  EXPECT_FALSE(c->busy());
  EXPECT_EQ(c->accountMessage(), std::nullopt);

  // Its profile again, replacing the stored one: one more request although it is usable.
  ASSERT_EQ(outcome(spawn(c->refreshSelectedProfile())), "");
  EXPECT_EQ(road.portal.requests("POST", servers.path(2)).size(), 2u);
  EXPECT_FALSE(c->busy());

  // Automatic: stored, the loaded profile dropped, nothing fetched.
  c->phase = VPNPhase::failed;
  c->selectAutomatic();
  EXPECT_EQ(mode(stored()), "auto");
  EXPECT_FALSE(c->profile());
  EXPECT_FALSE(c->selectedScope);
  EXPECT_EQ(c->phase(), VPNPhase::disconnected);
  EXPECT_EQ(road.portal.requests("POST", servers.path(2)).size(), 2u);

  // Imported, once a profile is stored: a new generation, the profile loaded.
  EXPECT_EQ(run([&] { c->selectManual(); }), profileText(ProfileIssue::Case::missing));
  auto generation = c->generation;
  road.store->write(servers.profile(3));
  c->selectManual();
  EXPECT_NE(c->generation, generation);
  EXPECT_EQ(mode(stored()), "imported");
  EXPECT_EQ(c->profile()->envelope(), servers.profile(3).envelope());
  EXPECT_FALSE(c->selectedScope);

  // beginManualSelection only starts a new generation.
  generation = c->generation;
  auto before = stored().encode();
  c->beginManualSelection();
  EXPECT_NE(c->generation, generation);
  EXPECT_EQ(stored().encode(), before);
}

TEST_F(SelectionRoad, Refusals) {
  struct Row {
    const char* name;
    std::function<void()> arrange;
    std::function<std::string()> command;
    std::string thrown;
  } rows[] = {
      {"automatic while connected", [&] { c->phase = VPNPhase::connected; }, [&] { return run([&] { c->selectAutomatic(); }); },
       profileText(ProfileIssue::Case::busy)},
      {"automatic with a zero balance", [&] { c->account = SiteAccount{kUser, "user@example.com", 0}; },
       [&] { return run([&] { c->selectAutomatic(); }); }, accountText(AccountIssue::Case::balance)},
      {"a server not in the catalogue", [] {}, [&] { return outcome(spawn(c->selectServer(Catalogue::id(9)))); },
       accountText(AccountIssue::Case::server)},
      {"imported without a stored profile", [] {}, [&] { return run([&] { c->selectManual(); }); },
       profileText(ProfileIssue::Case::missing)},
      {"the profile of nothing selected", [] {}, [&] { return outcome(spawn(c->refreshSelectedProfile())); },
       accountText(AccountIssue::Case::server)},
      {"a denied subscription", [&] {
         auto s = *c->session();
         s.subscriptionDenied = true;
         c->session = s;
       },
       [&] { return outcome(spawn(c->selectServer(Catalogue::id(1)))); }, accountText(AccountIssue::Case::subscriptionUnavailable)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    c->phase = VPNPhase::disconnected;
    c->account = SiteAccount{kUser, "user@example.com", 500};
    c->session = session;
    r.arrange();
    auto before = stored().encode();
    auto generation = c->generation;
    EXPECT_EQ(r.command(), r.thrown);
    EXPECT_EQ(stored().encode(), before);
    EXPECT_EQ(c->generation, generation);
    EXPECT_FALSE(c->busy());
  }

  // The preparation fails: the new server stays chosen, the error reaches the caller, and the
  // message the preparation left is not cleared.
  c->session = session;
  c->phase = VPNPhase::disconnected;
  c->catalogTicket.reset();
  testing::PortalReply missing;
  missing.status = 404;
  road.portal.queue("GET", FakePortal::catalogPath(kSub), {missing});
  auto chosen = spawn(c->selectServer(Catalogue::id(1)));
  EXPECT_EQ(outcome(chosen), accountText(AccountIssue::Case::catalogNotFound));
  EXPECT_EQ(mode(stored()), "fixed 1");
  EXPECT_FALSE(c->busy());
  EXPECT_EQ(c->accountMessage(), "Не удалось обновить подписку.");
}

TEST_F(SelectionRoad, AcknowledgingTheCatalogueWarning) {
  c->catalogWarning = CatalogWarning::withoutProfiles;
  c->acknowledgeCatalogWarning();
  EXPECT_FALSE(c->catalogWarning());
  EXPECT_EQ(stored().catalogWarningAcknowledged, true);

  // A failing keychain write: gone from view, acknowledged in the published session.
  c->catalogWarning = CatalogWarning::withProfiles;
  auto s = *c->session();
  s.catalogWarningAcknowledged.reset();
  c->session = s;
  road.vault->failing = {"store"};
  c->acknowledgeCatalogWarning();
  EXPECT_FALSE(c->catalogWarning());
  EXPECT_EQ(c->session()->catalogWarningAcknowledged, true);
  road.vault->failing.clear();

  // Signed out: the warning stays.
  c->signOut(false);
  c->catalogWarning = CatalogWarning::withProfiles;
  c->acknowledgeCatalogWarning();
  EXPECT_EQ(c->catalogWarning(), CatalogWarning::withProfiles);
}

}  // namespace
}  // namespace nv::road
