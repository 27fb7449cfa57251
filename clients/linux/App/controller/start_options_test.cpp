// The start options per selection mode and in the retry message, opened again as the tunnel
// host opens them; the secrets they need; the extension approval callback.
#include <gtest/gtest.h>

#include "clients/linux/App/controller/automatic_testing.hpp"
#include "clients/linux/App/vpnsettings/vpn_settings.hpp"
#include "clients/linux/Platform/settings/settings.hpp"
#include "clients/linux/Shared/journal/direct_journal.hpp"

namespace nv::app {
namespace {
using namespace testing;
using Keys = std::set<std::string>;
using tasks::testing::runUntil;

// Values are left out, so comparing two sets shows a missing key as well as an extra one.
Keys keys(const platform::StartOptions& o) {
  Keys out;
  for (const auto& [k, v] : o) out.insert(k);
  return out;
}

class StartOptions : public AutomaticFixture {};

TEST_F(StartOptions, KeysPerModeAndWhatTheHostOpens) {
  // These three are expected in every row; the other rows add the scope, or the scope and the
  // binding.
  const Keys sealed{"neravel.account-start.v1", "neravel.open-key.v1", "neravel.sealed-profile.v1"};
  struct Row {
    const char* name;
    // Puts the fixture's controller into the row's mode and returns the profile that is then
    // passed to tunnelOptions.
    std::function<SavedProfile(StartOptions&)> setUp;
    Keys keys;
  } rows[] = {
      {"an imported profile",
       [](StartOptions& t) {
         // A manual session must yield neither scope nor binding: tunnelOptions writes the first
         // only when selectedScope is set and the second only in automatic mode.
         auto s = signedIn();
         s.manual = true;
         t.c->session = s;
         return paidProfile(9);
       },
       sealed},
      {"a fixed server",
       [](StartOptions& t) {
         // Starts as an automatic session and becomes a fixed one by naming server 2 in the
         // session. The scope key stays, the binding key goes.
         t.automaticSession({1, 2});
         auto s = *t.c->session();
         s.serverID = uuid(2);
         t.c->session = s;
         t.c->loadSelectedProfile();
         return *t.c->profile();
       },
       {"neravel.account-start.v1", "neravel.profile-scope.v1", "neravel.open-key.v1", "neravel.sealed-profile.v1"}},
      {"automatic",
       [](StartOptions& t) {
         t.automaticSession({1, 2});
         t.race({1, 2});
         return *t.c->profile();
       },
       {"neravel.account-start.v1", "neravel.profile-scope.v1", "neravel.automatic.v1", "neravel.open-key.v1",
        "neravel.sealed-profile.v1"}},
      {"automatic without a race",
       [](StartOptions& t) {
         t.automaticSession({1, 2});
         t.race({1, 2});
         // Dropping the race afterwards keeps the server and profile it chose, so a binding is
         // still built, with the fallback values for index and reserve.
         t.c->selection = nullptr;
         return *t.c->profile();
       },
       {"neravel.account-start.v1", "neravel.profile-scope.v1", "neravel.automatic.v1", "neravel.open-key.v1",
        "neravel.sealed-profile.v1"}},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The framework has already run SetUp for the test, so that state is taken down before each
    // row builds its own. The last row's state is left to the framework's own TearDown.
    TearDown();
    SetUp();
    auto started = r.setUp(*this);
    auto o = c->tunnelOptions(started);
    EXPECT_EQ(keys(o), r.keys);
    EXPECT_EQ(o.at(TunnelStatus::accountStart), platform::ProviderValue(true));
    // The host opens the box to the same launch request; it refuses a scope or binding that
    // differs from the plain options beside the box.
    auto opened = open(o);
    EXPECT_EQ(opened.profile.envelope(), started.envelope());
    // The owner token travels inside the box, so the host can be compared with the token in this
    // device's store.
    EXPECT_EQ(opened.journalOwner, journal::DirectJournal::ownerToken(*h->store));
    if (r.keys.count(TunnelStatus::paidScope)) {
      EXPECT_EQ(o.at(TunnelStatus::paidScope), platform::ProviderValue(*c->selectedScope));
      // Only the plain scope changes; the sealed one still names the real server. Server 3 is in
      // none of the rows, so the two are sure to differ.
      auto changed = o;
      changed[TunnelStatus::paidScope] = scope(3);
      EXPECT_THROW(open(changed), ProfileIssue);
    }
    if (r.keys.count(TunnelStatus::automatic)) {
      auto b = binding(o);
      // Both automatic rows race servers 1 and 2 and end with server 1 chosen.
      EXPECT_EQ(b.id, uuid(1));
      EXPECT_EQ(b.name, "Server 1");
      EXPECT_EQ(b.fingerprint, Bytes(started.keyFingerprint().begin(), started.keyFingerprint().end()));
      // The race's interface, and server 2 passed too; without a race, index 0 and no reserve.
      EXPECT_EQ(b.index, c->selection ? 7u : 0u);
      EXPECT_EQ(b.hasReserve, c->selection != nullptr);
      // The binding is the record's default JSON: upper-case identifier, padded base64.
      auto json = Json::parse(text(std::get<Bytes>(o.at(TunnelStatus::automatic))));
      EXPECT_EQ(json["id"], uuid(1).upper());
      // 44 characters with one "=" mean 32 bytes: ten groups of three bytes give 40 characters,
      // and the last two bytes give three more plus the padding.
      EXPECT_EQ(json["fingerprint"].get<std::string>().size(), 44u);
      EXPECT_EQ(json["fingerprint"].get<std::string>().back(), '=');
      // One flipped flag is enough: identifier, name, fingerprint and index still match the sealed
      // binding, and the host must refuse all the same.
      auto other = b;
      other.hasReserve = !b.hasReserve;
      auto changed = o;
      changed[TunnelStatus::automatic] = other.json();
      EXPECT_THROW(open(changed), ProfileIssue);
    }
  }
}

// The race leaves server 1 in use and server 2 in reserve, so the retry has to move to server 2
// and send its options to the running host.
TEST_F(StartOptions, TheRetryMessageCarriesEveryKey) {
  automaticSession({1, 2});
  race({1, 2});
  auto& fake = connected();
  auto request = uuid(55);
  ASSERT_TRUE(c->retryAutomatic(request));
  // The message goes out after retryAutomatic has returned, hence the wait. The count of one also
  // gives the index below something to read.
  ASSERT_TRUE(runUntil([&] { return fake.sent().size() == 1; }));
  auto message = fake.sent()[0];
  // The eight bytes that open a binary property list. Checked with ASSERT, since decoding anything
  // else would only add confusing failures.
  ASSERT_EQ(text(Bytes(message.begin(), message.begin() + 8)), "bplist00");
  auto o = decodeOptions(message);
  EXPECT_EQ(keys(o), (Keys{"neravel.account-start.v1", "neravel.profile-scope.v1", "neravel.automatic.v1",
                           "neravel.open-key.v1", "neravel.sealed-profile.v1", "neravel.retry.v1"}));
  // The request identifier travels as upper-case text, like the identifier in the binding.
  EXPECT_EQ(o.at(TunnelStatus::retry), platform::ProviderValue(request.upper()));
  EXPECT_EQ(o.at(TunnelStatus::paidScope), platform::ProviderValue(scope(2)));
  EXPECT_EQ(binding(o).id, uuid(2));
  // Server 2 was the only reserve and is now the server in use, so none is left.
  EXPECT_FALSE(binding(o).hasReserve);
  EXPECT_EQ(open(o).profile.envelope(), paidProfile(2).envelope());
}

// Each row spoils one thing in an otherwise valid automatic start. tunnelOptions must then throw
// the row's error and leave the controller's state as it was.
TEST_F(StartOptions, FailuresBuildNothing) {
  // Writes a secret of the given length straight into the secret store, past the code that would
  // normally create it. A failed ASSERT in here ends only the lambda, not the test.
  auto plant = [](Harness& h, const char* account, size_t size) {
    platform::SecretQuery q{"group.test", h.store->profileService(), account};
    ASSERT_EQ(h.secrets->add(q, Bytes(size, 7)), platform::SecretStatus::success);
  };
  struct Row {
    const char* name;
    std::function<void(StartOptions&)> change;
    // The bare throw inside works only while an exception is being handled, so this may be called
    // from a catch block only. An error of a type the row doesn't name passes on and fails the
    // test.
    std::function<void()> expect;  // rethrows the error caught
  } rows[] = {
      {"a 31-byte device key", [&](StartOptions& t) { plant(*t.h, "direct-profile-wrap.v1", 31); }, [] {
         try {
           throw;
         } catch (const ProfileIssue& e) {
           EXPECT_EQ(e.kind(), ProfileIssue::Case::storage);
         }
       }},
      {"a 31-byte owner token", [&](StartOptions& t) { plant(*t.h, "direct-journal-v1", 31); }, [] {
         try {
           throw;
         } catch (const ProfileIssue& e) {
           EXPECT_EQ(e.kind(), ProfileIssue::Case::storage);
         }
       }},
      {"a race without a physical interface",
       [](StartOptions& t) {
         // A selection that exists is asked for its path, and with interface 0 that throws. Having
         // no selection at all is different: index 0 is then used without a check.
         auto lost = AutomaticSelection::make(0, nullptr);
         t.c->selection = lost;
       },
       [] {
         try {
           throw;
         } catch (const AccountIssue& e) {
           EXPECT_EQ(e.kind(), AccountIssue::Case::network);
           EXPECT_EQ(e.networkCode(), urlerror::notConnectedToInternet);
         }
       }},
      {"another launch request stored for the scope, although the server allows this one",
       [](StartOptions& t) { t.h->vault->savePaid(paidProfile(5), *t.c->selectedScope); },
       [] {
         try {
           throw;
         } catch (const AccountIssue& e) {
           EXPECT_EQ(e.kind(), AccountIssue::Case::noAutomaticServer);
           EXPECT_EQ(e.errorDescription(), "Нет доступных серверов для автовыбора");
         }
       }},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    automaticSession({1});
    race({1});
    // Copied before the row's change, so the start uses the profile the race chose.
    auto started = *c->profile();
    r.change(*this);
    // Shows that the server's own check passes in every row, so a noAutomaticServer error must
    // come from the comparison with the stored profile.
    ASSERT_TRUE(server(1).allows(started));
    auto state = [&] { return std::make_tuple(c->resolvedServerID(), c->selectedScope, c->profile()->envelope(), c->retryRequestID); };
    // Taken after the row's change, so that only what tunnelOptions does can make a difference.
    auto before = state();
    try {
      c->tunnelOptions(started);
      ADD_FAILURE() << "built options";
    } catch (...) {
      r.expect();
    }
    EXPECT_EQ(state(), before);
  }
}

TEST_F(StartOptions, TheProviderIdentifierFollowsTheApplicationsSetting) {
  settings::testhooks::use(settings::Settings::parse("NeravelBundleIdentifier = org.example.neravel\n"));
  // A new controller is made after each change of the settings, so each check sees the identifier
  // then in force.
  EXPECT_EQ(h->make()->providerID(), "org.example.neravel.PacketTunnel");
  settings::testhooks::use(settings::Settings::parse("NeravelBundleIdentifier =\n"));
  EXPECT_EQ(h->make()->providerID(), "app.neravel.vpn.PacketTunnel") << "empty: the built-in identifier";
  // Covers settings without the key, and leaves no custom identifier behind for later tests.
  settings::testhooks::use(settings::Settings());
  EXPECT_EQ(h->make()->providerID(), "app.neravel.vpn.PacketTunnel");
}

TEST_F(StartOptions, TheApprovalCallback) {
  auto opener = std::make_shared<platform::FakeURLOpener>();
  // The opener is set for the whole class, not for one controller, which is why the end of the
  // test puts in another.
  MacVPNSettings::useOpener(opener);
  auto approval = c->extensionApproval();
  approval();
  EXPECT_TRUE(c->awaitingExtensionApproval());
  // The flag is set within the call, but the opening may come later, so it is waited for.
  EXPECT_TRUE(runUntil([&] { return !opener->calls().empty(); })) << "the settings were opened";

  // Once the controller is gone the callback touches nothing.
  auto late = c->extensionApproval();
  // The first callback has already made calls, so the late one is measured against this count and
  // not against zero.
  auto before = opener->calls().size();
  c.reset();
  late();
  // Gives a delayed opening time to show up before the count is compared.
  tasks::testing::runFor(std::chrono::milliseconds(20));
  EXPECT_EQ(opener->calls().size(), before);
  MacVPNSettings::useOpener(std::make_shared<platform::FakeURLOpener>());
}

}  // namespace
}  // namespace nv::app
