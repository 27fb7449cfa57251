// The controller's road against the fake portal and subscription server on loopback over real
// TLS, with a test CA of its own.
#pragma once

#include <string>

#include <cstdio>

#include "tests/portal/fake_portal.hpp"
#include "tests/portal/profile_documents.hpp"
#include "tests/road/road_testing.hpp"

namespace nv::road {

using testing::FakePortal;
using testing::PortalReply;

inline constexpr int64_t kUser = 42;
inline const app::UUID kSubscription = *app::UUID::parse("3f2504e0-4f89-11d3-9a0c-0305e82c3301");
inline const std::string kSub = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";

class PortalRoad : public Road {
 public:
  PortalRoad() { api = portal.client(); }

  // The portal's user kUser with this balance and subscription, signed in on the controller:
  // the session is published and stored; the vault's counts start afresh.
  app::AccountSession signIn(VPNController& c, int64_t balance = 500, std::optional<std::string> subscription = kSub,
                             bool withSubscription = true) {
    portal.addUser({kUser, "user@example.com", std::nullopt, balance, subscription});
    app::AccountSession s;
    s.token = portal.tokenFor(kUser);
    s.userID = kUser;
    s.label = "user@example.com";
    if (withSubscription && subscription) s.subscriptionID = *app::UUID::parse(*subscription);
    s.audience = api->audience();
    vault->store(s);
    c.session = s;
    vault->reset();
    return s;
  }

  // {"main_user_id", "email", "balance"} as the portal writes it.
  static std::string accountJSON(int64_t user, int64_t balance) {
    return R"({"main_user_id":)" + std::to_string(user) + R"(,"email":"user@example.com","balance":)" +
           std::to_string(balance) + "}";
  }

  size_t logouts() const { return portal.requests("POST", "/auth/logout").size(); }

  testing::TempDir pkiHome{"nv-road"};
  testing::CertificateFiles pki =
      testing::CertificateFiles::make((pkiHome.path / "pki").string(), {"portal.test", "127.0.0.1"});
  FakePortal portal{pki};
};

// Servers 1, 2, ... of the subscription kSub, each with a profile document of a key of its own.
class Catalogue {
 public:
  explicit Catalogue(PortalRoad& road) : road_(road) {}

  static app::UUID id(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "aaaaaaaa-0000-4000-8000-%012d", n);
    return *app::UUID::parse(text);
  }
  static std::string name(int n) { return "Server " + std::to_string(n); }
  // The document of server n's current key (key n unless rekeyed).
  std::string document(int n, testing::ProfileForm form = testing::ProfileForm::bundle) const {
    auto it = keys_.find(n);
    int key = it == keys_.end() ? n : it->second;
    // A public dial address, as automatic selection requires; nothing here dials it.
    return testing::profileDocument({"https://exit.test:8443", "203.0.113." + std::to_string(100 + key % 100) + ":8443",
                                     road_.pki.caPEM, "h2", testing::profileToken(key)},
                                    form);
  }
  // Server n hands out key `key` from now on.
  void rekey(int n, int key) {
    keys_[n] = key;
    publish();
  }
  // The profile server n would be stored with.
  app::SavedProfile profile(int n) const {
    auto doc = document(n);
    auto draft = app::ProfileStore::inspect(std::span(reinterpret_cast<const uint8_t*>(doc.data()), doc.size()));
    return app::ProfileStore::prepare(draft, draft.defaultDNS, std::nullopt, "");
  }
  app::PaidServer paid(int n) const {
    auto it = ineligible_.find(n);
    return {id(n), name(n), app::kNeravelConnect, std::nullopt,
            it == ineligible_.end() ? std::nullopt : std::optional<bool>(false)};
  }
  std::string path(int n) const { return FakePortal::profilePath(kSub, id(n).lower()); }
  std::string scope(int n) const { return std::to_string(kUser) + "/" + kSub + "/" + id(n).lower(); }

  // Servers 1..n in the portal's catalogue; the ones listed are not for automatic use.
  void offer(int n, std::set<int> ineligible = {}) {
    count_ = n;
    ineligible_ = std::move(ineligible);
    publish();
  }
  std::vector<app::PaidServer> servers() const {
    std::vector<app::PaidServer> out;
    for (int i = 1; i <= count_; ++i) out.push_back(paid(i));
    return out;
  }
  // The same list published on the controller, as if a catalogue had been applied.
  void apply(VPNController& c, int64_t ticket = 1) const {
    c.servers = servers();
    c.catalogTicket = ticket;
  }

 private:
  void publish() {
    std::vector<testing::PortalServer> list;
    for (int i = 1; i <= count_; ++i) {
      auto p = paid(i);
      list.push_back({id(i).lower(), p.name, p.protocol, std::nullopt, p.autoEligible, document(i)});
    }
    road_.portal.setCatalogue(kSub, std::move(list));
  }
  PortalRoad& road_;
  int count_ = 0;
  std::set<int> ineligible_;
  std::map<int, int> keys_;
};

}  // namespace nv::road
