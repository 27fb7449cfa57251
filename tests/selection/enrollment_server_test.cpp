// The enrollment fetch against a real nginx over HTTP/2 and HTTP/1.1, and against a server
// that never answers.
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/base/base64.hpp"
#include "core/internal/enrollment/fetch.hpp"
#include "tests/selection/loopback.hpp"
#include "tests/support/nginx.hpp"
#include "tests/support/temp_dir.hpp"

namespace nv::enrollment {
namespace {
using namespace std::chrono_literals;

// The byte 0xfb starts with the bits 111110, which is 62: '-' in the URL alphabet but '+' in the
// standard one. The token therefore shows which alphabet is used.
std::string token() { return base64::encodeURL(std::vector<uint8_t>(32, 0xfb)); }

// One nginx serves the whole suite on two ports with the same locations, so each case can be run
// once per protocol. The tests only read from it.
class EnrollmentServer : public ::testing::Test {
 protected:
  // The directory is a static local because it must outlast this function: nginx keeps serving
  // from it in later tests.
  static void SetUpTestSuite() {
    static testing::TempDir dir("nv-enroll");
    pki_ = new testing::CertificateFiles(
        testing::CertificateFiles::make(dir.path.string(), {"enroll.test", "127.0.0.1"}));
    h2_ = testing::freePort();
    h1_ = testing::freePort();
    // The port is a parameter because /moved must point back to its own server. Fetches are POST
    // requests, which nginx refuses for plain files with 405; error_page turns that into a 200
    // with the file's content.
    auto locations = [](int port) {
      return R"(
        location = /enroll { return 200 "[$request_method][$http_authorization][$http_accept]"; }
        location = /busy { add_header Retry-After 120 always; return 503; }
        location = /limited { add_header Retry-After 0 always; return 429; }
        location = /dated { add_header Retry-After "Wed, 21 Oct 2026 07:28:00 GMT" always; return 503; }
        location = /missing { return 404; }
        location = /moved { return 302 https://127.0.0.1:)" +
             std::to_string(port) + R"(/enroll; }
        location /files/ { alias @ROOT@/; error_page 405 =200 $uri; }
      )";
    };
    std::string tls = " ssl_certificate @CERT@; ssl_certificate_key @KEY@; ssl_protocols TLSv1.3; ";
    // The first listener names http2 and the second does not, so the second leaves the client with
    // HTTP/1.1.
    std::string servers = "server { listen 127.0.0.1:" + std::to_string(h2_) + " ssl http2;" + tls +
                          locations(h2_) + " }\nserver { listen 127.0.0.1:" + std::to_string(h1_) + " ssl;" + tls +
                          locations(h1_) + " }\n";
    nginx_ = new testing::Nginx(*pki_, servers);
    std::string root = nginx_->root();
    // The files follow the start because root() comes from the running object. exact and over lie
    // on either side of the limit: kMaxBody bytes pass, one more does not.
    testing::writeFile(root + "/exact", std::string(kMaxBody, 'a'));
    testing::writeFile(root + "/over", std::string(kMaxBody + 1, 'a'));
    // The length 9 is given because a plain C string would end at the zero byte, after 6
    // characters.
    testing::writeFile(root + "/nul", std::string("{\"a\":\"\0\"}", 9));
    // The byte 0xe9 would open a three-byte UTF-8 sequence, but a quote follows, so the text is
    // not valid UTF-8.
    testing::writeFile(root + "/latin1", "{\"a\":\"\xe9\"}");
    testing::writeFile(root + "/utf8", "{\"name\":\"профиль\"}");
  }
  static void TearDownTestSuite() {
    // The server goes first, since it was started from the certificate files.
    delete nginx_;
    delete pki_;
  }

  static std::string url(int port, const std::string& path) { return "https://127.0.0.1:" + std::to_string(port) + path; }

