// The fake portal through the real account client: its own answers on every endpoint over both
// protocols, the scripted failures, held and delayed replies with the log and the in-flight
// counts, the profile documents, and the standalone program.
#include "tests/portal/fake_portal.hpp"

#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "clients/linux/App/account/account_api.hpp"
#include "clients/linux/Platform/settings/settings.hpp"
#include "clients/linux/Shared/profiles/profile_store.hpp"
#include "core/cmd/neravel/neravel.h"
#include "core/net/pem_testdata.hpp"
#include "tests/exitserver/exit_server.hpp"
#include "tests/portal/profile_documents.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/run.hpp"
#include "tests/support/temp_dir.hpp"

namespace nv::testing {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using app::AccountIssue;
using app::UUID;
using C = AccountIssue::Case;
using Json = nlohmann::json;

// The portal is set up with these UUID texts and the client is called with the parsed values
// below, so both sides must name the same subscription and servers. kOther is in the catalogue
// without a profile, which makes it the server whose profile is refused.
const std::string kSub = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
const std::string kSrv = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
const std::string kOther = "0b6c2f8e-1d3a-4e5f-9a7b-3c2d1e0f4a5b";
// Must stay below the three strings: objects at namespace scope in one file are initialised in the
// order they are defined, and parsing a string not yet built would be undefined.
const UUID kSubID = *UUID::parse(kSub), kSrvID = *UUID::parse(kSrv), kOtherID = *UUID::parse(kOther);

// Runs one operation of the account client to its end.
template <class T>
T await(asio::awaitable<T> op) {
  return nv::testing::runAwaitable(std::move(op));
}

// Turns a thrown AccountIssue into a value, so a test can look at its kind, status and code. Gives
// nullopt when f returns normally; an exception of another type passes through and fails the test.
template <class F>
std::optional<AccountIssue> refusal(F&& f) {
  try {
    f();
  } catch (const AccountIssue& e) {
    return e;
  }
  return std::nullopt;
}

// Runs NVPrepare on a profile document and returns its text, or an empty string when it gives
// null. A failure shows up as an "error" key in that text, not as an exception. pem is the CA for
// a document that carries none, as with the bare form.
std::string prepare(const std::string& document, const std::string& pem = "") {
  char* out = NVPrepare(document.c_str(), pem.c_str(), "", "");
  // Copied before NVFree, since the buffer is gone after it.
  std::string s = out ? out : "";
  NVFree(out);
  return s;
}

// The certificates and the exit server are made once for the suite and shared; a portal is made in
// each test, so accounts, scripts and request log start empty there.
class FakePortalTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Static, so the directory outlives this function and the certificate files are still there
    // while the tests run.
    static TempDir dir("nv-fakeportal");
    // The certificate names portal.test because that is the default host of origin(), which
    // PortalOptions requires it to cover.
    pki_ = new CertificateFiles(CertificateFiles::make(dir.path.string(), {"portal.test", "127.0.0.1"}));
    exit_ = new h2::ExitServer();
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete exit_;
  }
  static ExitEndpoint endpoint() { return {exit_->origin(), exit_->address(), exit_->caPEM(), "h2", ""}; }

  // Three accounts, one subscription with a usable server and one of another protocol.
  void populate(FakePortal& portal) {
    // The fields are id, e-mail, Telegram ID, balance and subscription. User 8 has neither an
    // e-mail nor a subscription, which the Telegram sign-in and the missing link row rely on; user
    // 9 has a negative balance, to show that the sign survives the trip.
    portal.addUser({7, "anna@example.ru", std::nullopt, 1500, kSub});
    portal.addUser({8, std::nullopt, 4242, 0, std::nullopt});
    portal.addUser({9, "debt@example.ru", std::nullopt, -20, kSub});
    portal.setCatalogue(kSub, {{kSrv, "Амстердам", "Neravel-Connect", "NL", true, profileDocument(endpoint())},
                               {kOther, "", "Other", std::nullopt, std::nullopt, std::nullopt}});
  }

  ContextPtr bg = Context::background();
  static CertificateFiles* pki_;
  static h2::ExitServer* exit_;
};
CertificateFiles* FakePortalTest::pki_;
h2::ExitServer* FakePortalTest::exit_;

