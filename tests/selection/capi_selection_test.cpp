// The selection and enrollment functions at the C boundary. The races that reach servers run
// in a network namespace of the test's own (as root), where the public exit address lives on
// the loopback device and nothing can leave the machine.
#include <net/if.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/cmd/neravel/neravel.h"
#include "tests/exitserver/exit_server.hpp"
#include "tests/selection/candidates.hpp"
#include "tests/selection/loopback.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/nginx.hpp"
#include "tests/support/temp_dir.hpp"

namespace {
using namespace std::chrono_literals;
using namespace nv::selectiontest;

constexpr const char* kPublicExit = "203.0.113.7";

// Copies the returned C string before giving it back with NVFree, so the test owns no foreign
// memory. Null becomes the text "(null)", which lets a finished race be compared like an id and
// shows readably in a failure message.
std::string next(uint64_t h) {
  char* id = NVNextSelection(h);
  std::string out = id ? id : "(null)";
  NVFree(id);
  return out;
}

// A candidate that is never probed (its name marks it as French).
std::string unprobed() {
  return "[" + candidate(1, launch("198.51.100.1:443", ""), "Lyon FR") + "]";
}

// Each call spoils one argument of an otherwise valid one: interface index 0, a time outside the
// range, or a bad list. Other tests begin races with 1 and with 1000 ms, so 1001 is the first
// value past the upper limit.
TEST(SelectionCAPI, EntryChecks) {
  std::string list = unprobed();
  EXPECT_EQ(NVBeginSelection(0, 500, list.c_str()), 0u);
  EXPECT_EQ(NVBeginSelection(1, 0, list.c_str()), 0u);
  EXPECT_EQ(NVBeginSelection(1, 1001, list.c_str()), 0u);
  EXPECT_EQ(NVBeginSelection(1, -5, list.c_str()), 0u);
  EXPECT_EQ(NVBeginSelection(1, 500, "[]"), 0u);
  EXPECT_EQ(NVBeginSelection(1, 500, "not json"), 0u);
  EXPECT_EQ(NVBeginSelection(1, 500, nullptr), 0u);
  // For next, handle 0 and a handle that was not given out look the same as a finished race: null.
  // Ending an unknown handle must simply return.
  EXPECT_EQ(NVNextSelection(0), nullptr);
  EXPECT_EQ(NVNextSelection(12345), nullptr);
  NVEndSelection(12345);
}

TEST(SelectionCAPI, HandlesAndTheirLife) {
  std::string list = unprobed();
  uint64_t s = NVBeginSelection(1, 1000, list.c_str());
  ASSERT_NE(s, 0u);
  uint64_t e1 = NVBeginEnrollment();
  uint64_t e2 = NVBeginEnrollment();
  // The exact differences hold because nothing else takes a handle between the three calls: if s
  // is 4, the enrollments are 5 and 6.
  EXPECT_EQ(e1, s + 1);  // one counter for every kind
  EXPECT_EQ(e2, s + 2);
  // Nothing can pass: the race closes its queue at once, long before its deadline.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(next(s), "(null)");
  // The race has 1000 ms, so a bound of 900 ms tells a queue closed early from one closed by the
  // deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 900ms);
  // The end is lasting: asking again after null must neither block nor yield an id.
  EXPECT_EQ(next(s), "(null)");
  NVStop(s);  // not an engine: nothing happens
  NVEndSelection(s);
  // The handle is gone now, and next answers as it did for the exhausted race. Ending it a second
  // time below must also do no harm.
  EXPECT_EQ(next(s), "(null)");
  NVEndSelection(s);
  // Each kind lives in its own registry.
  NVEndSelection(e1);
  int64_t retry = 7;
  // The value 1 is a marker that is never dereferenced. If it is null afterwards, the call itself
  // wrote the pointer.
  char* body = reinterpret_cast<char*>(1);
  // The result -3 (bad input, here empty roots and an empty token) shows that e1 is still
  // registered after NVEndSelection(e1). An unknown handle would give -5.
  EXPECT_EQ(NVFetchEnrollment(e1, "https://enroll.test", "", "", &retry, &body), -3);
  EXPECT_EQ(retry, 0);
  EXPECT_EQ(body, nullptr);
  NVEndEnrollment(e1);
  NVEndEnrollment(e2);
}

TEST(EnrollmentCAPI, EntryChecks) {
  int64_t retry = 7;
  char* body = reinterpret_cast<char*>(1);
  uint64_t h = NVBeginEnrollment();
  // Both output pointers are checked before either is written, so with one missing the other keeps
  // its old value: retry stays 7 here, and body keeps its marker in the next call.
  EXPECT_EQ(NVFetchEnrollment(h, "", "", "", &retry, nullptr), -3);
  EXPECT_EQ(retry, 7);  // untouched
  EXPECT_EQ(NVFetchEnrollment(h, "", "", "", nullptr, &body), -3);
  EXPECT_EQ(body, reinterpret_cast<char*>(1));
  // The handle is looked up before the input is judged: these empty strings would otherwise be bad
  // input. Both outputs are still cleared, so a caller can read them after any call that passed
  // two valid pointers.
  EXPECT_EQ(NVFetchEnrollment(h + 1000, "", "", "", &retry, &body), -5);
  EXPECT_EQ(retry, 0);
  EXPECT_EQ(body, nullptr);
  NVEndEnrollment(h);
  retry = 7;
  // An ended handle gives the same -5 as one that was not given out. retry is set to 7 again so
  // that the 0 below must come from this call.
  EXPECT_EQ(NVFetchEnrollment(h, "", "", "", &retry, &body), -5);
  EXPECT_EQ(retry, 0);
  NVEndEnrollment(h);
}

// The text contains '-' and '_', the two characters in which the URL alphabet of base64 differs
// from the standard one, and it has no padding.
const std::string kToken = "-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_8";  // 43 characters, 32 bytes

class EnrollmentCAPIServer : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = nv::testing::CertificateFiles::make(tmp_.path.string(), {"127.0.0.1"});
    port_ = nv::testing::freePort();
    // nginx adds a header to a 503 only with "always"; without that word /busy would carry no
    // Retry-After and the test could not see 120.
    nginx_ = std::make_unique<nv::testing::Nginx>(
        pki_, "server { listen 127.0.0.1:" + std::to_string(port_) +
                  " ssl http2; ssl_certificate @CERT@; ssl_certificate_key @KEY@; ssl_protocols TLSv1.3;"
                  " location = /enroll { return 200 \"{\\\"profile\\\":1}\"; }"
                  " location = /busy { add_header Retry-After 120 always; return 503; } }");
    ASSERT_TRUE(nginx_->ok());
  }
  void TearDown() override {
    // Ends the server while tmp_, which holds its certificate files, still exists.
    nginx_.reset();
  }
  std::string url(const std::string& path) { return "https://127.0.0.1:" + std::to_string(port_) + path; }

  nv::testing::TempDir tmp_{"nv-enroll-capi"};
  nv::testing::CertificateFiles pki_;
  int port_ = 0;
  std::unique_ptr<nv::testing::Nginx> nginx_;
};

