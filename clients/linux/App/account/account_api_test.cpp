/*
 * Drives the account client's request core against a fake HTTPS portal on the loopback address and
 * checks three things side by side: the outcome, what the portal received, and which journal lines
 * were written. The fixture makes certificates once for the suite, then gives a test its own
 * portal, client and event list. A test scripts replies for a method and path, sends a request
 * through the fixture's helper, and reads back a body, an issue or a cancellation. The client
 * lives through the whole test, so a hold set by one call affects the next. Parsing of retry dates
 * and of settings is tested without a portal.
 */
#include "clients/linux/App/account/account_api.hpp"

#include <unistd.h>

#include <clocale>
#include <locale>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "tests/portal/fake_portal.hpp"
#include "tests/support/temp_dir.hpp"

namespace nv::app {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using Op = AccountAPI::Operation;
using C = AccountIssue::Case;
using testing::json;
using testing::PortalReply;

// Owns the shared certificates through a raw static pointer, made in the suite set-up and deleted
// in its tear-down. The portal, the client and the events belong to a single test.
class AccountAPITest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Static, so the directory object outlives this function and the certificate files made in it
    // stay usable by the tests that follow.
    static testing::TempDir dir("nv-portal");
    pki_ = new testing::CertificateFiles(
        testing::CertificateFiles::make(dir.path.string(), {"portal.test", "127.0.0.1"}));
  }
  static void TearDownTestSuite() {
    delete pki_;
  }
  void SetUp() override {
    portal = std::make_unique<testing::FakePortal>(*pki_);
    // Both bases point at the same portal, so account and subscription paths can be scripted in
    // one place.
    api = std::make_unique<AccountAPI>(portal->origin(), portal->origin(),
                                       [this](const std::string& e, const JournalFields& f) {
                                         // Flattens an event to one line in field order, for
                                         // example "account_https phase=received operation=code
                                         // http_status=200". Tests compare whole lines, so adding,
                                         // dropping or reordering a field in the client breaks
                                         // them.
                                         std::string line = e;
                                         for (const auto& [k, v] : f) line += " " + k + "=" + v;
                                         events.push_back(line);
                                       });
    // The test authority has to be trusted explicitly, and connections are steered to the portal's
    // port on the loopback address whatever host the URL names.
    api->http().trustPEM = pki_->caPEM;
    api->http().connectTo = "127.0.0.1:" + std::to_string(portal->port());
  }

  // Runs one request; the outcome is the body, or the thrown issue.
  struct Outcome {
    std::optional<std::string> body;
    std::optional<AccountIssue> issue;
    bool cancelled = false;
  };
  // Starts the request on a fresh io_context and runs that to the end on the calling thread. An
  // absent base means the portal's origin and a null context means the background one. Only
  // AccountIssue and Cancelled become outcomes; another exception, such as a DecodeError, leaves
  // through get() and fails the test.
  Outcome call(const std::string& path, Op op, const std::string& method = "GET",
               std::optional<std::string> token = std::nullopt, std::optional<Json> body = std::nullopt,
               std::optional<std::string> base = std::nullopt, ContextPtr ctx = nullptr) {
    asio::io_context io;
    auto f = asio::co_spawn(io,
                            api->request(ctx ? ctx : Context::background(), base ? *base : portal->origin(), path, op,
                                         method, token, body),
                            asio::use_future);
    // Returns once the coroutine has finished, so the get() below finds the future ready. Calling
    // get() first would block forever, since nothing else runs this context.
    io.run();
    Outcome o;
    try {
      o.body = f.get();
    } catch (const AccountIssue& e) {
      o.issue = e;
    } catch (const Cancelled&) {
      o.cancelled = true;
    }
    return o;
  }

  static testing::CertificateFiles* pki_;
  std::unique_ptr<testing::FakePortal> portal;
  std::unique_ptr<AccountAPI> api;
  std::vector<std::string> events;
};
testing::CertificateFiles* AccountAPITest::pki_;

