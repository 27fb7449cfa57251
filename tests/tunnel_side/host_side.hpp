// The controller's tunnel side end to end: neravel-tunnel in its namespace rig with the exit
// servers, the controller in this process on the system's clocks with its headless driver, the
// real file secret store in a home of the test's own, the fake portal over TLS on loopback, and
// a race whose probe passes the servers the test names.
#pragma once

#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include "clients/linux/App/controller/automatic_testing.hpp"
#include "clients/linux/App/headless/driver.hpp"
#include "clients/linux/App/vpnsettings/vpn_settings.hpp"
#include "clients/linux/Platform/activation/host_activator.hpp"
#include "clients/linux/Platform/opener/url_opener.hpp"
#include "clients/linux/Platform/tunnel/host_client.hpp"
#include "tests/portal/fake_portal.hpp"
#include "tests/portal/profile_documents.hpp"
#include "tests/road/road_testing.hpp"
#include "tests/tunnel_host/host_rig.hpp"

namespace nv::tside {

using namespace std::chrono_literals;
using app::AccountSession;
using app::PaidServer;
using app::SavedProfile;
using app::UUID;
using app::VPNController;
using app::VPNPhase;
using app::tasks::testing::runFor;
using app::tasks::testing::runUntil;
using Json = nlohmann::json;
namespace host = nv::testing::host;

inline constexpr int64_t kUser = 42;
inline const std::string kSub = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
inline const UUID kSubscription = *UUID::parse(kSub);
inline const UUID kServerA = *UUID::parse(host::kServerA);
inline const UUID kServerB = *UUID::parse(host::kServerB);
inline const UUID kServerC = *UUID::parse("1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f");

inline app::Bytes bytes(const std::string& s) { return app::Bytes(s.begin(), s.end()); }

class HostSide : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    // Profiles from the portal carry the IPv4 address alone, as the exits then assign.
    rig = std::make_unique<host::HostRig>(host::RigOptions{.ipv6Profile = false});
    ASSERT_EQ(rig->error(), "");
    ASSERT_TRUE(rig->startHost()) << rig->error();
    app::MacVPNSettings::useOpener(std::make_shared<platform::FakeURLOpener>());

    secrets = std::make_shared<platform::FileSecretStore>(platform::FileSecretStore::forHome(home.path.string()));
    store = std::make_shared<app::ProfileStore>(secrets, "group.test");
    vault = std::make_shared<app::DeviceAccountVault>(store);
    platform::HostTunnelManagers::Options o;
    o.socket = rig->socket();
    o.secretsRoot = secrets->root();
    o.secretsGroup = "group.test";
    platform::HostActivator::Options a;
    a.socket = rig->socket();
    a.offered = {"app.neravel.vpn.PacketTunnel", NV_HOST_VERSION, NV_HOST_BUILD};
    a.installed = {NV_TUNNEL_HOST};
    a.poll = 100ms;
    auto activator = std::make_shared<platform::HostActivator>(a);