TEST_F(EnrollmentCAPIServer, BodyAndRetryAfterThroughThePointers) {
  uint64_t h = NVBeginEnrollment();
  int64_t retry = 7;
  char* body = nullptr;
  // Several fetches under one request.
  EXPECT_EQ(NVFetchEnrollment(h, url("/enroll").c_str(), pki_.caPEM.c_str(), kToken.c_str(), &retry, &body), 200);
  // Stops the test here on null, because EXPECT_STREQ and the checks after it need a real string.
  ASSERT_NE(body, nullptr);
  EXPECT_STREQ(body, "{\"profile\":1}");
  EXPECT_EQ(retry, 0);
  // A returned body belongs to the caller. It is freed before the pointer is reused, as the next
  // fetch overwrites it without freeing.
  NVFree(body);
  body = reinterpret_cast<char*>(1);
  EXPECT_EQ(NVFetchEnrollment(h, url("/busy").c_str(), pki_.caPEM.c_str(), kToken.c_str(), &retry, &body), 503);
  EXPECT_EQ(retry, 120);
  // A body is handed out for the 200 above, not for this 503, so the marker has been replaced by
  // null and nothing needs freeing.
  EXPECT_EQ(body, nullptr);
  // The same URL gave 200 under caPEM, so the roots alone cause the -2. It also shows that the
  // handle still works after a failed answer.
  EXPECT_EQ(NVFetchEnrollment(h, url("/enroll").c_str(), pki_.otherCAPEM.c_str(), kToken.c_str(), &retry, &body), -2);
  NVEndEnrollment(h);
}

TEST(EnrollmentCAPICancel, EndEndsAFetchInFlight) {
  nv::testing::SilentServer silent;
  nv::testing::TempDir dir("nv-enroll-cancel");
  auto pki = nv::testing::CertificateFiles::make(dir.path.string(), {"127.0.0.1"});
  uint64_t h = NVBeginEnrollment();
  std::string u = "https://127.0.0.1:" + std::to_string(silent.port()) + "/enroll";
  auto fetching = std::async(std::launch::async, [&] {
    int64_t retry = 7;
    char* body = nullptr;
    return NVFetchEnrollment(h, u.c_str(), pki.caPEM.c_str(), kToken.c_str(), &retry, &body);
  });
  while (silent.accepted() < 1) std::this_thread::sleep_for(5ms);
  // The loop above has seen the connection arrive, so the fetch is in flight. Ending the handle
  // earlier could give -5 merely because it was unknown, without any cancellation.
  NVEndEnrollment(h);
  // The silent server never answers, so within these 10 seconds only the cancellation should
  // finish the fetch. It reports -5, the code of an unknown handle.
  ASSERT_EQ(fetching.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(fetching.get(), -5);
}

// Races through the C interface against real servers, inside a private network namespace.
class SelectionNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so without root no race is begun on the
    // real network.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
    ASSERT_TRUE(nv::testing::netns::enterPrivate({std::string(kPublicExit) + "/32"}));
    // Interface indexes belong to a network namespace, so the lookup has to follow enterPrivate.
    // Zero would mean that the lookup failed, and NVBeginSelection refuses it.
    index_ = if_nametoindex("lo");
    ASSERT_NE(index_, 0u);
  }
  std::string dial(uint16_t port) { return std::string(kPublicExit) + ":" + std::to_string(port); }
  uint32_t index_ = 0;
};