TEST_F(AccountAPITest, SendsTheRequestAndReturnsJSON) {
  portal->script("POST", "/auth/email/login/request", {json(200, R"({"ok":true})")});
  auto o = call("auth/email/login/request", Op::code, "POST", "tok", Json{{"email", "a@b.ru"}});
  ASSERT_TRUE(o.body) << (o.issue ? o.issue->what() : "");
  EXPECT_EQ(*o.body, R"({"ok":true})");
  auto seen = portal->requests().at(0);
  EXPECT_EQ(seen.header("Accept"), "application/json");
  EXPECT_EQ(seen.header("Authorization"), "Bearer tok");
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  EXPECT_EQ(seen.header("Accept-Encoding"), "");
  EXPECT_EQ(seen.body, R"({"email":"a@b.ru"})");
  // The whole list is compared, so this also proves that the token, the path and the body stay out
  // of the journal.
  EXPECT_EQ(events, std::vector<std::string>{"account_https phase=received operation=code http_status=200"});
}

// Bases that are refused before anything is sent: plain http, an upper-case scheme, user
// information, and a bare "?" or "#" at the end. The scheme test for a base is case-sensitive,
// unlike the one for payment and subscription links, which lower-cases first.
TEST_F(AccountAPITest, RefusesUnusableBasesWithoutAnyEvent) {
  for (std::string base : {std::string("http://portal.test"), std::string("HTTPS://portal.test"),
                           std::string("https://user@portal.test"), portal->origin() + "?",
                           portal->origin() + "#"}) {
    auto o = call("auth/me", Op::balance, "GET", std::nullopt, std::nullopt, base);
    ASSERT_TRUE(o.issue) << base;
    EXPECT_EQ(o.issue->kind(), C::invalidResponse) << base;
  }
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(portal->requests().empty());
}

// What counts as success depends on the operation: a 204 is an http issue for the subscription
// link, yet a valid empty body for logout.
TEST_F(AccountAPITest, SuccessRules) {
  portal->script("GET", "/vpn/subscription-link", {json(204, "")});
  auto link = call("vpn/subscription-link", Op::subscription);
  ASSERT_TRUE(link.issue);
  EXPECT_EQ(link.issue->kind(), C::http);
  EXPECT_EQ(link.issue->status(), 204);

  PortalReply empty;
  empty.status = 204;
  portal->script("POST", "/auth/logout", {empty});
  EXPECT_EQ(call("auth/logout", Op::logout, "POST").body, "");

  // A "+json" media type is not accepted on a 200. On a 400 it is still read for its error code,
  // as the "400 problem json" case of FailureRules shows.
  portal->script("GET", "/auth/me", {json(200, "{}", {{"Content-Type", "application/problem+json"}})});
  portal->script("GET", "/auth/me", {[] {
                   PortalReply r;
                   r.headers = {{"Content-Type", "application/vnd.api+json"}};
                   r.body = "{}";
                   return r;
                 }()});
  EXPECT_EQ(call("auth/me", Op::balance).issue->kind(), C::invalidResponse) << "+json is no success";
}

// Maps failed replies to issue kinds. For a 404 on the catalog the body decides: empty means
// catalogNotFound, HTML means invalidResponse, and JSON with an error gives an http issue carrying
// that code. A 403 on the catalog reports "subscription_access_denied" even though the portal said
// "other".
TEST_F(AccountAPITest, FailureRules) {
  struct Case {
    const char* name;
    std::string path;
    Op op;
    PortalReply reply;
    std::optional<std::string> token;
    C want;
    // Status and code are compared only when the wanted kind is http; the other rows leave them at
    // 0 and empty.
    int status;
    std::optional<std::string> code;
  };
  PortalReply bare;
  bare.status = 404;
  PortalReply html;
  html.status = 404;
  html.headers = {{"Content-Type", "text/html"}};
  html.body = "<html></html>";
  PortalReply html401 = html;
  html401.status = 401;
  PortalReply empty401;
  empty401.status = 401;
  std::string cat = "neravel-connect/subscriptions/3f2504e0-4f89-11d3-9a0c-0305e82c3301";
  std::vector<Case> cases = {
      {"catalog 404 empty", cat, Op::catalog, bare, {}, C::catalogNotFound, 0, {}},
      {"catalog 404 html", cat, Op::catalog, html, {}, C::invalidResponse, 0, {}},
      {"catalog 404 unavailable", cat, Op::catalog, json(404, R"({"error":"subscription_unavailable"})"), {}, C::http,
       404, "subscription_unavailable"},
      {"401 detail", "auth/me", Op::balance, json(401, R"({"detail":"expired"})"), "t", C::http, 401, {}},
      {"401 html", "auth/me", Op::balance, html401, "t", C::invalidResponse, 0, {}},
      {"401 empty", "auth/me", Op::balance, empty401, "t", C::http, 401, {}},
      {"403 subscription", cat, Op::catalog, json(403, R"({"error":"other"})"), {}, C::http, 403,
       "subscription_access_denied"},
      {"400 problem json", "auth/me", Op::balance,
       json(400, R"({"error":"bad"})", {{"Content-Type", "application/problem+json"}}), {}, C::http, 400, "bad"},
      {"302 not followed", "auth/me", Op::balance, [] {
         PortalReply r;
         r.status = 302;
         r.headers = {{"Location", "https://elsewhere.test/"}};
         return r;
       }(), {}, C::http, 302, {}},
  };
  for (auto& c : cases) {
    // A Content-Type given twice makes the second one win in json(); keep only the last.
    std::vector<std::pair<std::string, std::string>> headers;
    for (auto& h : c.reply.headers) {
      std::erase_if(headers, [&](auto& x) { return x.first == h.first; });
      headers.push_back(h);
    }
    c.reply.headers = headers;
    std::string target = "/" + c.path;
    portal->script("GET", target, {c.reply});
    auto o = call(c.path, c.op, "GET", c.token);
    ASSERT_TRUE(o.issue) << c.name;
    EXPECT_EQ(o.issue->kind(), c.want) << c.name;
    if (c.want == C::http) {
      EXPECT_EQ(o.issue->status(), c.status) << c.name;
      EXPECT_EQ(o.issue->portalCode(), c.code) << c.name;
    }
  }
}

