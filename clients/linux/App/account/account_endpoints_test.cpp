/*
 * Drives the account client against a scripted HTTPS portal on this machine and checks both what
 * each operation returns and what it put on the wire. A test scripts replies for a method and
 * path, runs one coroutine to its end, then reads the portal's request log. Thrown errors come
 * back as values, which issue() sorts into an AccountIssue case and decodeError() into a reply of
 * the wrong shape. Certificates are made once for the suite, while portal and client are new for
 * each test, so request counts and holds after a refusal start from nothing.
 */
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "clients/linux/App/account/account_api.hpp"
#include "clients/linux/App/account/vault.hpp"
#include "core/cmd/neravel/neravel.h"
#include "tests/portal/fake_portal.hpp"
#include "tests/support/temp_dir.hpp"

namespace nv::app {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using C = AccountIssue::Case;
using testing::json;
using testing::PortalReply;

// The subscription id is written in capitals here and in lower case inside kCat. The catalogue
// tests find their scripted reply only if the client puts the id into the path in lower case.
const UUID kSub = *UUID::parse("3F2504E0-4F89-11D3-9A0C-0305E82C3301");
const UUID kSrv = *UUID::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
const std::string kCat = "/subscriptions/neravel-connect/subscriptions/3f2504e0-4f89-11d3-9a0c-0305e82c3301/servers";

class Endpoints : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Static, so that the directory object outlives this function and lasts as long as pki_, whose
    // files are made in it.
    static testing::TempDir dir("nv-endpoints");
    pki_ = new testing::CertificateFiles(
        testing::CertificateFiles::make(dir.path.string(), {"portal.test", "127.0.0.1"}));
  }
  static void TearDownTestSuite() {
    delete pki_;
  }
  void SetUp() override {
    portal = std::make_unique<testing::FakePortal>(*pki_);
    // One portal plays both roles: the first origin is the account service, the second the
    // subscription server. Without the second, servers() fails with the configuration case, as
    // CatalogueFiltering shows.
    api = std::make_unique<AccountAPI>(portal->origin(), portal->origin());
    api->http().trustPEM = pki_->caPEM;
    // Connections are dialled to the portal's loopback port whatever host the origin names; the
    // certificate is made for both portal.test and 127.0.0.1.
    api->http().connectTo = "127.0.0.1:" + std::to_string(portal->port());
  }
  // Runs an operation and returns what it threw, if anything.
  template <class T>
  std::exception_ptr run(asio::awaitable<T> op, T* out = nullptr) {
    asio::io_context io;
    auto f = asio::co_spawn(io, std::move(op), asio::use_future);
    // The coroutine makes progress only inside run(), which returns when no work is left. Waiting
    // on the future before this call would block this thread for good, since nothing else drives
    // the context.
    io.run();
    try {
      // A void operation has no value to assign, so the branches that use out must not be compiled
      // for it.
      if constexpr (std::is_void_v<T>) f.get();
      else if (out) *out = f.get();
      else f.get();
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }
  std::exception_ptr runVoid(asio::awaitable<void> op) {
    asio::io_context io;
    auto f = asio::co_spawn(io, std::move(op), asio::use_future);
    io.run();
    try {
      f.get();
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }
  // Gives nothing both when there was no error and when the error has another type, so comparing
  // the result with an expected case fails in either situation.
  static std::optional<C> issue(std::exception_ptr e) {
    try {
      if (e) std::rethrow_exception(e);
    } catch (const AccountIssue& i) {
      return i.kind();
    } catch (...) {
    }
    return std::nullopt;
  }
  // True just for a DecodeError; success and an AccountIssue both give false.
  static bool decodeError(std::exception_ptr e) {
    try {
      if (e) std::rethrow_exception(e);
    } catch (const DecodeError&) {
      return true;
    } catch (...) {
    }
    return false;
  }
  ContextPtr bg = Context::background();
  static testing::CertificateFiles* pki_;
  std::unique_ptr<testing::FakePortal> portal;
  std::unique_ptr<AccountAPI> api;
};
testing::CertificateFiles* Endpoints::pki_;

TEST_F(Endpoints, CodeSignInByEmailFallsBackToRegistration) {
  // The 404 from the login path is what makes challenge() ask again on the register path. That
  // gives two requests for one call, and the exchange adds the third entry of the log.
  portal->script("POST", "/auth/email/login/request-code", {json(404, R"({"error":"unknown"})")});
  portal->script("POST", "/auth/email/register/request-code", {json(200, "{}")});
  portal->script("POST", "/auth/email/register/confirm", {json(200, R"({"access_token":"tok-123"})")});
  AccountChallenge c;
  ASSERT_EQ(run(api->challenge(bg, "  User@Example.RU \n", false), &c), nullptr);
  EXPECT_EQ(c.identity, "user@example.ru");
  // The challenge carries this flag on to exchange(), which then confirms at the register path
  // rather than the login one.
  EXPECT_TRUE(c.registering);
  std::string token;
  ASSERT_EQ(run(api->exchange(bg, c, "12345678"), &token), nullptr);
  EXPECT_EQ(token, "tok-123");
  auto log = portal->requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].body, R"({"email":"user@example.ru"})");
  EXPECT_EQ(log[2].target, "/auth/email/register/confirm");
  EXPECT_EQ(log[2].body, R"({"email":"user@example.ru","one_time_code":"12345678","session_name":"Neravel VPN Linux"})");
  // The code is exchanged without credentials, because the token is what this reply brings.
  EXPECT_EQ(log[2].header("Authorization"), "");
}

