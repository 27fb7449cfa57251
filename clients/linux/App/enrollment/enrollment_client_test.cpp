// The enrollment client through the real engine against a local nginx that holds a test CA's
// certificate, and against a server that accepts and never answers. The journal keeps
// process-wide state: ctest runs each case in its own process.
#include "clients/linux/App/enrollment/enrollment_client.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "clients/linux/App/tasks/testing/testing.hpp"
#include "clients/linux/Platform/secrets/secret_store.hpp"
#include "clients/linux/Platform/settings/settings.hpp"
#include "clients/linux/Shared/journal/diagnostic_journal.hpp"
#include "clients/linux/Shared/profiles/profile_store.hpp"
#include "clients/linux/Shared/profiles/profiles_testing.hpp"
#include "core/base/base64.hpp"
#include "core/cmd/neravel/neravel.h"
#include "core/net/crypto.hpp"
#include "tests/selection/loopback.hpp"
#include "tests/support/nginx.hpp"
#include "tests/support/temp_dir.hpp"

namespace nv::app {
namespace {
using namespace std::chrono_literals;
using C = EnrollmentIssue::Case;
namespace fs = std::filesystem;

// The real engine calls, in the order they happened.
struct EngineLog {
  // One entry of the log. result has a meaning only for "fetched", and a "free" entry keeps handle
  // 0 because the engine's free call is given no request.
  struct Call {
    std::string what;  // "begin", "fetch", "fetched", "end", "free"
    uint64_t handle = 0;
    int32_t result = 0;
  };
  // Guards calls and bodies: begin runs with the requesting task while fetch runs on a pool
  // thread, and a cancel can bring an end while that fetch still blocks.
  std::mutex mu;
  std::vector<Call> calls;
  int bodies = 0;  // texts the engine handed out

  void note(Call c) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(c));
  }
  // Flattens the log for comparison as one list; a fetch that returned -5 becomes "fetched -5", so
  // a single comparison checks both the order and the result.
  std::vector<std::string> whats() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (auto& c : calls) out.push_back(c.what == "fetched" ? "fetched " + std::to_string(c.result) : c.what);
    return out;
  }
  void clear() {
    std::lock_guard lk(mu);
    calls.clear();
    bodies = 0;
  }

  // Puts a note around each live call. The lambdas keep a pointer to this log, so it must outlive
  // every request made with the returned engine.
  EnrollmentEngine engine() {
    auto live = EnrollmentEngine::live();
    return EnrollmentEngine{
        .begin =
            [this, live] {
              uint64_t h = live.begin();
              note({"begin", h});
              return h;
            },
        .fetch =
            [this, live](uint64_t h, const char* url, const char* pem, const char* token, int64_t* retry, char** body) {
              // Noted on both sides of the blocking call, so that an end made meanwhile shows up
              // between "fetch" and "fetched".
              note({"fetch", h});
              int32_t r = live.fetch(h, url, pem, token, retry, body);
              note({"fetched", h, r});
              if (*body) {
                std::lock_guard lk(mu);
                ++bodies;
              }
              return r;
            },
        .end =
            [this, live](uint64_t h) {
              // Noted before the live call, since that call can wake a blocked fetch on another
              // thread; noted afterwards, "end" could land behind "fetched -5" and the expected
              // order would vary from run to run.
              note({"end", h});
              live.end(h);
            },
        .free =
            [this, live](char* text) {
              if (text) note({"free", 0});
              live.free(text);
            },
    };
  }
};

// What a finished request came to. outcomeOf sets exactly one of the three.
struct Outcome {
  std::optional<SavedProfile> profile;
  std::optional<EnrollmentIssue> issue;
  bool cancelled = false;
};

Outcome outcomeOf(const tasks::Task<SavedProfile>& task) {
  Outcome o;
  try {
    // 40 s is longer than the 25 s the engine gives a request, so a slow request ends with its own
    // issue before this wait runs out. Exceptions other than the two caught below leave the
    // function and fail the test.
    o.profile.emplace(tasks::testing::finish(task, 40s));
  } catch (const EnrollmentIssue& i) {
    o.issue.emplace(i);
  } catch (const Cancelled&) {
    o.cancelled = true;
  }
  return o;
}

// Builds the endpoint from the same JSON keys as the bootstrap file, url and trust_pem, so each
// case also goes through the endpoint's own parsing.
EnrollmentEndpoint endpoint(const std::string& url, const std::string& pem) {
  return EnrollmentEndpoint(app::testing::bytes(nlohmann::json{{"url", url}, {"trust_pem", pem}}.dump()));
}

