// The process's own puller and every default-made store work with the built-in settings alone:
// a home directory, a tunnel configuration of this device user and a host answering on its socket.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>

#include "clients/linux/Platform/settings/settings.hpp"

#include "clients/linux/App/journal/direct_journal_client.hpp"
#include "clients/linux/Platform/secrets/secrets_testing.hpp"
#include "clients/linux/Platform/tunnel/host_server.hpp"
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

  // A host holding one configuration of this device user that answers the journal pull.
  struct Host : nv::platform::HostServer::Handler {
    std::string keyID;
    std::atomic<int> pulls{0};
    void request(const std::shared_ptr<nv::platform::HostChannel>& ch, const nv::platform::wire::Json& r) override {
      using Json = nv::platform::wire::Json;
      std::string op = r.value("op", "");
      if (op == "list") {
        Json config = {{"id", "c1"},
                       {"providerBundleIdentifier", "app.neravel.vpn.PacketTunnel"},
                       {"providerConfiguration", {{"neravel.key-id.v1", {{"base64", keyID}}}}},
                       {"localizedDescription", "Neravel VPN"},
                       {"enabled", true},
                       {"status", 1}};
        ch->send({{"ok", true}, {"configurations", Json::array({config})}});
      } else if (op == "message") {
        auto data = nv::base64::decode(r.value("data", ""));
        std::string text(data ? std::string(data->begin(), data->end()) : "");
        if (text.rfind(nv::journal::DirectJournal::prefix, 0) != 0) return void(ch->send({{"ok", true}}));
        ++pulls;
        ch->send({{"ok", true}, {"reply", nv::base64::encode(nv::platform::Bytes{'[', ']'})}});
      } else {
        ch->send({{"ok", false}, {"error", "unexpected"}, {"reason", "refused"}});
      }
    }
  } handler;
  handler.keyID = nv::base64::encode(nv::net::sha256(key));
  fs::path socket = tmp.path / "run" / "tunnel.sock";
  nv::platform::HostServer host(socket, handler, 0600, 0700, {});
  nv::settings::testhooks::use(nv::settings::Settings::parse("NeravelTunnelSocket = " + socket.string()));

  EXPECT_TRUE(nv::journal::DirectJournalClient::shared().sync());
  EXPECT_EQ(handler.pulls.load(), 1);
}

}  // namespace