TEST_F(Endpoints, IdentityAndCodeRulesSendNothing) {
  // An e-mail needs one at sign and a dot inside the domain, not at its end. A Telegram id must be
  // a positive whole number that fits the integer type: the row of twenty nines is beyond even 64
  // bits. A plus sign and leading zeros are accepted, so "+0042" and "0042" both mean 42.
  struct Case {
    const char* identity;
    bool telegram;
    bool ok;
  } cases[] = {{"a@b.c", false, true},       {"a@b.", false, false},    {"a@bc", false, false},
               {"a@b@c.d", false, false},    {"12345", false, false},   {"0", true, false},
               {"-5", true, false},          {"12a", true, false},      {"4 2", true, false},
               {"99999999999999999999", true, false}, {"+0042", true, true}, {"0042", true, true}};
  portal->script("POST", "/auth/email/login/request-code", {json(200, "{}")});
  portal->script("POST", "/auth/telegram/request-code", {json(200, "{}")});
  for (auto& c : cases) {
    auto e = run(api->challenge(bg, c.identity, c.telegram));
    EXPECT_EQ(e == nullptr, c.ok) << c.identity;
    if (!c.ok) {
      EXPECT_EQ(issue(e), C::identity) << c.identity;
    }
  }
  // 316 letters and the five characters of "@b.cd" make 321. The address is well formed otherwise,
  // so its length alone gets it refused.
  std::string long321 = std::string(316, 'a') + "@b.cd";
  EXPECT_EQ(issue(run(api->challenge(bg, long321, false))), C::identity);
  auto sent = portal->requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].body, R"({"telegram_id":42})");
  AccountChallenge tg{"+0042", true, false};
  // The first code has eight characters, but one is a space; the second has seven digits; the
  // third has eight digits that are not ASCII. Each breaks the rule of exactly eight ASCII digits
  // in its own way.
  for (const char* code : {" 1234567", "1234567", "١٢٣٤٥٦٧٨"}) EXPECT_EQ(issue(run(api->exchange(bg, tg, code))), C::code);
}

TEST_F(Endpoints, TokenRule) {
  AccountChallenge tg{"42", true, false};
  // Scripts one reply body and exchanges a well-formed code for it, so the outcome depends on the
  // token alone.
  auto with = [&](const std::string& body) {
    portal->script("POST", "/auth/telegram/exchange-code", {json(200, body)});
    return run(api->exchange(bg, tg, "00000000"));
  };
  // 16384 characters is the longest token accepted; the next line adds one more and is refused.
  EXPECT_EQ(with(R"({"access_token":")" + std::string(16384, 'x') + "\"}"), nullptr);
  EXPECT_EQ(issue(with(R"({"access_token":")" + std::string(16385, 'x') + "\"}")), C::invalidResponse);
  EXPECT_EQ(issue(with(R"({"access_token":""})")), C::invalidResponse);
  EXPECT_EQ(issue(with(R"({"access_token":"a b"})")), C::invalidResponse);
  // A number where text belongs is a decoding failure, while the empty, spaced and overlong tokens
  // above decode well and then break the token rule. Callers see two different error types.
  EXPECT_TRUE(decodeError(with(R"({"access_token":5})")));
}