// A 429 with Retry-After makes the client answer the next call to that address itself, repeating
// the stored status and portal code.
TEST_F(AccountAPITest, RetryAfterSetsAHoldOnlyForTheSameAddress) {
  portal->script("GET", "/auth/me", {json(429, R"({"error":"rate"})", {{"Retry-After", "120"}})});
  auto first = call("auth/me", Op::balance);
  ASSERT_TRUE(first.issue);
  ASSERT_TRUE(first.issue->retryDate());
  // The hold is 120 s; asking for more than 100 s leaves 20 s of slack for a slow run.
  EXPECT_GT(*first.issue->retryDate(), std::chrono::system_clock::now() + 100s);
  auto held = call("auth/me", Op::balance);
  ASSERT_TRUE(held.issue);
  EXPECT_EQ(held.issue->status(), 429);
  EXPECT_EQ(held.issue->portalCode(), "rate");
  EXPECT_EQ(portal->requests().size(), 1u) << "a held request sends nothing";
  EXPECT_EQ(events.size(), 1u) << "and journals nothing";
  portal->script("GET", "/vpn/subscription-link", {json(200, R"({})")});
  EXPECT_TRUE(call("vpn/subscription-link", Op::subscription).body) << "another address is not held";

  portal->script("GET", "/vpn/zero", {json(503, "{}", {{"Retry-After", "0"}})});
  call("vpn/zero", Op::balance);
  call("vpn/zero", Op::balance);
  // The one entry left is the hold on auth/me from above; the two calls to vpn/zero added none.
  EXPECT_EQ(api->cooldowns().size(), 1u) << "Retry-After 0 sets no hold";
}