// Statuses of the enrollment events in journal order, other events skipped. The client hands
// http_status over as text, but get<int> throws on a JSON string, so this also requires the
// journal to write it as a number.
std::vector<int> journalledStatuses() {
  std::vector<int> out;
  for (const auto& line : journal::DiagnosticJournal::recent()) {
    auto j = nlohmann::json::parse(line);
    if (j["event"] != "ui_enrollment") continue;
    EXPECT_EQ(j.size(), 4u) << line;  // event, utc, phase, http_status
    EXPECT_EQ(j["phase"], "received") << line;
    out.push_back(j["http_status"].get<int>());
  }
  return out;
}

// Shares one nginx, one set of certificates and one profile store among the suite's tests. The
// members are static because the suite's set-up runs before a fixture object exists.
class EnrollmentServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new nv::testing::TempDir("nv-enroll-client");
    dir_ = new std::string(tmp_->path.string());
    pki_ = new nv::testing::CertificateFiles(nv::testing::CertificateFiles::make(*dir_ + "/pki", {"127.0.0.1"}));
    base_ = new std::string("https://127.0.0.1:" + std::to_string(nv::testing::freePort()));
    // Created before nginx, because the server configuration below embeds the device token this
    // store gives for the issuing URL.
    store_ = new ProfileStore(std::make_shared<platform::FileSecretStore>(*dir_ + "/secrets"), "group.test");

    // The bootstrap file names the issuing location; only its own device token is let through.
    std::string issuing = *base_ + "/files/bundle.json";
    bootstrap_ = new std::string(*dir_ + "/bootstrap.json");
    std::ofstream(*bootstrap_) << nlohmann::json{{"url", issuing}, {"trust_pem", pki_->caPEM}}.dump();
    ::setenv("XDG_DATA_HOME", (*dir_ + "/data").c_str(), 1);
    // Must come before EnrollmentEndpoint::bundled() is called: this setting is what leads it to
    // the bootstrap file just written.
    settings::testhooks::use(settings::Settings::parse(
        "NeravelAppGroup = group.test\n" + std::string(EnrollmentEndpoint::kSetting) + " = " + *bootstrap_));

    // The text after the last colon of the base URL, so nginx listens on the port that the
    // endpoints name.
    std::string port = base_->substr(base_->rfind(':') + 1);
    // nginx answers a POST to a static file with 405; error_page turns that into a 200 with the
    // file itself. The bundle's location compares the whole Authorization header and gives 401 for
    // any other token.
    std::string servers = "server { listen 127.0.0.1:" + port +
                          " ssl http2; ssl_certificate @CERT@; ssl_certificate_key @KEY@; ssl_protocols TLSv1.3;" +
                          R"(
        location = /forbidden { return 403; }
        location = /gone { return 410; }
        location = /limited { return 429; }
        location = /limited-zero { add_header Retry-After 0 always; return 429; }
        location = /limited-date { add_header Retry-After "Wed, 21 Oct 2026 07:28:00 GMT" always; return 429; }
        location = /limited-long { add_header Retry-After 120 always; return 429; }
        location = /missing { return 404; }
        location = /moved { return 302 )" + issuing + R"(; }
        location = /files/bundle.json {
          if ($http_authorization != "Bearer )" + store_->enrollmentIdentity(issuing) + R"(") { return 401; }
          alias @ROOT@/bundle.json; error_page 405 =200 $uri;
        }
        location /files/ { alias @ROOT@/; error_page 405 =200 $uri; }
      })";
    nginx_ = new nv::testing::Nginx(*pki_, servers);
    std::string root = nginx_->root();
    nv::testing::writeFile(root + "/bundle.json", app::testing::wrapper().dump());
    nv::testing::writeFile(root + "/bare.json", app::testing::client().dump());
    // The explicit length of 9 keeps the NUL inside the file. Without it the string would stop at
    // the NUL and hold only the first 6 characters.
    nv::testing::writeFile(root + "/nul.json", std::string("{\"a\":\"\0\"}", 9));
  }
  static void TearDownTestSuite() {
    // The server goes first, as the certificates it was started with lie under the directory that
    // tmp_ holds.
    delete nginx_;
    delete tmp_;
  }

  static std::string url(const std::string& path) { return *base_ + path; }
  static std::string identity(const std::string& u) { return store_->enrollmentIdentity(u); }

  static nv::testing::TempDir* tmp_;
  static std::string* dir_;
  static std::string* base_;
  static std::string* bootstrap_;
  static nv::testing::CertificateFiles* pki_;
  static nv::testing::Nginx* nginx_;
  static ProfileStore* store_;
};
nv::testing::TempDir* EnrollmentServer::tmp_;
std::string* EnrollmentServer::dir_;
std::string* EnrollmentServer::base_;
std::string* EnrollmentServer::bootstrap_;
nv::testing::CertificateFiles* EnrollmentServer::pki_;
nv::testing::Nginx* EnrollmentServer::nginx_;
ProfileStore* EnrollmentServer::store_;