TEST_F(SelectionNetns, WinnersInFinishingOrder) {
  nv::testing::h2::ExitServer fast, slow;
  nv::testing::h2::ExitServerOptions oldOnly;
  oldOnly.http2 = false;
  nv::testing::h2::ExitServer h1(oldOnly);
  // fastFront and wrongCAFront lead to the same server; their candidates differ in the trusted
  // roots, so a failure of candidate 4 is due to the certificate and not to the server.
  nv::testing::DelayProxy fastFront(fast.address(), 0ms, kPublicExit), slowFront(slow.address(), 250ms, kPublicExit),
      h1Front(h1.address(), 0ms, kPublicExit), wrongCAFront(fast.address(), 0ms, kPublicExit);
  uint16_t refused = 0;
  {
    // Takes a free port and releases it at the end of the block, which leaves a port where a
    // connection is refused.
    nv::testing::SilentServer s(kPublicExit);
    refused = s.port();
  }
  // The slow server stands first and the fast one last. Reporting in list order would give 1
  // before 5; finishing order gives 5 at once and 1 after about 250 ms.
  std::string list = "[" + candidate(1, launch(dial(slowFront.port()), slow.caPEM())) + "," +
                     candidate(2, launch(dial(refused), fast.caPEM())) + "," +
                     candidate(3, launch(dial(h1Front.port()), h1.caPEM())) + "," +
                     candidate(4, launch(dial(wrongCAFront.port()), nv::testing::h2::ExitServer::unrelatedCA())) + "," +
                     candidate(5, launch(dial(fastFront.port()), fast.caPEM())) + "]";
  uint64_t h = NVBeginSelection(index_, 1000, list.c_str());
  ASSERT_NE(h, 0u);
  EXPECT_EQ(next(h), uuid(5));
  EXPECT_EQ(next(h), uuid(1));
  // Candidates 2 (refused), 3 (no HTTP/2) and 4 (wrong roots) leave no trace in the queue: a
  // failed probe is dropped, and the race then ends with null.
  EXPECT_EQ(next(h), "(null)");
  NVEndSelection(h);
  // Probes send no request: the servers saw handshakes only.
  EXPECT_TRUE(fast.seen().empty());
  EXPECT_TRUE(slow.seen().empty());
}

TEST_F(SelectionNetns, ALateSuccessIsNeverReported) {
  nv::testing::h2::ExitServer slow;
  // The proxy holds the connection for 400 ms while the race lasts 100 ms, so the handshake can
  // succeed only after the deadline.
  nv::testing::DelayProxy slowFront(slow.address(), 400ms, kPublicExit);
  std::string list = "[" + candidate(1, launch(dial(slowFront.port()), slow.caPEM())) + "]";
  uint64_t h = NVBeginSelection(index_, 100, list.c_str());
  ASSERT_NE(h, 0u);
  EXPECT_EQ(next(h), "(null)");
  // By now the 400 ms delay has certainly passed. Asking again shows that a success arriving after
  // the end is not queued for a later call.
  std::this_thread::sleep_for(450ms);
  EXPECT_EQ(next(h), "(null)");
  NVEndSelection(h);
  // With 1 ms nothing can finish first either. A thread that lost the processor while it read
  // the list finds its millisecond over and is refused (0), as a deadline already passed must
  // be; so the race is begun again until one begins in time.
  uint64_t h1 = 0;
  for (int i = 0; i < 50 && h1 == 0; ++i) h1 = NVBeginSelection(index_, 1, list.c_str());
  ASSERT_NE(h1, 0u);
  EXPECT_EQ(next(h1), "(null)");
  NVEndSelection(h1);
}

TEST_F(SelectionNetns, EndStopsABlockedNextAtOnce) {
  nv::testing::SilentServer silent(kPublicExit);
  std::string list = "[" + candidate(1, launch(dial(silent.port()), nv::testing::h2::ExitServer::unrelatedCA())) + "]";
  uint64_t h = NVBeginSelection(index_, 1000, list.c_str());
  ASSERT_NE(h, 0u);
  auto waiting = std::async(std::launch::async, [&] { return next(h); });
  while (silent.accepted() < 1) std::this_thread::sleep_for(2ms);
  // The silent server has accepted, so the probe hangs in its handshake and next has nothing to
  // return. The clock starts just before the end that must release it.
  auto t0 = std::chrono::steady_clock::now();
  NVEndSelection(h);
  // The bound is shorter than the race's 1000 ms, so waiting out a whole race would fail here.
  ASSERT_EQ(waiting.wait_for(800ms), std::future_status::ready);
  EXPECT_EQ(waiting.get(), "(null)");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 800ms);
}

}  // namespace