// A fixed "now" makes the results exact. Seconds are added to it, with an optional plus sign,
// while a date stands on its own and may lie in the past, as the 1994 one does.
TEST_F(AccountAPITest, RetryDates) {
  auto now = std::chrono::system_clock::from_time_t(1'800'000'000);
  EXPECT_EQ(AccountAPI::retryDate("120", now), now + 120s);
  EXPECT_EQ(AccountAPI::retryDate("+5", now), now + 5s);
  EXPECT_EQ(AccountAPI::retryDate("0", now), now);
  EXPECT_FALSE(AccountAPI::retryDate("-1", now));
  EXPECT_FALSE(AccountAPI::retryDate("soon", now));
  EXPECT_FALSE(AccountAPI::retryDate(std::nullopt, now));
  EXPECT_FALSE(AccountAPI::retryDate(" 120", now));
  EXPECT_EQ(AccountAPI::retryDate("Sun, 06 Nov 1994 08:49:37 GMT", now), std::chrono::system_clock::from_time_t(784111777));
  EXPECT_FALSE(AccountAPI::retryDate("Sun, 06 Nov 1994 08:49:37 UTC", now));
}

// The application runs under the user's Russian locale; HTTP dates stay English.
TEST(RetryAfter, ReadWithoutTheLocale) {
  // Checked first so that a machine without this locale fails with a readable hint; the
  // std::locale constructor below would throw instead. The C++ global locale is set as well,
  // because streams take theirs from it.
  ASSERT_NE(std::setlocale(LC_ALL, "ru_RU.UTF-8"), nullptr) << "scripts/setup.sh generates ru_RU.UTF-8";
  std::locale::global(std::locale("ru_RU.UTF-8"));
  auto now = std::chrono::system_clock::from_time_t(1'800'000'000);
  auto at = [](time_t t) { return std::optional<SystemTime>(std::chrono::system_clock::from_time_t(t)); };
  const auto never = std::optional<SystemTime>();
  // The clamp value. With a system_clock that counts nanoseconds in 64 bits, about 9.2 billion
  // seconds fit after 1970, so 1,800,000,000 + 10,000,000,000 is already past the end and must not
  // wrap round.
  const auto latest = std::optional<SystemTime>(SystemTime::max());
  struct Case {
    const char* text;
    std::optional<SystemTime> want;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", at(784111777)},
      {"Thu, 29 Feb 2024 23:59:59 GMT", at(1709251199)},
      {"Mon, 06 Nov 1994 08:49:37 GMT", at(784111777)},  // the day name is not checked against the date
      {"Sun, 6 Nov 1994 08:49:37 GMT", never},
      {"sun, 06 nov 1994 08:49:37 GMT", never},
      {"Вс, 06 ноя 1994 08:49:37 GMT", never},
      {"Sun, 06 Nov 1994 08:49:37 UTC", never},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", never},
      {"Sunday, 06-Nov-94 08:49:37 GMT", never},
      {"Sun Nov  6 08:49:37 1994", never},
      {"Thu, 29 Feb 2023 12:00:00 GMT", never},
      {"Sun, 06 Nov 1994 24:00:00 GMT", never},
      {"Sun, 06 Nov 1994 08:60:00 GMT", never},
      {"Sun, 06 Nov 1994 08:49:60 GMT", never},
      {"Sun, 06 Nov +994 08:49:37 GMT", never},
      {"Fri, 31 Dec 9999 23:59:59 GMT", latest},  // past what the clock holds: clamped
      {"10000000000", latest},
      {"9223372036854775807", latest},
      {"9223372036854775808", never},  // not within 64 bits, and no date
      {"-0", std::optional<SystemTime>(now)},
  };
  for (const auto& c : cases) EXPECT_EQ(AccountAPI::retryDate(std::string(c.text), now), c.want) << c.text;
}

// The session's limit without data: a silent server ends the exchange, a slow one that keeps
// sending does not.
TEST_F(AccountAPITest, IdleLimit) {
  // The limit for the whole exchange is far above the idle limit, so a time-out seen here can only
  // come from the idle one.
  api->http().idleTimeout = 600ms;
  api->http().timeout = 10s;
  PortalReply silent = json(200, "{}");
  silent.delay = 3s;
  PortalReply prompt = json(200, "{}");
  prompt.delay = 100ms;
  PortalReply trickling = json(200, R"({"a":12345678})");
  trickling.trickle = 100ms;  // 1.4 s in all, never 600 ms without a byte
  struct Case {
    const char* name;
    PortalReply reply;
    bool ok;
  } cases[] = {{"silent", silent, false}, {"prompt", prompt, true}, {"trickling", trickling, true}};
  for (const auto& c : cases) {
    // The cases that succeed journal a line too, and the failing case compares the entire list.
    events.clear();
    portal->script("GET", "/auth/me", {c.reply});
    auto started = std::chrono::steady_clock::now();
    auto o = call("auth/me", Op::balance);
    auto took = std::chrono::steady_clock::now() - started;
    if (c.ok) {
      EXPECT_EQ(o.body, c.reply.body) << c.name << (o.issue ? o.issue->what() : "");
      continue;
    }
    ASSERT_TRUE(o.issue) << c.name;
    EXPECT_EQ(o.issue->kind(), C::network) << c.name;
    EXPECT_EQ(o.issue->networkCode(), urlerror::timedOut) << c.name;
    // The idle limit is 600 ms and the server would answer after 3 s, so 2.5 s separates the two
    // with room for a slow machine.
    EXPECT_LT(took, 2500ms) << c.name << ": ended by the idle limit, not by the server";
    // Exactly one line also shows that a timed-out GET is not sent again; a second try would have
    // added another failure.
    EXPECT_EQ(events, std::vector<std::string>{"account_https phase=failed operation=balance url_error=-1001"});
  }
}

// The limit is inclusive: 1,048,576 bytes pass and one more byte is refused. Blanks are enough as
// a body because the request core checks the media type and leaves parsing to its callers.
TEST_F(AccountAPITest, BodyLimit) {
  portal->script("GET", "/vpn/exact", {json(200, std::string(1 << 20, ' '))});
  portal->script("GET", "/vpn/over", {json(200, std::string((1 << 20) + 1, ' '))});
  auto exact = call("vpn/exact", Op::balance);
  ASSERT_TRUE(exact.body);
  EXPECT_EQ(exact.body->size(), size_t(1) << 20);
  events.clear();
  auto over = call("vpn/over", Op::balance);
  ASSERT_TRUE(over.issue);
  EXPECT_EQ(over.issue->kind(), C::invalidResponse);
  // The status line is journaled although the call fails, so a "received" event does not mean the
  // caller got a body.
  EXPECT_EQ(events, std::vector<std::string>{"account_https phase=received operation=balance http_status=200"});
}

// A lost connection is repeated for a GET, and both attempts are journaled: first the failure,
// then the reply. For a POST the server may already have acted on the request, so the loss goes
// straight to the caller.
TEST_F(AccountAPITest, ConnectionLostIsRetriedOnceForGetOnly) {
  PortalReply drop;
  drop.dropConnection = true;
  portal->script("GET", "/auth/me", {drop, json(200, R"({"main_user_id":1,"balance":5})")});
  auto got = call("auth/me", Op::balance);
  ASSERT_TRUE(got.body) << (got.issue ? got.issue->what() : "");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], "account_https phase=failed operation=balance url_error=-1005");
  EXPECT_EQ(events[1], "account_https phase=received operation=balance http_status=200");

  events.clear();
  // The good second reply is bait: if the client did repeat the POST, the call would succeed and
  // the next assertion would fail.
  portal->script("POST", "/auth/logout", {drop, json(200, "{}")});
  auto post = call("auth/logout", Op::logout, "POST");
  ASSERT_TRUE(post.issue);
  EXPECT_EQ(post.issue->kind(), C::network);
  EXPECT_EQ(post.issue->networkCode(), urlerror::networkConnectionLost);
  EXPECT_EQ(events.size(), 1u) << "a POST is never repeated";
}