    VPNController::Dependencies d;
    d.api = portal.client();
    d.vault = vault;
    d.store = store;
    d.managers = std::make_shared<platform::HostTunnelManagers>(o);
    d.submit = [activator](std::shared_ptr<platform::ActivationRequest> r) { activator->submit(std::move(r)); };
    d.makeSelection = [this] { return app::testing::scriptedRace(script); };
    d.journal = [this](std::string event, journal::Fields fields) { journal.push_back({std::move(event), std::move(fields)}); };
    c = VPNController::make(std::move(d));
    driver = std::make_unique<app::headless::HeadlessDriver>(c, [this](const std::string& text) {
      lines.push_back(Json::parse(text));
    });
  }

  void TearDown() override {
    if (c && c->manager && c->manager->connection) {
      try {
        c->manager->connection->stopTunnel();
      } catch (...) {
      }
    }
    if (script) script->clock->advance(1h);
    runFor(50ms);
    driver.reset();
    c.reset();
    rig.reset();
  }

  // The portal's user, signed in on the controller with a session stored as the host reads it.
  AccountSession signIn(std::optional<UUID> fixed, std::vector<PaidServer> catalogue, int64_t balance = 500) {
    portal.addUser({kUser, "user@example.com", std::nullopt, balance, kSub});
    AccountSession s;
    s.token = portal.tokenFor(kUser);
    s.userID = kUser;
    s.label = "user@example.com";
    s.subscriptionID = kSubscription;
    s.serverID = fixed;
    s.audience = c->api->audience();
    s.cachedAccount = app::SiteAccount{kUser, "user@example.com", balance};
    s.cachedServers = catalogue;
    vault->store(s);
    c->session = s;
    c->account = *s.cachedAccount;
    c->servers = catalogue;
    c->catalogTicket = 0;
    return s;
  }
  static std::string scope(const UUID& server) { return std::to_string(kUser) + "/" + kSub + "/" + server.lower(); }

  // A profile document of exit A or B's servers with a key of its own.
  std::string document(char exit, const std::string& transport, int key) {
    const auto& h3 = rig->exit("h3", exit);
    const auto& h2 = rig->exit("h2", exit);
    return testing::profileDocument({h3.origin(), h3.dialAddress(), h3.caPEM() + h2.caPEM(), transport,
                                     testing::profileToken(key)});
  }
  static SavedProfile prepared(const std::string& doc) {
    auto draft = app::ProfileStore::inspect(std::span(reinterpret_cast<const uint8_t*>(doc.data()), doc.size()));
    return app::ProfileStore::prepare(draft, draft.defaultDNS, std::nullopt, "");
  }

  // The published values of one property, in the order the driver wrote them.
  std::vector<Json> published(const std::string& property) const {
    std::vector<Json> out;
    for (const auto& l : lines)
      if (l.value("published", "") == property) out.push_back(l["value"]);
    return out;
  }
  bool wasPublished(const std::string& property, const Json& value) const {
    auto all = published(property);
    return std::find(all.begin(), all.end(), value) != all.end();
  }

  bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) { return runUntil(done, limit); }

  // One command through the headless driver; its result line once it came (null after 60 s).
  Json command(const std::string& name, Json arguments = Json::object()) {
    const int id = ++commands;
    driver->handleLine(Json{{"command", name}, {"id", id}, {"arguments", arguments}}.dump());
    Json answer;
    runUntil(
        [&] {
          for (const auto& l : lines)
            if (l.contains("outcome") && l.value("id", Json()) == id) {
              answer = l;
              return true;
            }
          return false;
        },
        60s);
    return answer;
  }
  // Signs in through the driver with the code the portal sent.
  void signInByCode() {
    auto challenge = command("requestCode", {{"identity", "user@example.com"}, {"telegram", false}});
    ASSERT_EQ(challenge["outcome"], "value") << challenge.dump();
    auto code = portal.lastCode("user@example.com");
    ASSERT_TRUE(code);
    auto signedIn = command("signIn", {{"challenge", challenge["value"]}, {"code", *code}});
    ASSERT_EQ(signedIn["outcome"], "value") << signedIn.dump();
  }
  // The tunnel host's TUN devices in the os namespace.
  std::string tunDevices() {
    auto r = rig->run(rig->os(), {"ip", "-o", "link", "show"}, 10s);
    std::string out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
      if (line.find("nvtun") != std::string::npos) out += line + "\n";
    return out;
  }
  // Drops UDP to exit A (its HTTP/3 port), or lets it through again.
  bool dropUDPToA(bool drop) {
    auto port = rig->exit("h3", 'A').dialAddress().substr(std::string(host::kExitA).size() + 1);
    const std::string nft = "ip netns exec " + rig->isp() + " nft ";
    if (!drop) return rig->shell(nft + "delete table inet nvcut");
    return rig->shell(nft + "'add table inet nvcut; add chain inet nvcut in { type filter hook input priority 0; }; "
                            "add rule inet nvcut in udp dport " + port + " drop'");
  }
  std::string state() const {
    std::string events;
    for (const auto& r : journal) {
      events += r.event;
      for (const auto& [k, v] : r.fields) events += " " + k + "=" + v;
      events += "\n";
    }
    return std::string("phase ") + std::string(rawValue(c->phase())) + ", failure " + c->failure().value_or("none") +
           "\n" + events + rig->host().output();
  }

  testing::TempDir home{"nv-road"};
  testing::CertificateFiles pki =
      testing::CertificateFiles::make((home.path / "pki").string(), {"portal.test", "127.0.0.1"});
  testing::FakePortal portal{pki};
  std::unique_ptr<host::HostRig> rig;
  std::shared_ptr<platform::FileSecretStore> secrets;
  std::shared_ptr<app::ProfileStore> store;
  std::shared_ptr<app::DeviceAccountVault> vault;
  std::shared_ptr<app::testing::RaceScript> script = std::make_shared<app::testing::RaceScript>();
  std::shared_ptr<VPNController> c;
  std::unique_ptr<app::headless::HeadlessDriver> driver;
  std::vector<Json> lines;
  std::vector<road::Recorded> journal;
  int commands = 0;
};

}  // namespace nv::tside