TEST_F(FakePortalTest, AnswersEveryEndpointOverBothProtocols) {
  for (std::string protocol : {"h2", "http/1.1"}) {
    SCOPED_TRACE(protocol);
    PortalOptions o;
    // With one protocol on offer, ALPN cannot fall back to the other, so the protocol check on the
    // log proves which one carried the requests. The portal is new in each round, so ids start at
    // 1 again.
    o.protocols = {protocol};
    o.newUserBalance = 25;
    FakePortal portal(*pki_, o);
    populate(portal);
    auto api = portal.client();

    // An unknown address registers; the code is in the log.
    auto reg = await(api->challenge(bg, "New@Example.ru", false));
    // The client first asks for a login code, is answered 404, and then asks for a registration
    // code: one challenge() makes two requests, log[0] and log[1].
    EXPECT_TRUE(reg.registering);
    // Asked for in lower case, because the client normalises the address before sending it.
    auto code = portal.lastCode("new@example.ru");
    ASSERT_TRUE(code);
    // A wrong code must not use up the real one: the next line signs in with the code sent before
    // this attempt. The refused attempt is a request too and counts in the log.
    EXPECT_EQ(refusal([&] { await(api->exchange(bg, reg, "00000000")); })->status(), 400);
    std::string fresh = await(api->exchange(bg, reg, *code));
    auto created = await(api->account(bg, fresh));
    EXPECT_EQ(created.balance, 25);
    EXPECT_EQ(created.email, "new@example.ru");

    auto tg = await(api->challenge(bg, "4242", true));
    std::string tgToken = await(api->exchange(bg, tg, *portal.lastCode("4242")));
    auto tgAccount = await(api->account(bg, tgToken));
    EXPECT_EQ(tgAccount.main_user_id, 8);
    EXPECT_EQ(tgAccount.email, std::nullopt);
    EXPECT_EQ(tgAccount.balance, 0);
    // tokenFor() gives a token without any request, so this adds one entry to the log, not three.
    EXPECT_EQ(await(api->account(bg, portal.tokenFor(9))).balance, -20);

    auto anna = await(api->challenge(bg, "anna@example.ru", false));
    EXPECT_FALSE(anna.registering);
    std::string token = await(api->exchange(bg, anna, *portal.lastCode("anna@example.ru")));
    EXPECT_EQ(await(api->account(bg, token)), (app::SiteAccount{7, "anna@example.ru", 1500}));
    EXPECT_EQ(await(api->payment(bg, token, 300)), "https://pay.portal.test/checkout?user=7&amount=300");
    EXPECT_EQ(await(api->subscriptionID(bg, token)), kSubID);
    auto servers = await(api->servers(bg, kSubID));
    // The catalogue has two entries; the one whose protocol is "Other" is not among the servers
    // the client returns.
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0].id, kSrvID);
    EXPECT_EQ(servers[0].countryCode, "NL");
    std::string doc = await(api->profile(bg, kSubID, kSrvID));
    auto draft = app::ProfileStore::inspect(std::span(reinterpret_cast<const uint8_t*>(doc.data()), doc.size()));
    // The document embeds its certificate and has a dial address, so a user importing it would
    // have nothing to add.
    EXPECT_TRUE(draft.embeddedCertificate && !draft.needsCertificate && !draft.needsDialAddress);
    EXPECT_NE(prepare(doc).find("\"dial_address\":\"" + exit_->address() + "\""), std::string::npos);
    await(api->logout(bg, token));
    auto gone = refusal([&] { await(api->account(bg, token)); });
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status(), 401);

    auto log = portal.requests();
    // Registration takes 5 requests (two for the challenge, two exchanges, the account), Telegram
    // 3, user 9 one, and Anna 9, from her challenge to the refused account call after logout: 18.
    // The indexes below depend on this order, so a call added above shifts them.
    ASSERT_EQ(log.size(), 18u);
    for (size_t i = 0; i < log.size(); ++i) {
      EXPECT_EQ(log[i].id, i + 1);
      EXPECT_EQ(log[i].protocol, protocol);
      ASSERT_TRUE(log[i].answered) << log[i].path;
      EXPECT_GE(*log[i].answered, log[i].received);
      if (i > 0) {
        // The calls run one after another, so a request can't be read before the previous reply
        // was handed over.
        EXPECT_GE(log[i].received, *log[i - 1].answered);
      }
    }
    EXPECT_EQ(log[0].path, "/auth/email/login/request-code");
    EXPECT_EQ(log[0].status, 404);
    EXPECT_EQ(log[1].path, "/auth/email/register/request-code");
    EXPECT_EQ(log[1].code, *code);
    EXPECT_EQ(log[12].body, R"({"amount":300})");
    EXPECT_EQ(log[15].method, "POST");
    EXPECT_EQ(log[15].path, FakePortal::profilePath(kSub, kSrv));
    // The profile is fetched without a bearer token; the subscription and server in the path are
    // what identify it.
    EXPECT_EQ(log[15].token, "");
    EXPECT_EQ(log[16].path, "/auth/logout");
    EXPECT_EQ(log[16].token, token);
    EXPECT_EQ(log[16].body, "{}");
  }
}

