// Test aids of the account sheets: the real controller over the fake portal (real TLS on
// loopback), a secret store whose writes fail on demand, and the real link opener running a
// script whose exit status says whether the page opened.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "clients/linux/App/controller/controller_testing.hpp"
#include "clients/linux/App/ui/dashboard/dashboard_view.hpp"
#include "clients/linux/Platform/opener/url_opener.hpp"
#include "clients/linux/Platform/secrets/secret_store.hpp"
#include "tests/portal/fake_portal.hpp"
#include "tests/portal/profile_documents.hpp"

namespace nv::ui::testing {

namespace fs = std::filesystem;

inline std::string readText(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The store the vault writes through; every write fails while failWrites is set.
class FailingSecretStore final : public platform::SecretStore {
 public:
  explicit FailingSecretStore(std::shared_ptr<platform::SecretStore> inner) : inner_(std::move(inner)) {}
  platform::SecretRead read(const platform::SecretQuery& q) override { return inner_->read(q); }
  platform::SecretStatus add(const platform::SecretQuery& q, const platform::Bytes& d) override {
    return failWrites ? platform::SecretStatus::failure : inner_->add(q, d);
  }
  platform::SecretStatus update(const platform::SecretQuery& q, const platform::Bytes& d) override {
    return failWrites ? platform::SecretStatus::failure : inner_->update(q, d);
  }
  platform::SecretStatus remove(const platform::SecretQuery& q) override {
    return failWrites ? platform::SecretStatus::failure : inner_->remove(q);
  }
  std::atomic<bool> failWrites{false};

 private:
  std::shared_ptr<platform::SecretStore> inner_;
};

// The portal's users: an address with 1500 ₽ and a subscription, a Telegram user with nothing
// left, an address in debt, and a Telegram user whose account has an address.
inline constexpr int64_t kRich = 11, kTelegram = 12, kDebtor = 13, kTelegramWithMail = 14;
inline constexpr const char* kSubscription = "7c0e5b1a-3d2f-4a6b-8c9d-000000000100";


// A controller and a dashboard in a directory of their own, with the real link opener.
class AccountRig {
 public:
  AccountRig(nv::testing::FakePortal& portal, const nv::testing::CertificateFiles& pki, const fs::path& dir)
      : portal(portal), dir(dir) {
    fs::create_directories(dir / "secrets");
    fs::permissions(dir / "secrets", fs::perms::owner_all);
    secrets = std::make_shared<FailingSecretStore>(std::make_shared<platform::FileSecretStore>((dir / "secrets").string()));
    harness = std::make_unique<app::testing::Harness>(secrets);
    harness->api = std::make_shared<app::AccountAPI>(portal.origin(), portal.subscriptions());
    harness->api->http().trustPEM = pki.caPEM;
    harness->api->http().connectTo = "127.0.0.1:" + std::to_string(portal.port());
    controller = harness->make();

    // The opener's exit status is the first line of `answer`: 0 opens, anything else refuses.
    script = dir / "open.sh";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (dir / "opened.txt").string()
                          << "'\nexit $(head -n1 '" << (dir / "answer").string() << "')\n";
    fs::permissions(script, fs::perms::owner_all);
    accept(true);
    platform::XdgURLOpener::Options o = platform::XdgURLOpener::defaults();
    o.openCommand = script.string();
    opener = std::make_shared<platform::XdgURLOpener>(o);
    view = std::make_unique<DashboardView>(controller, DashboardView::Options{opener, harness->clock});
  }
  ~AccountRig() {
    view.reset();
    controller.reset();
    harness.reset();
  }

  void accept(bool yes) { std::ofstream(dir / "answer") << (yes ? "0" : "3") << "\n"; }
  // The links handed to the opener, one a line.
  std::vector<std::string> opened() const {
    std::vector<std::string> out;
    std::istringstream in(readText(dir / "opened.txt"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // A session of the portal's user, as a sign-in leaves it; the account is not read yet.
  void signInAs(int64_t user, std::string label, bool withSubscription = true) {
    auto s = app::testing::signedIn(user);
    s.token = portal.tokenFor(user);
    s.label = std::move(label);
    if (withSubscription) s.subscriptionID = app::UUID::parse(kSubscription);
    controller->session = s;
    controller->account = std::nullopt;
  }

  nv::testing::FakePortal& portal;
  fs::path dir;
  std::shared_ptr<FailingSecretStore> secrets;
  std::unique_ptr<app::testing::Harness> harness;
  std::shared_ptr<app::VPNController> controller;
  fs::path script;
  std::shared_ptr<platform::XdgURLOpener> opener;
  std::unique_ptr<DashboardView> view;
};

// The portal's users, as every test starts from.
inline void addUsers(nv::testing::FakePortal& portal) {
  portal.addUser({kRich, "anna@example.com", std::nullopt, 1500, kSubscription});
  portal.addUser({kTelegram, std::nullopt, 123, 0, std::nullopt});
  portal.addUser({kDebtor, "debtor@example.com", std::nullopt, -20, std::nullopt});
  portal.addUser({kTelegramWithMail, "tg@example.com", 456, 300, std::nullopt});
}

// The subscription's catalogue: names with a flag the application ships, and one without.
inline const char* const kCatalogueNames[] = {"🇩🇪 Франкфурт", "Резервный", "🇳🇱 Амстердам"};
inline void setCatalogue(nv::testing::FakePortal& portal, const nv::testing::CertificateFiles& pki) {
  std::vector<nv::testing::PortalServer> servers;
  for (int n = 1; n <= 3; ++n) {
    nv::testing::ExitEndpoint exit{"https://exit.test:443", "203.0.113." + std::to_string(n) + ":443", pki.caPEM, "h2",
                                   nv::testing::profileToken(n)};
    servers.push_back({app::testing::uuid(n).lower(), kCatalogueNames[n - 1], "Neravel-Connect", std::nullopt, n == 1,
                       nv::testing::profileDocument(exit)});
  }
  portal.setCatalogue(kSubscription, std::move(servers));
}

// The amounts the portal was asked for, in order.
inline std::vector<int64_t> paymentAmounts(const nv::testing::FakePortal& portal) {
  std::vector<int64_t> out;
  for (const auto& r : portal.requests("POST", "/auth/payments/link")) {
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    out.push_back(j.is_object() && j.contains("amount") && j["amount"].is_number_integer() ? j["amount"].get<int64_t>() : -1);
  }
  return out;
}

}  // namespace nv::ui::testing