TEST_F(AccountAPITest, CancellationIsItsOwnOutcome) {
  PortalReply slow = json(200, "{}");
  slow.delay = 2s;
  portal->script("GET", "/auth/me", {slow});
  auto [ctx, cancel] = Context::withCancel(nullptr);
  // Cancels from another thread after 100 ms, while the portal holds its reply back for 2 s, so
  // the request is in flight when the context ends. The thread has its own copy of the cancel
  // function.
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  auto o = call("auth/me", Op::balance, "GET", std::nullopt, std::nullopt, std::nullopt, ctx);
  t.join();
  EXPECT_TRUE(o.cancelled);
  EXPECT_TRUE(events.empty()) << "a cancellation is never journaled";
}

// An absent setting and an empty one behave alike: the site falls back to the built-in origin and
// there is no subscription base. The audience is then the site, a bar and nothing after it.
TEST(AccountAPIConfig, BasesAndAudience) {
  auto none = AccountAPI::fromSettings(std::nullopt, std::string());
  EXPECT_EQ(none.site(), AccountAPI::kBuiltInSite);
  EXPECT_FALSE(none.subscriptions());
  EXPECT_EQ(none.audience(), std::string(AccountAPI::kBuiltInSite) + "|");
  // The subscription base always ends up at a "subscriptions" path: one that is there already is
  // kept with its slash, otherwise it is appended, with or without a path before it.
  EXPECT_EQ(AccountAPI("https://s.test", "https://x.test/api/subscriptions/").subscriptions(),
            "https://x.test/api/subscriptions/");
  EXPECT_EQ(AccountAPI("https://s.test", "https://x.test/api").subscriptions(), "https://x.test/api/subscriptions");
  EXPECT_EQ(AccountAPI("https://s.test", "https://x.test").subscriptions(), "https://x.test/subscriptions");
  // The trailing slash on the site must not change the audience, or the same portal would look
  // like a different one.
  AccountAPI builtIn(std::string(AccountAPI::kBuiltInSite) + "/", std::string(AccountAPI::kBuiltInSite));
  EXPECT_EQ(builtIn.audience(), AccountAPI::previousAudience());
}

}  // namespace
}  // namespace nv::app
