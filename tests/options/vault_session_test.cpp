// The tunnel host reads the account session the application's vault wrote, from the same
// secret store files: the automatic binding is authorized by exactly those bytes.
#include <gtest/gtest.h>

#include <filesystem>

#include "clients/linux/App/account/vault.hpp"
#include "clients/linux/Platform/secrets/secret_store.hpp"
#include "clients/linux/Shared/profiles/automatic_binding.hpp"
#include "clients/linux/Shared/profiles/options_testing.hpp"
#include "tests/support/temp_dir.hpp"

namespace nv::app {
namespace {

// One binding is tried against three stored sessions: accepted first, then refused for a rejected
// key, then refused for a fixed server. Each change is stored before the question is asked, since
// the host sees what is in the files.
TEST(OptionsSession, AuthorizedByWhatTheVaultWrote) {
  testing::TempDir tmp("nv-options-session");
  auto root = tmp.path / "secrets";
  const std::string group = "group.app.neravel.vpn";
  // The vault and the host get separate store objects over the same directory and group, so the
  // session passes between them through the files and not through a shared object.
  DeviceAccountVault vault(std::make_shared<ProfileStore>(std::make_shared<platform::FileSecretStore>(root), group));
  ProfileStore host(std::make_shared<platform::FileSecretStore>(root), group);

  SavedProfile profile = test::profile();
  Bytes fingerprint(profile.keyFingerprint().begin(), profile.keyFingerprint().end());
  UUID server = *UUID::parse(test::kServer), other = *UUID::parse("5f1b0c8e-0000-4e6f-8b9a-0c1d2e3f4a5b");
  UUID subscription = *UUID::parse("5f1b0c8e-2a3d-4e6f-8b9a-0c1d2e3f4a5b");
  AccountSession s;
  s.token = "token";
  s.userID = 42;
  s.label = "user@example.net";
  s.subscriptionID = subscription;
  s.cachedAccount = SiteAccount{42, "user@example.net", 150};
  s.cachedServers = {PaidServer{server, test::kName, kNeravelConnect, "DE", std::nullopt},
                     PaidServer{other, "Other", kNeravelConnect, std::nullopt, true}};
  // The fingerprint is rejected for the other server alone, so the first check also shows that a
  // rejection counts per server.
  s.rejectedKeys = std::map<UUID, std::vector<uint8_t>>{{other, fingerprint}};

  AutomaticBinding binding{server, test::kName, fingerprint, 1, true};
  std::string scope = s.scope(server, subscription);
  vault.store(s);
  EXPECT_TRUE(binding.authorized(host.accountSession(), scope));
  EXPECT_TRUE(binding.matches(profile, scope));

  s.rejectedKeys->emplace(server, fingerprint);
  vault.store(s);
  EXPECT_FALSE(binding.authorized(host.accountSession(), scope)) << "the key of this server was rejected";

  // Clearing the rejections first leaves the fixed server as the one difference that can cause
  // this refusal.
  s.rejectedKeys.reset();
  s.serverID = server;
  vault.store(s);
  EXPECT_FALSE(binding.authorized(host.accountSession(), scope)) << "a fixed server";
}

}  // namespace
}  // namespace nv::app
