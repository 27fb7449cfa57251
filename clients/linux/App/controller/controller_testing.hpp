// A controller for tests: fake tunnel configurations, manual clocks, a recorded journal, a
// selection that races nothing, and a vault over the given secret store.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "clients/linux/App/controller/vpn_controller.hpp"
#include "clients/linux/App/tasks/testing/testing.hpp"
#include "clients/linux/Platform/secrets/secret_store.hpp"
#include "clients/linux/Platform/tunnel/fake_tunnel.hpp"

namespace nv::app::testing {

using namespace std::chrono_literals;

inline UUID uuid(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "7c0e5b1a-3d2f-4a6b-8c9d-%012d", n);
  return *UUID::parse(buf);
}

inline Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A launch request the profile validation accepts; n tells its key and dial address apart.
inline SavedProfile profileNumbered(int n) {
  std::string text = R"({"profile":{"interface":"nv0","mtu":1280,"origin":"https://exit.test","transport":"h3",)"
                     R"("token":"token-)" +
                     std::to_string(n) + R"(","addresses":["10.8.0.2"]},"trust_pem":"PEM","dial_address":"203.0.113.)" +
                     std::to_string(n) + R"(:443","dns":["1.1.1.1"]})";
  return SavedProfile(bytes(text));
}

inline PaidServer server(int n, std::string name = "") {
  return PaidServer{uuid(n), name.empty() ? "Server " + std::to_string(n) : name, kNeravelConnect, std::nullopt,
                    std::nullopt};
}

struct Recorded {
  std::string event;
  journal::Fields fields;
  bool operator==(const Recorded&) const = default;
};

class Harness {
 public:
  explicit Harness(std::shared_ptr<platform::SecretStore> secrets = std::make_shared<platform::MemorySecretStore>(),
                   std::string site = "https://portal.test")
      : secrets(std::move(secrets)),
        store(std::make_shared<ProfileStore>(this->secrets, "group.test")),
        vault(std::make_shared<DeviceAccountVault>(store)),
        managers(std::make_shared<platform::FakeTunnelManagers>()),
        clock(std::make_shared<tasks::ManualClock>()),
        uptimeClock(std::make_shared<tasks::ManualClock>()),
        api(std::make_shared<AccountAPI>(site, site + "/subscriptions")) {}

  std::shared_ptr<VPNController> make() {
    VPNController::Dependencies d;
    d.api = api;
    d.vault = vault;
    d.store = store;
    d.managers = managers;
    d.makeSelection = [] { return AutomaticSelection::make(7, nullptr); };
    d.submit = [this](std::shared_ptr<platform::ActivationRequest> r) { submitted.push_back(std::move(r)); };
    d.clocks.wall = [this] { return wall; };
    d.clocks.uptime = uptimeClock;
    d.clocks.continuous = clock;
    d.clocks.heartbeat = clock;
    d.journal = [this](std::string event, journal::Fields fields) { journal.push_back({std::move(event), std::move(fields)}); };
    return VPNController::make(std::move(d));
  }

  // A saved configuration of this user with a fake connection in `status`, held by the
  // controller; later status changes of the fake are notified.
  platform::FakeTunnelConnection& hold(VPNController& c, platform::VPNStatus status = platform::VPNStatus::disconnected) {
    platform::TunnelProviderManager m;
    m.providerBundleIdentifier = "app.neravel.vpn.PacketTunnel";
    managers->save(m);
    auto& fake = static_cast<platform::FakeTunnelConnection&>(*m.connection);
    auto notify = std::exchange(fake.onStatus, nullptr);
    fake.setStatus(status);
    fake.onStatus = std::move(notify);
    c.manager = m;
    return fake;
  }

  // Sets the uptime clock to this many seconds.
  void uptime(double seconds) {
    uptimeClock->set(tasks::Clock::Instant(std::chrono::duration_cast<tasks::Clock::Duration>(std::chrono::duration<double>(seconds))));
  }

  std::shared_ptr<platform::SecretStore> secrets;
  std::shared_ptr<ProfileStore> store;
  std::shared_ptr<DeviceAccountVault> vault;
  std::shared_ptr<platform::FakeTunnelManagers> managers;
  std::shared_ptr<tasks::ManualClock> clock;        // heartbeat and continuous time
  std::shared_ptr<tasks::ManualClock> uptimeClock;  // the system uptime
  std::shared_ptr<AccountAPI> api;
  SystemTime wall = std::chrono::system_clock::now();
  std::vector<Recorded> journal;
  std::vector<std::shared_ptr<platform::ActivationRequest>> submitted;
};

inline AccountSession signedIn(int64_t user = 42) {
  AccountSession s;
  s.token = "token";
  s.userID = user;
  s.label = "user@example.com";
  return s;
}

}  // namespace nv::app::testing