// Each row on a client of its own, so no Retry-After hold of another row applies.
TEST_F(FakePortalTest, ScriptedFailures) {
  FakePortal portal(*pki_);
  populate(portal);
  std::string profile = FakePortal::profilePath(kSub, kSrv);
  // One failure: script prepares the portal, call makes the request, and the rest is the expected
  // issue. The rows share one portal and run in order, so a row with an empty script may depend on
  // an earlier one: "profile denied" needs the denial set by "catalogue denied", and "catalogue
  // missing" lifts it again.
  struct Row {
    const char* name;
    std::function<void()> script;
    std::function<void(app::AccountAPI&)> call;
    C kind;
    int status;
    std::optional<std::string> code;
    bool retryDate = false;
  };
  auto fetchProfile = [&](app::AccountAPI& api) { await(api.profile(bg, kSubID, kSrvID)); };
  auto fetchCatalogue = [&](app::AccountAPI& api) { await(api.servers(bg, kSubID)); };
  Row rows[] = {
      {"server removed", [&] { portal.queue("POST", profile, {portalError(404, "server_not_found")}); }, fetchProfile,
       C::http, 404, "server_not_found"},
      {"unknown server", [] {}, [&](app::AccountAPI& api) { await(api.profile(bg, kSubID, kOtherID)); }, C::http, 404,
       "server_not_found"},
      {"issuer revoked", [&] { portal.queue("POST", profile, {portalError(410, "issuer_revoked")}); }, fetchProfile,
       C::http, 410, "issuer_revoked"},
      {"issuer unavailable for long",
       [&] { portal.queue("POST", profile, {portalError(503, "issuer_unavailable", "5")}); }, fetchProfile, C::http,
       503, "issuer_unavailable", true},
      {"catalogue denied", [&] { portal.denySubscription(kSub); }, fetchCatalogue, C::http, 404,
       "subscription_unavailable"},
      {"profile denied", [] {}, fetchProfile, C::http, 404, "subscription_unavailable"},
      {"catalogue missing", [&] { portal.denySubscription(kSub, false); },
       [&](app::AccountAPI& api) { await(api.servers(bg, *UUID::parse("11111111-2222-4333-8444-555555555555"))); },
       C::catalogNotFound, 0, std::nullopt},
      {"no subscription link", [] {},
       [&](app::AccountAPI& api) { await(api.subscriptionID(bg, portal.tokenFor(8))); }, C::subscriptionLinkMissing,
       0, std::nullopt},
      {"tokens revoked", [] {},
       [&](app::AccountAPI& api) {
         // Taken before the revocation, which acts on the tokens the user already has.
         std::string t = portal.tokenFor(7);
         portal.revokeTokens(7);
         await(api.account(bg, t));
       },
       C::http, 401, std::nullopt},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.script();
    auto api = portal.client();
    auto e = refusal([&] { row.call(*api); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind(), row.kind);
    // The other kinds are made by the client itself, so status, code and retry date are not
    // compared for them and the values in those rows go unused.
    if (row.kind != C::http) continue;
    EXPECT_EQ(e->status(), row.status);
    EXPECT_EQ(e->portalCode(), row.code);
    EXPECT_EQ(e->retryDate().has_value(), row.retryDate);
  }

  // A short Retry-After is waited out by the client, whose second request gets the profile.
  portal.queue("POST", profile, {portalError(503, "issuer_unavailable", "1")});
  // The rows above already fetched this path, so the new requests are found by their offset:
  // tries[before] is the 503 and tries[before + 1] the retry. The retry gets the portal's own
  // answer because the queue held one reply and the denial has been lifted.
  size_t before = portal.requests("POST", profile).size();
  auto api = portal.client();
  EXPECT_EQ(await(api->profile(bg, kSubID, kSrvID)), profileDocument(endpoint()));
  auto tries = portal.requests("POST", profile);
  ASSERT_EQ(tries.size(), before + 2);
  EXPECT_EQ(tries[before].status, 503);
  // Retry-After is 1 second; 900 ms leaves 100 ms of slack for timing, yet would still catch a
  // client that retries at once.
  EXPECT_GE(tries[before + 1].received - *tries[before].answered, 900ms);
}

// Two held balance requests let go in the reverse order, a delayed one, and one whose client
// gives up while it is held.
TEST_F(FakePortalTest, HeldAndDelayedRepliesAndTheLog) {
  FakePortal portal(*pki_);
  populate(portal);
  auto api = portal.client();
  std::string token = portal.tokenFor(7);
  // The first reply is the portal's own answer and the second a fixed one with balance 1, so the
  // two can be told apart by their balance.
  portal.queue("GET", "/auth/me", {held(), held(json(200, R"({"main_user_id":7,"balance":1})"))});

  asio::io_context io;
  auto first = asio::co_spawn(io, api->account(bg, token), asio::use_future);
  auto second = asio::co_spawn(io, api->account(bg, token), asio::use_future);
  // Started after both co_spawn calls, because run() returns as soon as the context has no work.
  // For the same reason join() below waits for both operations to end.
  std::thread runner([&] { io.run(); });
  // Polls every 2 ms for up to 10 s, since the portal changes its state on its own thread. The
  // condition is evaluated once more at the end, so the result is the state at that moment.
  auto until = [](auto done) {
    for (auto end = std::chrono::steady_clock::now() + 10s; !done() && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(2ms);
    return done();
  };
  ASSERT_TRUE(until([&] { return portal.held("GET", "/auth/me") == 2; }));
  EXPECT_EQ(portal.inFlight("GET", "/auth/me"), 2u);
  // Read only once both requests are held, so log[0] and log[1] both exist and their ids can be
  // released.
  auto log = portal.requests("GET", "/auth/me");
  portal.setBalance(7, 1600);  // the portal's own answer is made when it is sent
  ASSERT_TRUE(portal.release(log[1].id));
  // release() only lets the reply go; waiting for it to be answered makes the counts on the next
  // lines exact: one in flight, and one left for releaseAll().
  ASSERT_TRUE(until([&] { return portal.requests("GET", "/auth/me")[1].answered.has_value(); }));
  EXPECT_EQ(portal.inFlight("GET", "/auth/me"), 1u);
  EXPECT_EQ(portal.releaseAll("GET", "/auth/me"), 1u);
  runner.join();
  auto a = first.get(), b = second.get();
  // Either coroutine may have been read first, so the sum is compared: 1600 + 1. An own answer
  // made on arrival would carry the old 1500 and give 1501.
  EXPECT_EQ(a.balance + b.balance, 1601) << "one own answer, one scripted";
  log = portal.requests("GET", "/auth/me");
  EXPECT_GT(*log[0].answered, *log[1].answered);
  EXPECT_EQ(portal.inFlight("GET", "/auth/me"), 0u);
  EXPECT_EQ(portal.maxInFlight("GET", "/auth/me"), 2u);
  EXPECT_FALSE(portal.release(log[0].id)) << "answered already";

  portal.queue("GET", "/auth/me", {own(300ms)});
  await(api->account(bg, token));
  auto delayed = portal.requests("GET", "/auth/me").back();
  EXPECT_GE(*delayed.answered - delayed.received, 300ms);

  // The client gives up: the portal sees the request abandoned and no longer in flight.
  portal.queue("GET", "/auth/me", {held()});
  auto [ctx, cancel] = Context::withCancel(bg);
  // A new context, since the first one has run out of work and stopped, and would need a restart
  // to run again.
  asio::io_context io2;
  auto given = asio::co_spawn(io2, api->account(ctx, token), asio::use_future);
  std::thread runner2([&] { io2.run(); });
  // Cancelling before the portal holds the request could end the operation before it was ever
  // read, leaving nothing to be abandoned.
  ASSERT_TRUE(until([&] { return portal.held("GET", "/auth/me") == 1; }));
  cancel();
  runner2.join();
  EXPECT_THROW(given.get(), app::Cancelled);
  // The portal notices the closed connection some time after the client has returned, hence the
  // polling.
  ASSERT_TRUE(until([&] { return portal.requests("GET", "/auth/me").back().abandoned; }));
  EXPECT_EQ(portal.inFlight("GET", "/auth/me"), 0u);
  EXPECT_EQ(portal.held("GET", "/auth/me"), 0u);
}

TEST_F(FakePortalTest, ProfileDocumentForms) {
  struct Row {
    ProfileForm form;
    // Expected flags of the inspected draft. Having no embedded certificate is not the same as
    // needing one: bundleWithoutPEM has both false, while the bare form asks for a certificate.
    bool embedded, needsCertificate, needsDial;
  } rows[] = {
      {ProfileForm::bundle, true, false, false},
      {ProfileForm::bare, false, true, false},
      {ProfileForm::bundleWithoutPEM, false, false, false},
      {ProfileForm::bundleWithoutDial, true, false, true},
  };
  for (const auto& row : rows) {
    std::string doc = profileDocument(endpoint(), row.form);
    auto d = app::ProfileStore::inspect(std::span(reinterpret_cast<const uint8_t*>(doc.data()), doc.size()));
    EXPECT_EQ(d.embeddedCertificate, row.embedded) << doc;
    EXPECT_EQ(d.needsCertificate, row.needsCertificate) << doc;
    EXPECT_EQ(d.needsDialAddress, row.needsDial) << doc;
  }
  // The bare profile is prepared with the exit server's CA beside it; distinct tokens give
  // distinct keys.
  auto bare = Json::parse(prepare(profileDocument(endpoint(), ProfileForm::bare), exit_->caPEM()));
  // The bare document has no CA, so the one passed beside it must come out as trust_pem.
  EXPECT_EQ(bare["trust_pem"], exit_->caPEM());
  // A document made from endpoint() unchanged carries profileToken(0); another token has to be
  // set, as below.
  EXPECT_EQ(bare["profile"]["token"], profileToken(0));
  ExitEndpoint other = endpoint();
  other.token = profileToken(1);
  EXPECT_EQ(Json::parse(prepare(profileDocument(other)))["profile"]["token"], profileToken(1));
}

// Runs the standalone program as a child process and talks to it as a user would: a scenario file
// goes in, and JSON lines come back in out.txt. SetUp() leaves the line with the origin and file
// paths in first_, which the tests start from.
class FakePortalTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // Written before the program starts, because the scenario's profile names this file as its CA.
    writeFile(dir_ + "/exit-ca.pem", std::string(net::testdata::kCertA));
    // In these nested braces, a list made up wholly of pairs that start with a string becomes a
    // JSON object, and another list becomes an array. The additional pair of braces around a
    // single user, server or reply is what makes it an array of one.
    Json scenario = {
        {"users", {{{"id", 7}, {"email", "anna@example.ru"}, {"balance", 1500}, {"subscription", kSub}}}},
        {"subscriptions",
         {{{"id", kSub},
           {"servers",
            {{{"id", kSrv},
              {"name", "Амстердам"},
              {"countryCode", "NL"},
              {"profile",
               {{"origin", "https://exit.test:8443"}, {"dial", "127.0.0.1:8443"}, {"ca_file", dir_ + "/exit-ca.pem"}}}}}}}}},
        {"scripts", {{{"method", "POST"}, {"path", "/auth/payments/link"}, {"replies", {{{"status", 402}}}}}}}};
    writeFile(dir_ + "/scenario.json", scenario.dump());
    child_ = std::make_unique<Child>(std::vector<std::string>{NV_FAKE_PORTAL, dir_ + "/scenario.json", dir_},
                                     dir_ + "/out.txt");
    ASSERT_TRUE(child_->started());
    // A fatal failure in SetUp() keeps the test body from running, so the tests can read first_
    // without checking it.
    ASSERT_TRUE(waitForLine([](const Json& j) { return j.contains("origin"); }, &first_));
  }
  void TearDown() override {
    child_.reset();
  }
  // Waits for a line of the program's output that matches.
  bool waitForLine(const std::function<bool(const Json&)>& match, Json* out) {
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
      // The file is read again from its start in each round, so a line printed before the call is
      // found too, and the first match in the file wins.
      std::istringstream lines(readFile(dir_ + "/out.txt"));
      for (std::string line; std::getline(lines, line);) {
        // Parsing without exceptions gives a discarded value for a line that isn't JSON or is
        // still half written; it is passed over and looked at again in the next round.
        Json j = Json::parse(line, nullptr, false);
        if (j.is_object() && match(j)) {
          *out = j;
          return true;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Must be declared before dir_, which is initialised from it.
  TempDir tmp_{"nv-fakeportal-tool"};
  std::string dir_ = tmp_.path.string();
  std::unique_ptr<Child> child_;
  Json first_;
};

TEST_F(FakePortalTool, ServesAScenario) {
  std::string origin = first_["origin"];
  EXPECT_EQ(readFile(first_["config"]),
            "NeravelSiteAPI = " + origin + "\nNeravelSubscriptionAPI = " + origin + "/subscriptions\n");
  std::string ca = readFile(first_["ca"]);
  EXPECT_NE(readFile(first_["roots"]).find(ca), std::string::npos);

  app::AccountAPI api(origin, first_["subscriptions"].get<std::string>());
  // Set before the first request: the test CA is not among the system roots, so the TLS handshake
  // would fail without it.
  api.http().trustPEM = ca;
  auto bg = Context::background();
  auto challenge = await(api.challenge(bg, "anna@example.ru", false));
  Json sent;
  // The program runs in another process, so there is no lastCode() to ask; the code comes from its
  // output. One code has been sent so far, so the first matching line is the right one.
  ASSERT_TRUE(waitForLine([](const Json& j) { return j.contains("code"); }, &sent));
  std::string token = await(api.exchange(bg, challenge, sent["code"]));
  EXPECT_EQ(await(api.account(bg, token)).balance, 1500);
  EXPECT_EQ(refusal([&] { await(api.payment(bg, token, 10)); })->status(), 402);
  auto servers = await(api.servers(bg, await(api.subscriptionID(bg, token))));
  ASSERT_EQ(servers.size(), 1u);
  std::string doc = await(api.profile(bg, kSubID, servers[0].id));
  EXPECT_EQ(Json::parse(doc)["trust_pem"], net::testdata::kCertA);
  EXPECT_EQ(prepare(doc).find("\"error\""), std::string::npos);
}

// The application's own client trusts only the system roots: in a mount namespace of its own, a
// child with the roots file over the system's bundle and the settings file reaches the portal.
TEST_F(FakePortalTool, TheApplicationsClientTrustsItWithTheRootsFile) {
  if (::geteuid() != 0 || !haveTool("unshare")) GTEST_SKIP() << "needs root and unshare";
  // The path of this test binary, which the child runs again with a filter for one test.
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  // The variables stand before unshare and are inherited through sh and exec. NV_FAKE_PORTAL_CHILD
  // keeps the child's test from skipping, which would also exit with 0. The bind mount is seen
  // only in the new mount namespace, so the machine's own bundle stays as it is; if it fails, &&
  // stops the test binary from starting and the status is not 0.
  std::string cmd = "NV_FAKE_PORTAL_CHILD=1 NERAVEL_CONFIG=" + first_["config"].get<std::string>() +
                    " unshare -m sh -c 'mount --bind " +
                    first_["roots"].get<std::string>() + " /etc/ssl/certs/ca-certificates.crt && exec " + self +
                    " --gtest_filter=FakePortalChild.SignsIn'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

// Run only by the test above, inside its mount namespace.
TEST(FakePortalChild, SignsIn) {
  if (!std::getenv("NV_FAKE_PORTAL_CHILD")) GTEST_SKIP() << "runs inside FakePortalTool's namespace";
  auto api = app::AccountAPI::fromSettings(settings::get("NeravelSiteAPI"), settings::get("NeravelSubscriptionAPI"));
  // With no CA set on the client, success below can only come from the roots file mounted over the
  // system bundle.
  ASSERT_TRUE(api.http().trustPEM.empty());
  auto bg = Context::background();
  auto challenge = await(api.challenge(bg, "anna@example.ru", false));
  // Anna is in the scenario, so the login request is accepted and no registration follows.
  EXPECT_FALSE(challenge.registering);
}

}  // namespace
}  // namespace nv::testing