TEST_F(Endpoints, AccountLogoutAndPayment) {
  portal->script("GET", "/auth/me", {json(200, R"({"main_user_id":9,"email":"x@y.z","balance":150})")});
  SiteAccount a;
  ASSERT_EQ(run(api->account(bg, "t"), &a), nullptr);
  EXPECT_EQ(a.balance, 150);
  // A success without a body must be enough for logout(), although the request itself still
  // carries an empty JSON object.
  PortalReply noContent;
  noContent.status = 204;
  portal->script("POST", "/auth/logout", {noContent});
  EXPECT_EQ(runVoid(api->logout(bg, "t")), nullptr);
  EXPECT_EQ(portal->requests().back().body, "{}");

  // Zero is refused like a negative amount, so 1, used in the loop below, is the smallest amount
  // that passes.
  EXPECT_EQ(issue(run(api->payment(bg, "t", 0))), C::amount);
  EXPECT_EQ(issue(run(api->payment(bg, "t", -100))), C::amount);
  // The payment page must be an https address with a host and with neither user details nor a
  // fragment. The scheme is compared without regard to case, and a query is allowed.
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {{"https://pay.test/p?id=1", true}, {"HTTPS://pay.test/p", true}, {"http://pay.test/p", false},
               {"https://u:p@pay.test/p", false}, {"https://pay.test/p#f", false}, {"https:///p", false}};
  for (auto& c : cases) {
    portal->script("POST", "/auth/payments/link", {json(200, std::string(R"({"payment_url":")") + c.url + "\"}")});
    std::string url;
    auto e = run(api->payment(bg, "t", 1), &url);
    EXPECT_EQ(e == nullptr, c.ok) << c.url;
    if (c.ok) {
      EXPECT_EQ(url, c.url);
    } else {
      EXPECT_EQ(issue(e), C::invalidResponse) << c.url;
    }
  }
  EXPECT_EQ(portal->requests().back().body, R"({"amount":1})");
  portal->script("POST", "/auth/payments/link", {json(200, R"({"payment_url":7})")});
  EXPECT_TRUE(decodeError(run(api->payment(bg, "t", 1))));
}

TEST_F(Endpoints, SubscriptionLinks) {
  // The id may stand in the path as /subscriptions/<id>.txt or in one subscriptionUrl query item.
  // Hex digits may be of either case, but ".TXT" and "subscriptionurl" are refused. An unrelated
  // query item such as x=1 does no harm, whereas a repeated subscriptionUrl, or one added to the
  // path form, is refused. So are the all-zero id and an id in braces.
  struct Case {
    std::string link;
    bool ok;
  } cases[] = {
      {"https://s.test/subscriptions/3f2504e0-4f89-11d3-9a0c-0305e82c3301.txt", true},
      {"HTTPS://s.test/subscriptions/3F2504E0-4F89-11D3-9A0C-0305E82C3301.txt", true},
      {"http://s.test/subscriptions/3f2504e0-4f89-11d3-9a0c-0305e82c3301.txt", false},
      {"https://s.test/subscriptions/3f2504e0-4f89-11d3-9a0c-0305e82c3301.txt?x=1", true},
      {"https://s.test/subscriptions/3f2504e0-4f89-11d3-9a0c-0305e82c3301.txt?subscriptionUrl=1", false},
      {"https://s.test/subscriptions/3f2504e0-4f89-11d3-9a0c-0305e82c3301.TXT", false},
      {"https://s.test/subscriptions/x/3f2504e0-4f89-11d3-9a0c-0305e82c3301.txt", false},
      {"https://s.test/go?subscriptionUrl=3f2504e0-4f89-11d3-9a0c-0305e82c3301", true},
      {"https://s.test/go?subscriptionUrl=3f2504e0-4f89-11d3-9a0c-0305e82c3301&subscriptionUrl=3f2504e0-4f89-11d3-9a0c-0305e82c3301", false},
      {"https://s.test/go?subscriptionurl=3f2504e0-4f89-11d3-9a0c-0305e82c3301", false},
      {"https://s.test/go?subscriptionUrl", false},
      {"https://s.test/subscriptions/00000000-0000-0000-0000-000000000000.txt", false},
      {"https://s.test/go?subscriptionUrl={3f2504e0-4f89-11d3-9a0c-0305e82c3301}", false},
      {"https://u@s.test/subscriptions/3f2504e0-4f89-11d3-9a0c-0305e82c3301.txt", false},
      {"https://s.test/subscriptions/3f2504e0-4f89-11d3-9a0c-0305e82c3301.txt#f", false},
  };
  for (auto& c : cases) {
    // Both outcomes are checked in one pass: a bad link that parses fails on the ok check here,
    // and a good link that throws fails on the one in the handler.
    try {
      EXPECT_EQ(AccountAPI::subscriptionID(c.link), kSub) << c.link;
      EXPECT_TRUE(c.ok) << c.link;
    } catch (const AccountIssue& e) {
      EXPECT_FALSE(c.ok) << c.link;
      EXPECT_EQ(e.kind(), C::invalidResponse);
    }
  }
  // This overload fetches the link with a token first. A 404 there becomes its own case instead of
  // the general http one.
  portal->script("GET", "/vpn/subscription-link", {json(404, "{}")});
  EXPECT_EQ(issue(run(api->subscriptionID(bg, "t"))), C::subscriptionLinkMissing);
}

