// Restoring the stored session and the selected profile, against the real file secret store.
#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "clients/linux/App/controller/controller_testing.hpp"
#include "tests/support/temp_dir.hpp"

namespace nv::app {
namespace {
using namespace testing;

// Stored sessions and paid profiles must agree on this ID: it is part of the scope a profile is
// filed under.
const UUID kSubscription = uuid(100);

class SessionRestore : public ::testing::Test {
 protected:
  // A fresh store root per harness, so rows never see each other's items.
  std::unique_ptr<Harness> harness(std::string site = "https://portal.test") {
    auto root = dir_ + "/secrets-" + std::to_string(++roots_);
    return std::make_unique<Harness>(std::make_shared<platform::FileSecretStore>(root), site);
  }

  // A session that restores as it stands: its audience is that of the harness's own client. Rows
  // then spoil or add one thing at a time.
  static AccountSession fixedSession(Harness& h, int server = 1) {
    auto s = signedIn();
    s.subscriptionID = kSubscription;
    s.serverID = uuid(server);
    s.audience = h.api->audience();
    return s;
  }
  static std::string scope(const AccountSession& s, int server) { return s.scope(uuid(server), kSubscription); }

  // Must stay declared before dir_, which is initialised from its path; members are initialised in
  // declaration order.
  nv::testing::TempDir tmp_{"nv-restore"};
  std::string dir_ = tmp_.path.string();
  int roots_ = 0;
};

TEST_F(SessionRestore, EdgeCases) {
  // For each row, stored fills the store before the controller exists and check looks at the
  // result of one restoreLocalSession call. The site decides which audience the client has.
  struct Row {
    const char* name;
    std::function<void(Harness&)> stored;
    std::function<void(VPNController&, Harness&)> check;
    std::string site = "https://portal.test";
  };
  Row rows[] = {
      {"another audience: the account is cleared silently",
       [](Harness& h) {
         auto s = fixedSession(h);
         s.audience = "https://other.test|";
         h.vault->store(s);
         // A paid and an imported profile are both present, so the check can tell that clearing
         // the account removes the first and spares the second.
         h.vault->savePaid(profileNumbered(1), scope(s, 1));
         h.store->write(profileNumbered(9));
       },
       [](VPNController& c, Harness& h) {
         EXPECT_EQ(c.session(), std::nullopt);
         // Clearing the account counts as a completed read, so the store is not read again.
         EXPECT_TRUE(c.loadedSession);
         EXPECT_EQ(h.vault->readSession(), std::nullopt);
         EXPECT_EQ(h.vault->paid(scope(fixedSession(h), 1)), std::nullopt);
         EXPECT_TRUE(h.vault->manual()) << "the imported profile stays";
         EXPECT_EQ(c.accountMessage(), std::nullopt);
       }},
      {"no audience stored counts as the previous audience (here another one)",
       [](Harness& h) {
         auto s = fixedSession(h);
         // A session without an audience is taken as belonging to the built-in site. This harness
         // talks to portal.test, so it does not match and is cleared; the next row stores the same
         // session but runs on the built-in site and keeps it.
         s.audience.reset();
         h.vault->store(s);
       },
       [](VPNController& c, Harness& h) {
         EXPECT_EQ(c.session(), std::nullopt);
         EXPECT_EQ(h.vault->readSession(), std::nullopt);
       }},
      {"no audience stored, the client talks to the previous configuration",
       [](Harness& h) {
         auto s = fixedSession(h);
         s.audience.reset();
         h.vault->store(s);
       },
       [](VPNController& c, Harness&) {
         ASSERT_TRUE(c.session());
         EXPECT_EQ(c.session()->userID, 42);
       },
       AccountAPI::kBuiltInSite},
      {"cachedAccount of another user",
       [](Harness& h) {
         auto s = fixedSession(h);
         // The session belongs to user 42 and the cached account to user 7. Only the cached
         // account is ignored; the sign-in itself survives.
         s.cachedAccount = SiteAccount{7, std::nullopt, 500};
         h.vault->store(s);
       },
       [](VPNController& c, Harness&) {
         EXPECT_TRUE(c.session());
         EXPECT_EQ(c.account(), std::nullopt);
       }},
      {"cachedAccount of this user",
       [](Harness& h) {
         auto s = fixedSession(h);
         s.cachedAccount = SiteAccount{42, "user@example.com", 500};
         h.vault->store(s);
       },
       [](VPNController& c, Harness&) { EXPECT_EQ(c.account(), (SiteAccount{42, "user@example.com", 500})); }},
      {"a fixed server without cached catalogue: one entry named after the dial address",
       [](Harness& h) {
         auto s = fixedSession(h, 3);
         h.vault->store(s);
         h.vault->savePaid(profileNumbered(3), scope(s, 3));
       },
       [](VPNController& c, Harness& h) {
         EXPECT_EQ(c.servers(),
                   (std::vector<PaidServer>{{uuid(3), "203.0.113.3:443", "Neravel-Connect", std::nullopt, std::nullopt}}));
         // Unset, because the entry did not come from a catalogue; the next row restores a cached
         // one and expects 0.
         EXPECT_EQ(c.catalogTicket, std::nullopt);
         ASSERT_TRUE(c.profile());
         EXPECT_EQ(c.profile()->dialAddress(), "203.0.113.3:443");
         EXPECT_EQ(c.selectedScope, scope(fixedSession(h, 3), 3));
         EXPECT_TRUE(c.canConnect());
       }},
      {"the cached catalogue comes first",
       [](Harness& h) {
         auto s = fixedSession(h, 2);
         s.cachedServers = std::vector<PaidServer>{server(1), server(2)};
         h.vault->store(s);
         h.vault->savePaid(profileNumbered(2), scope(s, 2));
       },
       [](VPNController& c, Harness&) {
         EXPECT_EQ(c.servers(), (std::vector<PaidServer>{server(1), server(2)}));
         EXPECT_EQ(c.catalogTicket, 0);
         EXPECT_TRUE(c.profile());
       }},
      {"automatic mode: nothing resolved yet, so nothing is loaded",
       [](Harness& h) {
         auto s = fixedSession(h, 2);
         // No fixed server makes the session automatic. The profile of server 2 is in the vault,
         // but loading needs a resolved server, which only a selection provides, so the catalogue
         // appears without a profile.
         s.serverID.reset();
         s.cachedServers = std::vector<PaidServer>{server(2)};
         h.vault->store(s);
         h.vault->savePaid(profileNumbered(2), scope(s, 2));
       },
       [](VPNController& c, Harness&) {
         EXPECT_EQ(c.servers().size(), 1u);
         EXPECT_EQ(c.profile(), std::nullopt);
         EXPECT_TRUE(c.loadedSession);
       }},
      {"denied subscription: neither catalogue nor profile",
       [](Harness& h) {
         auto s = fixedSession(h);
         // Catalogue and profile are both stored, so their absence below is due to this flag
         // alone. The session stays, as the user is still signed in.
         s.subscriptionDenied = true;
         s.cachedServers = std::vector<PaidServer>{server(1)};
         h.vault->store(s);
         h.vault->savePaid(profileNumbered(1), scope(s, 1));
       },
       [](VPNController& c, Harness&) {
         EXPECT_TRUE(c.session());
         EXPECT_TRUE(c.servers().empty());
         EXPECT_EQ(c.profile(), std::nullopt);
         EXPECT_TRUE(c.loadedSession);
       }},
      {"a known balance of 0: neither catalogue nor profile",
       [](Harness& h) {
         auto s = fixedSession(h);
         // Here too everything else needed is stored; the cached balance of 0 is what holds back
         // catalogue and profile.
         s.cachedAccount = SiteAccount{42, std::nullopt, 0};
         s.cachedServers = std::vector<PaidServer>{server(1)};
         h.vault->store(s);
         h.vault->savePaid(profileNumbered(1), scope(s, 1));
       },
       [](VPNController& c, Harness&) {
         EXPECT_TRUE(c.servers().empty());
         EXPECT_EQ(c.profile(), std::nullopt);
       }},
      {"the stored key is the one the exit rejected",
       [](Harness& h) {
         auto s = fixedSession(h);
         auto p = profileNumbered(1);
         // The same form discardRejected records: server ID to key fingerprint. It matches the
         // profile stored for server 1, so that profile must not come back after a restart.
         s.rejectedKeys = std::map<UUID, Bytes>{{uuid(1), Bytes(p.keyFingerprint().begin(), p.keyFingerprint().end())}};
         h.vault->store(s);
         h.vault->savePaid(p, scope(s, 1));
       },
       [](VPNController& c, Harness&) {
         EXPECT_EQ(c.profile(), std::nullopt);
         // Only the key was refused, so the server stays in the list.
         EXPECT_EQ(c.servers().size(), 1u);
         EXPECT_TRUE(c.loadedSession);
       }},
      {"another key was rejected",
       [](Harness& h) {
         auto s = fixedSession(h);
         auto other = profileNumbered(5);
         // The refused fingerprint is that of profile 5, while server 1 now has profile 1. The
         // fingerprint decides, not the server, which is what lets a renewed profile load after a
         // recovery.
         s.rejectedKeys =
             std::map<UUID, Bytes>{{uuid(1), Bytes(other.keyFingerprint().begin(), other.keyFingerprint().end())}};
         h.vault->store(s);
         h.vault->savePaid(profileNumbered(1), scope(s, 1));
       },
       [](VPNController& c, Harness&) { EXPECT_TRUE(c.profile()); }},
      {"a manual profile that no longer validates",
       [](Harness& h) {
         auto s = fixedSession(h);
         s.manual = true;
         h.vault->store(s);
         // Written as raw bytes because store->write takes a finished SavedProfile, and this JSON
         // has an empty profile object.
         ASSERT_EQ(h.secrets->add({"group.test", h.store->profileService(), "current"}, bytes(R"({"profile":{}})")),
                   platform::SecretStatus::success);
       },
       [](VPNController& c, Harness&) {
         EXPECT_TRUE(c.session());
         EXPECT_EQ(c.profile(), std::nullopt);
         // An unreadable import counts as none, and the restore neither throws nor drops the
         // session.
         EXPECT_FALSE(c.hasManual());
         EXPECT_TRUE(c.loadedSession);
       }},
      {"a manual session with its profile",
       [](Harness& h) {
         auto s = fixedSession(h);
         s.manual = true;
         h.vault->store(s);
         h.store->write(profileNumbered(8));
       },
       [](VPNController& c, Harness&) {
         ASSERT_TRUE(c.profile());
         EXPECT_EQ(c.profile()->dialAddress(), "203.0.113.8:443");
         // Scopes belong to paid profiles, so an imported one is in use without any.
         EXPECT_EQ(c.selectedScope, std::nullopt);
         EXPECT_TRUE(c.hasManual());
         EXPECT_TRUE(c.canConnect());
       }},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto h = harness(r.site);
    r.stored(*h);
    // Created after the store is filled, as a newly started app would find it.
    auto c = h->make();
    // None of these rows counts as a read error, not even the other audience or the broken import;
    // the error case has its own test below.
    ASSERT_NO_THROW(c->restoreLocalSession());
    r.check(*c, *h);
  }
}

TEST_F(SessionRestore, NothingStoredAndReadOnce) {
  auto h = harness();
  auto c = h->make();
  c->restoreLocalSession();
  EXPECT_TRUE(c->loadedSession);
  EXPECT_EQ(c->session(), std::nullopt);
  // A valid session appears only after the first read. Finding nothing has already set
  // loadedSession, so the second call returns without looking.
  h->vault->store(fixedSession(*h));
  c->restoreLocalSession();
  EXPECT_EQ(c->session(), std::nullopt) << "read once per process";
}

TEST_F(SessionRestore, AfterAReadErrorTheNextCallReadsAgain) {
  auto h = harness();
  // JSON cut off in the middle, written past the vault, which stores whole sessions.
  h->store->saveSession(bytes("{\"token\":"));
  auto c = h->make();
  EXPECT_THROW(c->restoreLocalSession(), DecodeError);
  // Left false on an error, unlike when nothing is stored, so the next call can succeed once the
  // stored data is readable.
  EXPECT_FALSE(c->loadedSession);
  EXPECT_EQ(c->session(), std::nullopt);
  h->vault->store(fixedSession(*h));
  c->restoreLocalSession();
  EXPECT_TRUE(c->loadedSession);
  ASSERT_TRUE(c->session());
  EXPECT_EQ(c->session()->serverID, uuid(1));
}

TEST_F(SessionRestore, LoadSelectedProfileRefusesWhatAutomaticSelectionMayNotUse) {
  auto h = harness();
  auto s = fixedSession(*h, 4);
  // Without a fixed server the session is automatic, and the stricter rule for dial addresses
  // applies.
  s.serverID.reset();
  h->vault->store(s);
  // A private dial address: the engine never allows it for automatic selection.
  std::string text = R"({"profile":{"interface":"nv0","mtu":1280,"origin":"https://exit.test","token":"t",)"
                     R"("addresses":["10.8.0.2"]},"trust_pem":"PEM","dial_address":"10.0.0.4:443","dns":["1.1.1.1"]})";
  // Saving succeeds; the refusal is expected only when the profile is loaded for use.
  h->vault->savePaid(SavedProfile(bytes(text)), scope(s, 4));
  auto c = h->make();
  c->restoreLocalSession();
  // Catalogue and resolved server are set by hand, in place of a race won by server 4, because a
  // restore in automatic mode resolves none.
  c->servers = std::vector<PaidServer>{server(4)};
  c->resolvedServerID = uuid(4);
  // Caught by hand because the kind of the issue matters, not just its type.
  try {
    c->loadSelectedProfile();
    ADD_FAILURE() << "loaded";
  } catch (const AccountIssue& e) {
    EXPECT_EQ(e.kind(), AccountIssue::Case::noAutomaticServer);
  }
  // The refusal must not leave the profile behind as the current one.
  EXPECT_EQ(c->profile(), std::nullopt);
}

}  // namespace
}  // namespace nv::app