  static testing::CertificateFiles* pki_;
  static testing::Nginx* nginx_;
  static int h2_, h1_;
};
testing::CertificateFiles* EnrollmentServer::pki_;
testing::Nginx* EnrollmentServer::nginx_;
int EnrollmentServer::h2_, EnrollmentServer::h1_;

// A wait of 0, a date and a missing header all give 60; the 120 of /busy is taken as it stands.
// Rejected bodies came with status 200, so they carry no wait.
TEST_F(EnrollmentServer, ResultTable) {
  ASSERT_TRUE(nginx_->ok());
  struct Case {
    const char* path;
    int code;
    int64_t retryAfter;
  } cases[] = {
      {"/busy", 503, 120},    {"/limited", 429, 60},     {"/dated", 503, 60},  {"/missing", 404, 60},
      {"/moved", 302, 60},  // the redirect is the answer; it is not followed
      {"/files/over", kBadBody, 0}, {"/files/nul", kBadBody, 0}, {"/files/latin1", kBadBody, 0},
  };
  for (int port : {h2_, h1_}) {
    for (const auto& c : cases) {
      auto r = FetchBlocking(nullptr, url(port, c.path), pki_->caPEM, token());
      EXPECT_EQ(r.code, c.code) << port << c.path;
      EXPECT_EQ(r.retryAfter, c.retryAfter) << port << c.path;
      EXPECT_TRUE(r.body.empty()) << port << c.path;
    }
    auto ok = FetchBlocking(nullptr, url(port, "/enroll"), pki_->caPEM, token());
    EXPECT_EQ(ok.code, 200) << port;
    EXPECT_EQ(ok.retryAfter, 0);
    // The server echoes what it received, which proves the method, the token and the accepted type
    // from its side.
    EXPECT_EQ(ok.body, "[POST][Bearer " + token() + "][application/json]") << port;
    auto exact = FetchBlocking(nullptr, url(port, "/files/exact"), pki_->caPEM, token());
    EXPECT_EQ(exact.code, 200) << port;
    // The limit is inclusive: the table rejects a body one byte longer.
    EXPECT_EQ(exact.body.size(), kMaxBody);
    auto utf8 = FetchBlocking(nullptr, url(port, "/files/utf8"), pki_->caPEM, token());
    EXPECT_EQ(utf8.code, 200);
    EXPECT_EQ(utf8.body, "{\"name\":\"профиль\"}");
  }
}

TEST_F(EnrollmentServer, OnlyTheGivenRootsAreTrusted) {
  // The server's chain is sound, but not under the roots the configuration gives.
  for (int port : {h2_, h1_}) {
    auto r = FetchBlocking(nullptr, url(port, "/enroll"), pki_->otherCAPEM, token());
    // The same request succeeds under caPEM in ResultTable, so the roots make the difference.
    EXPECT_EQ(r.code, kCertificateFailure) << port;
  }
  // Without roots nothing is fetched at all: the system roots are never a fallback.
  EXPECT_EQ(FetchBlocking(nullptr, url(h2_, "/enroll"), "", token()).code, kBadInput);
}

TEST(EnrollmentSilent, DeadlineIsATransportFailureAndCancelIsItsOwnCode) {
  testing::SilentServer silent;
  std::string u = "https://127.0.0.1:" + std::to_string(silent.port()) + "/enroll";
  testing::TempDir dir("nv-enroll-silent");
  // The name in the certificate does not matter: the silent server never gets as far as presenting
  // one. The fetch merely needs usable roots to start.
  std::string ca = testing::CertificateFiles::make(dir.path.string(), {"x.test"}).caPEM;
  auto [ctx, cancel] = Context::withTimeout(nullptr, 200ms);
  auto r = FetchBlocking(ctx, u, ca, token());
  EXPECT_EQ(r.code, kTransportFailure);
  // Exactly one connection means that the fetch did not try again, and the thread below relies on
  // it when it waits for the second.
  EXPECT_EQ(silent.accepted(), 1);

  auto [ctx2, cancel2] = Context::withTimeout(nullptr, 25s);
  // cancel2 is copied into c because a structured binding cannot portably be captured by a lambda.
  std::thread ender([&, c = cancel2] {
    while (silent.accepted() < 2) std::this_thread::sleep_for(5ms);
    c();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r2 = FetchBlocking(ctx2, u, ca, token());
  ender.join();
  EXPECT_EQ(r2.code, kCanceled);
  // The limit lies far below the 25 s deadline, so the cancellation and not the timeout ended the
  // fetch.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

}  // namespace
}  // namespace nv::enrollment