TEST_F(Endpoints, CatalogueFiltering) {
  std::string id2 = "11111111-2222-4333-8444-555555555555";
  // The first two entries are one server, as ids are compared without regard to case, and they
  // differ in autoEligible. The last two are dropped for their protocol: the match is exact, so a
  // leading space is enough to miss it. The empty name of a dropped entry does not spoil the list.
  std::string body = std::string("[") +
                     R"({"id":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8","name":"Москва","protocol":"Neravel-Connect","autoEligible":true},)" +
                     R"({"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","name":"Москва","protocol":"Neravel-Connect"},)" +
                     R"({"id":")" + id2 + R"(","name":"","protocol":"other"},)" +
                     R"({"id":")" + id2 + R"(","name":"B","protocol":" Neravel-Connect"}])";
  portal->script("GET", kCat, {json(200, body)});
  std::vector<PaidServer> list;
  ASSERT_EQ(run(api->servers(bg, kSub), &list), nullptr);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, kSrv);
  EXPECT_EQ(list[0].autoEligible, false) << "copies that differ make it ineligible";
  // The catalogue request carries no token; the subscription id in the path is what identifies the
  // caller.
  EXPECT_EQ(portal->requests().back().header("Authorization"), "");

  // A blank protocol makes the whole reply invalid, unlike an unknown one, which costs just its
  // own entry.
  portal->script("GET", kCat, {json(200, R"([{"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","name":"x","protocol":"  "}])")});
  EXPECT_EQ(issue(run(api->servers(bg, kSub))), C::invalidResponse);
  // An empty catalogue is a valid answer, and it replaces the one server left in list by the first
  // call.
  portal->script("GET", kCat, {json(200, "[]")});
  ASSERT_EQ(run(api->servers(bg, kSub), &list), nullptr);
  EXPECT_TRUE(list.empty());

  AccountAPI bare(portal->origin(), std::nullopt);
  EXPECT_EQ(issue(run(bare.servers(bg, kSub))), C::configuration);
}

TEST_F(Endpoints, IssuerUnavailableIsRetriedOnceWhenSoon) {
  std::string path = "/subscriptions/neravel-connect/subscriptions/3f2504e0-4f89-11d3-9a0c-0305e82c3301/servers/"
                     "6ba7b810-9dad-11d1-80b4-00c04fd430c8/profile";
  // The replies are used in order: the first call is told to wait one second, and its repeat gets
  // the profile. The caller sees a single slow success.
  portal->script("POST", path,
                 {json(503, R"({"error":"issuer_unavailable"})", {{"Retry-After", "1"}}), json(200, R"({"p":1})")});
  std::string profile;
  auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(run(api->profile(bg, kSub, kSrv), &profile), nullptr);
  // The bound is a little under the one second asked for, to leave room for timer and clock
  // differences.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
  EXPECT_EQ(profile, R"({"p":1})");
  EXPECT_EQ(portal->requests().back().body, "");

  // Three seconds is too long to wait inside the call, so the refusal is handed to the caller at
  // once as an http case.
  portal->script("POST", path, {json(503, R"({"error":"issuer_unavailable"})", {{"Retry-After", "3"}})});
  AccountAPI fresh(portal->origin(), portal->origin());
  fresh.http() = api->http();
  EXPECT_EQ(issue(run(fresh.profile(bg, kSub, kSrv))), C::http);
  portal->script("POST", path, {json(503, R"({"error":"other"})"), json(200, "{}")});
  // A hold left by the refusal above would answer in place of the portal, so this case needs a
  // client of its own. Copying the HTTP settings keeps the test authority and the loopback
  // address.
  AccountAPI third(portal->origin(), portal->origin());
  third.http() = api->http();
  // The log belongs to the portal and counts the requests of all three clients, hence the
  // difference rather than a total.
  size_t before = portal->requests().size();
  EXPECT_EQ(issue(run(third.profile(bg, kSub, kSrv))), C::http);
  EXPECT_EQ(portal->requests().size(), before + 1) << "another code is not repeated";
}

}  // namespace
}  // namespace nv::app

