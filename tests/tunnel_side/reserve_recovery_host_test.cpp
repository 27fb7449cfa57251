// The reserve switch and the rejected-key recovery end to end: neravel-tunnel in its namespace
// rig asks for the next server or refuses the key, the controller answers as it would on the
// user's machine, and the tunnel comes up on the reserve, or on the renewed key.
#include "tests/tunnel_side/host_side.hpp"

namespace nv::tside {
namespace {

using platform::VPNStatus;

class HostReserveRecovery : public HostSide {};

TEST_F(HostReserveRecovery, TheHostMovesToTheReserveAndNamesIt) {
  std::vector<PaidServer> catalogue{{kServerA, "Alpha", app::kNeravelConnect, std::nullopt, std::nullopt},
                                    {kServerB, "Beta", app::kNeravelConnect, std::nullopt, std::nullopt}};
  auto s = signIn(std::nullopt, catalogue);
  vault->savePaid(SavedProfile(bytes(rig->launch("h2", 'A'))), scope(kServerA));
  vault->savePaid(SavedProfile(bytes(rig->launch("h3", 'B'))), scope(kServerB));
  // Exit A may be passed over: it answers 503.
  rig->exit("h2", 'A').setStatus(503);

  // The race passed A, then B: A won, B waits as the reserve.
  script->pass = {kServerA, kServerB};
  c->selection = c->makeSelection();
  auto list = c->candidates(catalogue, s, kSubscription);
  ASSERT_EQ(list.size(), 2u);
  auto won = app::tasks::testing::finish(app::tasks::spawn(c->selection->winner(list, [] { return false; })));
  c->resolve(won);
  ASSERT_EQ(c->resolvedServerID(), kServerA);
  ASSERT_EQ(c->selection->ready().size(), 1u);
  ASSERT_EQ(road::outcome(app::tasks::spawn(c->startAuthorizedTunnel())), "");

  ASSERT_TRUE(until([&] { return c->phase() == VPNPhase::connected; })) << state();
  EXPECT_EQ(c->resolvedServerID(), kServerB);
  EXPECT_EQ(c->selectedScope, scope(kServerB));
  EXPECT_EQ(c->transport(), "h3");
  EXPECT_EQ(c->failure(), std::nullopt);
  EXPECT_FALSE(c->automaticFailure());
  EXPECT_EQ(c->selection, nullptr) << "online drops the race";
  EXPECT_EQ(c->retryRequestID, std::nullopt) << "the reserve's reports no longer carry the request";
  EXPECT_GT(rig->exit("h3", 'B').sessions(), 0);
  EXPECT_TRUE(wasPublished("resolvedServerID", kServerB.upper()));
  EXPECT_EQ(c->manager->connection->status(), VPNStatus::connected);
}

TEST_F(HostReserveRecovery, ARefusedKeyIsRenewedFromThePortal) {
  std::vector<PaidServer> catalogue{{kServerA, "Alpha", app::kNeravelConnect, std::nullopt, std::nullopt}};
  signIn(kServerA, catalogue);
  auto refused = prepared(document('A', "h2", 1));
  vault->savePaid(refused, scope(kServerA));
  c->loadSelectedProfile();
  ASSERT_TRUE(c->canConnect());
  // The portal hands out a new key; the exit refuses the old one.
  portal.setCatalogue(kSub, {{kServerA.lower(), "Alpha", "Neravel-Connect", std::nullopt, std::nullopt, document('A', "h2", 2)}});
  rig->exit("h2", 'A').setStatus(403);
  const int sessionsBefore = rig->exit("h2", 'A').sessions();

  ASSERT_EQ(road::outcome(app::tasks::spawn(c->startAuthorizedTunnel())), "");
  ASSERT_TRUE(until([&] { return c->recoveryInProgress; })) << state();
  EXPECT_TRUE(c->recoveryUsed);
  EXPECT_TRUE(wasPublished("phase", "blocked"));
  rig->exit("h2", 'A').setStatus(200);

  ASSERT_TRUE(until([&] { return c->phase() == VPNPhase::connected; })) << state();
  EXPECT_FALSE(c->recoveryInProgress);
  EXPECT_FALSE(c->busy());
  EXPECT_EQ(c->failure(), std::nullopt);
  auto renewed = vault->paid(scope(kServerA));
  ASSERT_TRUE(renewed);
  EXPECT_NE(renewed->keyFingerprint(), refused.keyFingerprint());
  EXPECT_EQ(renewed->keyFingerprint(), prepared(document('A', "h2", 2)).keyFingerprint());
  EXPECT_FALSE(c->session()->rejectedKeys && c->session()->rejectedKeys->count(kServerA))
      << "a new key removes the record";
  EXPECT_EQ(portal.requests("POST", testing::FakePortal::profilePath(kSub, kServerA.lower())).size(), 1u);
  EXPECT_GT(rig->exit("h2", 'A').sessions(), sessionsBefore);
}

}  // namespace
}  // namespace nv::tside
