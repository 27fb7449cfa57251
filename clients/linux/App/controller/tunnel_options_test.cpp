// The start options of a tunnel start, opened again as the tunnel host opens them, and the
// provider identifier.
#include <gtest/gtest.h>

#include "clients/linux/App/controller/controller_testing.hpp"
#include "clients/linux/Shared/journal/direct_journal.hpp"
#include "clients/linux/Shared/profiles/automatic_binding.hpp"
#include "clients/linux/Shared/profiles/direct_tunnel_profile.hpp"
#include "clients/linux/Shared/profiles/options_testing.hpp"

namespace nv::app {
namespace {
using namespace testing;

// The parse result is dereferenced unchecked, so the constant must be a valid identifier.
const UUID kServerID = *UUID::parse(test::kServer);
const UUID kSubscription = uuid(100);

std::set<std::string> keys(const platform::StartOptions& o) {
  std::set<std::string> out;
  for (const auto& [k, v] : o) out.insert(k);
  return out;
}

class TunnelOptions : public ::testing::Test {
 protected:
  // A paid session of the given mode whose server's stored profile is `stored`.
  void paid(bool automatic, const SavedProfile& stored) {
    // The session is completed first, because the scope below is computed from the same copy.
    auto s = signedIn();
    s.subscriptionID = kSubscription;
    // A server named in the session makes the mode fixed. Automatic mode leaves it empty and puts
    // the choice in resolvedServerID instead.
    if (!automatic) s.serverID = kServerID;
    c->session = s;
    c->servers = std::vector<PaidServer>{{kServerID, test::kName, kNeravelConnect, std::nullopt, std::nullopt}};
    if (automatic) c->resolvedServerID = kServerID;
    // This scope is the key under which the profile is stored next and under which tunnelOptions
    // looks it up again, so both must use the same value.
    c->selectedScope = s.scope(kServerID, kSubscription);
    h.vault->savePaid(stored, *c->selectedScope);
  }
  // What the tunnel host would open of these options.
  DirectTunnelProfile::Opened open(const platform::StartOptions& o) {
    // The opening settings come from the device key of the same store that tunnelOptions sealed
    // with.
    return DirectTunnelProfile::open(DirectTunnelProfile::settings(DirectTunnelProfile::deviceKey(*h.store)), o);
  }

