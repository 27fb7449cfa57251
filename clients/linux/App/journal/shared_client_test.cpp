// The process's own puller and every default-made store work with the built-in settings alone:
// a home directory, a tunnel configuration of this device user and a host answering on its socket.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>

#include "clients/linux/App/journal/direct_journal_client.hpp"
#include "clients/linux/Platform/secrets/secrets_testing.hpp"
#include "clients/linux/Platform/tunnel/unix_provider.hpp"
#include "clients/linux/Shared/profiles/direct_tunnel_profile.hpp"
#include "core/base/base64.hpp"
#include "core/net/crypto.hpp"

namespace {

namespace fs = std::filesystem;
using nv::platform::testing::TempDir;

TEST(DefaultStores, SharedPullerWorksOutOfTheBox) {
  TempDir tmp;
  fs::path home = tmp.path / "home";
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  for (auto name : {"NERAVEL_CONFIG", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"}) ::unsetenv(name);

  // The device key that a default-made store makes lands in the user's store below home.
  auto key = nv::app::DirectTunnelProfile::deviceKey(*std::make_shared<nv::app::ProfileStore>());
  EXPECT_TRUE(fs::is_directory(home / ".local/share/neravel/secrets"));

  fs::path socket = tmp.path / "run" / "tunnel.sock";
  std::atomic<int> pulls{0};
  nv::platform::ProviderMessageServer host(socket, [&](const nv::platform::Bytes& m, auto reply) {
    std::string text(m.begin(), m.end());
    if (text.rfind(nv::journal::DirectJournal::prefix, 0) != 0) return false;
    ++pulls;
    std::string empty = "[]";
    reply(nv::platform::Bytes(empty.begin(), empty.end()));
    return true;
  });
  fs::create_directories(home / ".config/neravel");
  std::ofstream(home / ".config/neravel/tunnels.json")
      << R"([{"providerBundleIdentifier":"app.neravel.vpn.PacketTunnel","providerConfiguration":{"neravel.key-id.v1":{"base64":")"
      << nv::base64::encode(nv::net::sha256(key)) << R"("}},"socket":")" << socket.string() << "\"}]";

  EXPECT_TRUE(nv::journal::DirectJournalClient::shared().sync());
  EXPECT_EQ(pulls.load(), 1);
}

}  // namespace