TEST_F(EnrollmentServer, IssuedProfileAndEveryRefusal) {
  ASSERT_TRUE(nginx_->ok());
  EngineLog log;

  // The whole road: the application's endpoint file, the device token of its URL, the issued bundle.
  auto bundled = EnrollmentEndpoint::bundled();
  std::string token = identity(std::string(bundled.url.buffer()));
  // Each request gets a fresh engine from the same log, so the checks at the end of the test see
  // all of them in one sequence.
  auto issued = outcomeOf(tasks::spawn(EnrollmentClient::request(bundled, token, log.engine())));
  ASSERT_TRUE(issued.profile) << (issued.issue ? issued.issue->message() : "cancelled");
  EXPECT_EQ(issued.profile->dialAddress(), "203.0.113.5:443");
  EXPECT_EQ(issued.profile->keyFingerprint(), net::sha256(app::testing::bytes(app::testing::kToken)));
  // Collects the statuses the journal should hold, in the order of the requests; the issued
  // bundle's 200 comes first.
  std::vector<int> expected = {200};

  struct Case {
    std::string name;
    EnrollmentEndpoint from;
    std::string identity;
    EnrollmentIssue issue;
    // Empty where the engine reports a negative code of its own, since the client journals only
    // results from 100 to 599.
    std::optional<int> journalled;
  };
  auto at = [](const std::string& path) { return endpoint(url(path), pki_->caPEM); };
  // A free port with nothing listening on it, so the connection is refused instead of answered.
  std::string dead = "https://127.0.0.1:" + std::to_string(nv::testing::freePort()) + "/e";
  auto own = [](const std::string& path) { return identity(url(path)); };
  // Cases that share an issue are told apart by the journalled status. The bare profile arrives
  // with 200 and is refused by the preparation, while the NUL body is refused by the engine and
  // leaves no status. The redirect must stay a 302: following it with the token of /moved would
  // give 401, which is also "unavailable". For 429, a missing, zero or date Retry-After comes out
  // as 60 s, and 120 is kept.
  Case cases[] = {
      {"bare profile", at("/files/bare.json"), own("/files/bare.json"), EnrollmentIssue(C::invalidProfile), 200},
      {"body with NUL", at("/files/nul.json"), own("/files/nul.json"), EnrollmentIssue(C::invalidProfile), {}},
      {"403", at("/forbidden"), own("/forbidden"), EnrollmentIssue(C::denied), 403},
      {"410", at("/gone"), own("/gone"), EnrollmentIssue(C::denied), 410},
      {"429 bare", at("/limited"), own("/limited"), EnrollmentIssue::limited(60), 429},
      {"429 zero", at("/limited-zero"), own("/limited-zero"), EnrollmentIssue::limited(60), 429},
      {"429 date", at("/limited-date"), own("/limited-date"), EnrollmentIssue::limited(60), 429},
      {"429 120", at("/limited-long"), own("/limited-long"), EnrollmentIssue::limited(120), 429},
      {"404", at("/missing"), own("/missing"), EnrollmentIssue(C::unavailable), 404},
      {"302", at("/moved"), own("/moved"), EnrollmentIssue(C::unavailable), 302},
      {"another URL's token", at("/files/bundle.json"), own("/other"), EnrollmentIssue(C::unavailable), 401},
      {"untrusted", endpoint(url("/files/bundle.json"), pki_->otherCAPEM), token, EnrollmentIssue(C::certificate), {}},
      {"dead server", endpoint(dead, pki_->caPEM), token, EnrollmentIssue(C::connection), {}},
      {"token refused", at("/files/bundle.json"), "not-a-token", EnrollmentIssue(C::configuration), {}},
      {"PEM refused", endpoint(url("/files/bundle.json"), "not a certificate"), token,
       EnrollmentIssue(C::configuration), {}},
  };
  std::string limitedMessage;
  for (auto& c : cases) {
    auto o = outcomeOf(tasks::spawn(EnrollmentClient::request(c.from, c.identity, log.engine())));
    ASSERT_TRUE(o.issue) << c.name;
    EXPECT_EQ(*o.issue, c.issue) << c.name << ": " << o.issue->message();
    if (c.name == "429 bare") limitedMessage = o.issue->message();
    // Appended in the order of the runs, because the final comparison checks the sequence as well
    // as the values.
    if (c.journalled) expected.push_back(*c.journalled);
  }
  EXPECT_EQ(limitedMessage, "Сервер ограничил частоту запросов. Повторите через 60 с.");

  // Each request was begun, fetched once and ended once afterwards; an ended handle is gone
  // from the engine; every text the engine gave was released.
  std::vector<uint64_t> handles;
  int frees = 0;
  {
    std::lock_guard lk(log.mu);
    // The requests ran one after another, so the two entries after a "begin" belong to the same
    // request. The bound is asserted first because the checks index up to i + 2.
    for (size_t i = 0; i < log.calls.size(); ++i) {
      const auto& c = log.calls[i];
      if (c.what == "free") ++frees;
      if (c.what != "begin") continue;
      handles.push_back(c.handle);
      ASSERT_LT(i + 2, log.calls.size());
      EXPECT_EQ(log.calls[i + 1].what, "fetch");
      EXPECT_EQ(log.calls[i + 2].what, "fetched");
    }
    // Counts non-null texts only, so the refusals that carried no text add to neither side.
    EXPECT_EQ(frees, log.bodies);
    EXPECT_EQ(log.bodies, 2);  // the bundle and the bare profile
  }
  // One handle for each case and one for the bundle fetched before them.
  ASSERT_EQ(handles.size(), std::size(cases) + 1);
  for (auto h : handles) {
    int ends = 0;
    // Without a cancel only the client's scope guard ends the request, hence one end per handle. A
    // handle given out twice would count two. The lock is no longer needed, as every task has been
    // waited for.
    for (const auto& c : log.calls) ends += c.what == "end" && c.handle == h;
    EXPECT_EQ(ends, 1) << h;
    int64_t retry = 7;
    char* body = nullptr;
    // /gone would answer 410 to a live request, so -5 shows that the handle was refused.
    EXPECT_EQ(NVFetchEnrollment(h, url("/gone").c_str(), pki_->caPEM.c_str(), token.c_str(), &retry, &body), -5);
  }

  EXPECT_EQ(journalledStatuses(), expected);
}