  // Must stay above the controller, whose initialiser uses it.
  Harness h;
  std::shared_ptr<VPNController> c = h.make();
};

// paid() isn't called, so selectedScope stays empty and no scope key is written.
TEST_F(TunnelOptions, AManualProfileHasNoScope) {
  auto s = signedIn();
  s.manual = true;
  c->session = s;
  auto p = test::profile();
  auto o = c->tunnelOptions(p);
  EXPECT_EQ(keys(o), (std::set<std::string>{"neravel.account-start.v1", "neravel.open-key.v1", "neravel.sealed-profile.v1"}));
  EXPECT_EQ(o.at("neravel.account-start.v1"), platform::ProviderValue(true));
  auto opened = open(o);
  EXPECT_EQ(opened.profile.envelope(), p.envelope());
  EXPECT_EQ(opened.journalOwner, journal::DirectJournal::ownerToken(*h.store));
}

// The scope is added whenever one is selected; the binding needs automatic mode, so its key must
// be missing here.
TEST_F(TunnelOptions, AFixedServerAddsItsScopeOnly) {
  auto p = test::profile();
  paid(false, p);
  auto o = c->tunnelOptions(p);
  EXPECT_EQ(keys(o), (std::set<std::string>{"neravel.account-start.v1", "neravel.profile-scope.v1", "neravel.open-key.v1",
                                            "neravel.sealed-profile.v1"}));
  EXPECT_EQ(o.at("neravel.profile-scope.v1"), platform::ProviderValue(*c->selectedScope));
  EXPECT_EQ(open(o).profile.envelope(), p.envelope());
}

TEST_F(TunnelOptions, AutomaticModeBindsTheChosenServer) {
  auto p = test::profile();
  paid(true, p);
  auto o = c->tunnelOptions(p);
  // Stops the test when the key is missing; at() below would throw instead.
  ASSERT_EQ(o.count("neravel.automatic.v1"), 1u);
  const auto& json = std::get<Bytes>(o.at("neravel.automatic.v1"));
  // The view points into the bytes held by the options, so those must outlive the decoding.
  auto binding = AutomaticBinding::decode(std::string_view(reinterpret_cast<const char*>(json.data()), json.size()));
  EXPECT_EQ(binding.id, kServerID);
  EXPECT_EQ(binding.name, test::kName);
  EXPECT_EQ(binding.fingerprint, Bytes(p.keyFingerprint().begin(), p.keyFingerprint().end()));
  EXPECT_EQ(binding.index, 0u) << "no selection";
  EXPECT_FALSE(binding.hasReserve);
  EXPECT_NO_THROW(open(o)) << "the sealed binding is the plain one";

  // With a race: its interface index, and no reserve yet.
  c->selection = AutomaticSelection::make(7, nullptr);
  // Server, scope and profile are unchanged; only the selection is new, and its path check
  // supplies the 7.
  auto raced = c->tunnelOptions(p);
  const auto& j = std::get<Bytes>(raced.at("neravel.automatic.v1"));
  EXPECT_EQ(AutomaticBinding::decode(std::string_view(reinterpret_cast<const char*>(j.data()), j.size())).index, 7u);

  // A cancelled race has no path: its error passes on.
  c->selection->cancel();
  // With the selection cancelled, its path check throws inside tunnelOptions, which doesn't catch
  // it. The kind is therefore network and not noAutomaticServer.
  try {
    c->tunnelOptions(p);
    ADD_FAILURE() << "built options";
  } catch (const AccountIssue& e) {
    EXPECT_EQ(e.kind(), AccountIssue::Case::network);
  }
}

// Each row breaks one of the conditions tunnelOptions checks before it builds a binding, and all
// of them must give the same error kind.
TEST_F(TunnelOptions, AutomaticModeRefusals) {
  auto p = test::profile();
  auto other = test::profile("5a8e2c1f-0b9d-4e7a-8c6b-1d2e3f4a5b6c");
  struct Row {
    const char* name;
    std::function<void(VPNController&, Harness&)> change;
  } rows[] = {
      {"no server resolved", [](VPNController& c, Harness&) { c.resolvedServerID = std::nullopt; }},
      {"no scope", [](VPNController& c, Harness&) { c.selectedScope.reset(); }},
      {"the server no longer allows it",
       [](VPNController& c, Harness&) {
         // The last field is false here, where paid() leaves it empty. Empty lets the server
         // accept the profile, false makes it refuse.
         c.servers = std::vector<PaidServer>{{kServerID, test::kName, kNeravelConnect, std::nullopt, false}};
       }},
      {"nothing stored", [](VPNController& c, Harness& h) { h.vault->discardPaid(*c.selectedScope); }},
      {"another launch request stored",
       [&](VPNController& c, Harness& h) { h.vault->savePaid(other, *c.selectedScope); }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The harness and its vault are shared by the rows. paid() stores p again under the scope,
    // which undoes a profile that an earlier row discarded or replaced.
    c = h.make();
    paid(true, p);
    r.change(*c, h);
    try {
      c->tunnelOptions(p);
      // Only records the failure and goes on, so the remaining rows still run.
      ADD_FAILURE() << "built options";
    } catch (const AccountIssue& e) {
      EXPECT_EQ(e.kind(), AccountIssue::Case::noAutomaticServer);
    }
  }
}

TEST_F(TunnelOptions, ProviderIdentifier) {
  EXPECT_EQ(c->providerID(), "app.neravel.vpn.PacketTunnel") << "no bundle identifier: the built-in one";
  // An empty identifier counts as none; otherwise the result would be just ".PacketTunnel".
  c->bundleIdentifier = "";
  EXPECT_EQ(c->providerID(), "app.neravel.vpn.PacketTunnel");
  c->bundleIdentifier = "org.example.neravel";
  EXPECT_EQ(c->providerID(), "org.example.neravel.PacketTunnel");
  // This controller has been given no session and no running tunnel, so a retry is refused.
  EXPECT_FALSE(c->retryAutomatic(uuid(1)));
}

}  // namespace
}  // namespace nv::app
