// The controller's road against the fake portal and subscription server on loopback over real
// TLS, with a test CA of its own.
#pragma once

#include <string>

#include "tests/portal/fake_portal.hpp"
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

  TempHome pkiHome;
  testing::TestPKI pki = testing::TestPKI::make(pkiHome.path + "/pki", {"portal.test", "127.0.0.1"});
  FakePortal portal{pki};
};

}  // namespace nv::road