TEST(EnrollmentCancel, EndsTheEngineRequestAtOnce) {
  nv::testing::SilentServer silent;
  // Has to be a readable certificate, or the engine would refuse the input before connecting. The
  // server never answers, so it is not compared with anything.
  const std::string pem(net::testdata::kCertA);
  auto from = endpoint("https://127.0.0.1:" + std::to_string(silent.port()) + "/enroll", pem);
  // 32 bytes give 43 characters of unpadded base64url, the form of a real device token.
  std::string token = base64::encodeURL(std::vector<uint8_t>(32, 0x5a));
  EngineLog log;

  auto task = tasks::spawn(EnrollmentClient::request(from, token, log.engine()));
  // Waits for the connection, so that the cancel meets a fetch that is already blocked in the
  // engine.
  ASSERT_TRUE(tasks::testing::runUntil([&] { return silent.accepted() == 1; }));
  auto t0 = std::chrono::steady_clock::now();
  task.cancel();
  auto o = outcomeOf(task);
  // The engine's own handshake limit is 10 s and the request's 25 s.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(o.cancelled);
  // The first "end" comes from the cancel callback and wakes the fetch; the second comes from the
  // scope guard once the fetch has been waited for.
  EXPECT_EQ(log.whats(), (std::vector<std::string>{"begin", "fetch", "end", "fetched -5", "end"}));
  uint64_t h = log.calls.front().handle;
  // Holds for every entry because no text was handed out: a "free" entry would carry handle 0.
  for (const auto& c : log.calls) EXPECT_EQ(c.handle, h);
  int64_t retry = 0;
  char* body = nullptr;
  EXPECT_EQ(NVFetchEnrollment(h, "https://127.0.0.1/enroll", pem.c_str(), token.c_str(), &retry, &body), -5);

  // Cancelled before its first step: no fetch, the request ended at once and then once more.
  log.clear();
  auto early = tasks::spawn(EnrollmentClient::request(from, token, log.engine()));
  early.cancel();
  EXPECT_TRUE(outcomeOf(early).cancelled);
  // The callback registered on an already cancelled task runs at once, then the cancellation check
  // throws before the fetch is handed to the pool, and the scope guard adds the second end.
  EXPECT_EQ(log.whats(), (std::vector<std::string>{"begin", "end", "end"}));
  // Still the first request's connection: the second one never reached the server.
  EXPECT_EQ(silent.accepted(), 1);
}

}  // namespace
}  // namespace nv::app