namespace nv::app {
namespace {

// Each step uses what the one before returned: challenge, token, subscription id, server id,
// profile. A change in the form of one result therefore shows up at the next step.
TEST_F(Endpoints, FullFlowEndsInAProfileTheEngineAccepts) {
  portal->script("POST", "/auth/telegram/request-code", {json(200, "{}")});
  portal->script("POST", "/auth/telegram/exchange-code", {json(200, R"({"access_token":"tok"})")});
  // A Telegram account may have no e-mail, so null must decode without an error.
  portal->script("GET", "/auth/me", {json(200, R"({"main_user_id":7,"email":null,"balance":300})")});
  portal->script("POST", "/auth/payments/link", {json(200, R"({"payment_url":"https://pay.test/p?x=1"})")});
  portal->script("GET", "/vpn/subscription-link",
                 {json(200, R"({"subscription_url":"https://s.test/subscriptions/3f2504e0-4f89-11d3-9a0c-0305e82c3301.txt"})")});
  portal->script("GET", kCat,
                 {json(200, R"([{"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","name":"Москва","protocol":"Neravel-Connect"}])")});
  // The profile document the subscription server hands out: a bare client profile.
  std::string doc = R"({"interface":"nv0","mtu":1280,"origin":"https://exit.example.net",)"
                    R"("token":"3f2b8c1e-4d5a-4b6c-8d7e-9f0a1b2c3d4e","trust_file":"ca.pem","dial_address":"203.0.113.5:443",)"
                    R"("addresses":["10.8.0.2"]})";
  std::string path = "/subscriptions/neravel-connect/subscriptions/3f2504e0-4f89-11d3-9a0c-0305e82c3301/servers/"
                     "6ba7b810-9dad-11d1-80b4-00c04fd430c8/profile";
  portal->script("POST", path, {json(200, doc)});

  AccountChallenge c;
  ASSERT_EQ(run(api->challenge(bg, "42", true), &c), nullptr);
  std::string token;
  ASSERT_EQ(run(api->exchange(bg, c, "12345678"), &token), nullptr);
  SiteAccount account;
  ASSERT_EQ(run(api->account(bg, token), &account), nullptr);
  EXPECT_EQ(account.balance, 300);
  std::string pay;
  ASSERT_EQ(run(api->payment(bg, token, 500), &pay), nullptr);
  UUID sub;
  ASSERT_EQ(run(api->subscriptionID(bg, token), &sub), nullptr);
  EXPECT_EQ(sub, kSub);
  std::vector<PaidServer> servers;
  ASSERT_EQ(run(api->servers(bg, sub), &servers), nullptr);
  ASSERT_EQ(servers.size(), 1u);
  std::string profile;
  ASSERT_EQ(run(api->profile(bg, sub, servers[0].id), &profile), nullptr);

  // The authority certificate is passed as text next to the profile, which only names a file for
  // it. The result is a C string owned by the caller: it is copied into launch and then given back
  // through NVFree.
  char* prepared = NVPrepare(profile.c_str(), pki_->caPEM.c_str(), "", "");
  ASSERT_NE(prepared, nullptr);
  std::string launch = prepared;
  NVFree(prepared);
  // The engine reports a refused profile inside the returned text, under an "error" key, so a
  // non-null pointer alone does not prove success.
  EXPECT_EQ(launch.find("\"error\""), std::string::npos) << launch;
  EXPECT_NE(launch.find("\"dial_address\":\"203.0.113.5:443\""), std::string::npos) << launch;
  for (const auto& r : portal->requests()) EXPECT_EQ(r.target.find("elsewhere"), std::string::npos);
}

// A success status with a bad body is no refusal: whatever its Retry-After says, it sets no
// hold, and the same request is sent again at once.
TEST_F(Endpoints, BadRepliesGiveTheirErrorsAndStoreNothing) {
  // Two minutes is long enough that a hold wrongly set from this header would still block the
  // second request of the row.
  const testing::Headers later = {{"Retry-After", "120"}};
  // The huge body is 1,048,586 spaces. Parsed as JSON it would be a decoding error, so
  // invalidResponse shows that the size limit acts first. In the UTF-8 row, byte C3 opens a
  // two-byte sequence and 28 cannot continue it.
  struct Case {
    const char* name;
    PortalReply reply;
    bool decodeError;  // else invalidResponse
  } cases[] = {
      {"wrong type", json(200, R"({"main_user_id":"7","balance":1})", later), true},
      {"missing key", json(200, R"({"main_user_id":7})", later), true},
      {"not JSON", json(200, "\xff\xfe{", later), true},
      {"invalid UTF-8 in a text", json(200, "{\"main_user_id\":7,\"balance\":1,\"email\":\"\xc3\x28\"}", later), true},
      {"huge body", json(200, std::string((1 << 20) + 10, ' '), later), false},
      {"not labelled JSON", [&] {
         PortalReply r = json(200, R"({"main_user_id":7,"balance":1})", later);
         // The first header is the content type set by json(). The body stays valid, so the label
         // is the only reason to refuse it.
         r.headers[0].second = "text/plain";
         return r;
       }(), false},
  };
  for (auto& c : cases) {
    // The good reply waits behind the bad one. It must be fetched by the explicit second call, not
    // by a silent repeat inside the first.
    portal->script("GET", "/auth/me", {c.reply, json(200, R"({"main_user_id":7,"balance":1})")});
    size_t sent = portal->requests().size();
    SiteAccount a;
    auto e = run(api->account(bg, "tok"), &a);
    ASSERT_NE(e, nullptr) << c.name;
    if (c.decodeError) {
      EXPECT_TRUE(decodeError(e)) << c.name;
    } else {
      EXPECT_EQ(issue(e), C::invalidResponse) << c.name;
    }
    EXPECT_EQ(api->cooldowns().size(), 0u) << c.name;
    EXPECT_EQ(run(api->account(bg, "tok"), &a), nullptr) << c.name << ": the next request is not held";
    // Exactly two more requests: the bad one and the one that followed it.
    EXPECT_EQ(portal->requests().size(), sent + 2) << c.name;
  }
}

// A Retry-After too large for the clock is a far retry date, never one in the past: the
// subscription server's transient refusal is not repeated, and the hold stays.
TEST_F(Endpoints, HugeRetryAfterHoldsAndIsNotRepeated) {
  std::string path = "/subscriptions/neravel-connect/subscriptions/3f2504e0-4f89-11d3-9a0c-0305e82c3301/servers/"
                     "6ba7b810-9dad-11d1-80b4-00c04fd430c8/profile";
  // If the client did repeat the request, the second reply would turn the refusal into a success
  // and the test would fail.
  portal->script("POST", path,
                 {json(503, R"({"error":"issuer_unavailable"})", {{"Retry-After", "10000000000"}}), json(200, "{}")});
  auto refused = run(api->profile(bg, kSub, kSrv));
  ASSERT_NE(refused, nullptr);
  try {
    // Thrown again to reach the error object itself, because issue() gives only its case and not
    // the retry date.
    std::rethrow_exception(refused);
  } catch (const AccountIssue& e) {
    EXPECT_EQ(e.kind(), C::http);
    ASSERT_TRUE(e.retryDate());
    // Ten billion seconds is about 317 years, or 10^19 nanoseconds, which is more than a signed
    // 64-bit count holds. Plain arithmetic would wrap to a date in the past. A date capped at the
    // clock's end, in 2262, still passes this bound of a hundred years.
    EXPECT_GT(*e.retryDate(), std::chrono::system_clock::now() + 24h * 365 * 100);
  } catch (...) {
    FAIL() << "not an http refusal";
  }
  EXPECT_EQ(portal->requests().size(), 1u);
  // The same http case comes from the client's own hold, as the unchanged request count on the
  // next line proves.
  EXPECT_EQ(issue(run(api->profile(bg, kSub, kSrv))), C::http) << "held";
  EXPECT_EQ(portal->requests().size(), 1u);
}

}  // namespace
}  // namespace nv::app
