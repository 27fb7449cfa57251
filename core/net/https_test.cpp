/*
 * Exercises fetch end to end against an nginx started once for the suite, and against a bare
 * listening socket for the deadline and cancellation cases. Tests go through get, which fills in
 * what the test left blank, runs the coroutine on its own io_context and returns the finished
 * result. The URL names a host while the dial goes to loopback, so certificate names are checked
 * without a DNS lookup. Several cases loop over both ports, so HTTP/2 and HTTP/1.1 must give the
 * same answers.
 */
#include "core/net/https.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "tests/support/nginx.hpp"

namespace nv::net {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

// One nginx with an HTTP/2 server and an HTTP/1.1-only server, a certificate for
// "portal.test", localhost and 127.0.0.1, and files at the body limit and one byte past it.
class HttpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps parallel runs of this binary from sharing a directory.
    std::string dir = "/tmp/nv-https-" + std::to_string(::getpid());
    pki_ =
        new testing::CertificateFiles(testing::CertificateFiles::make(dir, {"portal.test", "localhost", "127.0.0.1"}));
    h2_ = testing::freePort();
    h1_ = testing::freePort();
    // The /headers reply echoes what nginx received, which shows the request from the server's
    // side. Retry-After needs "always" because nginx otherwise leaves add_header out of a 503.
    std::string locations = R"(
      location = /ok { return 200 "hello"; }
      location = /headers { return 200 "[$http_accept_encoding][$http_x_probe][$request_method][$content_length]"; }
      location = /busy { add_header Retry-After 120 always; return 503 "busy"; }
      location = /moved { return 302 https://elsewhere.test/; }
      location /files/ { alias @ROOT@/; }
    )";
    std::string servers = "server { listen 127.0.0.1:" + std::to_string(h2_) +
                          " ssl http2; ssl_certificate @CERT@; ssl_certificate_key @KEY@; ssl_protocols TLSv1.3; " +
                          locations + " }\nserver { listen 127.0.0.1:" + std::to_string(h1_) +
                          " ssl; ssl_certificate @CERT@; ssl_certificate_key @KEY@; ssl_protocols TLSv1.3; " +
                          locations + " }\n";
    nginx_ = new testing::Nginx(*pki_, servers);
    // The default maxBody is 1 << 20, so 1048576 bytes just fit and 1048577 do not.
    testing::writeFile(nginx_->root() + "/exact", std::string(1 << 20, 'a'));
    testing::writeFile(nginx_->root() + "/over", std::string((1 << 20) + 1, 'a'));
  }
  static void TearDownTestSuite() {
    // nginx goes first, while the files it was configured with still exist; pki_ goes last because
    // the rm command reads its dir.
    delete nginx_;
    testing::run("rm -rf " + pki_->dir);
    delete pki_;
  }

  // Only empty fields get defaults: a request with its own URL ignores path, but port still picks
  // the dial target through connectTo.
  Result<HttpResponse> get(int port, const std::string& path, HttpsOptions o = {}, HttpRequest req = {},
                           ContextPtr ctx = nullptr) {
    if (o.trustPEM.empty()) o.trustPEM = pki_->caPEM;
    if (req.url.empty()) req.url = "https://portal.test:" + std::to_string(port) + path;
    if (o.connectTo.empty()) o.connectTo = "127.0.0.1:" + std::to_string(port);
    if (!ctx) ctx = Context::background();
    asio::io_context io;
    auto f = asio::co_spawn(io, fetch(ctx, req, o), asio::use_future);
    // Blocks until the coroutine has ended, so the future is ready afterwards; its get rethrows
    // anything fetch threw.
    io.run();
    return f.get();
  }

  static testing::CertificateFiles* pki_;
  static testing::Nginx* nginx_;
  static int h2_, h1_;
};
testing::CertificateFiles* HttpsTest::pki_;
testing::Nginx* HttpsTest::nginx_;
int HttpsTest::h2_, HttpsTest::h1_;

TEST_F(HttpsTest, BothProtocolsByALPN) {
  ASSERT_TRUE(nginx_->ok());
  for (int port : {h2_, h1_}) {
    auto r = get(port, "/ok");
    ASSERT_TRUE(r) << errorText(r.err);
    EXPECT_EQ(r.value.status, 200);
    EXPECT_EQ(r.value.body, "hello");
    EXPECT_EQ(r.value.protocol, port == h2_ ? "h2" : "http/1.1");
  }
  HttpsOptions onlyOld;
  // The loop above got h2 from this same port, so the result here depends on the client's list.
  onlyOld.alpn = {"http/1.1"};
  EXPECT_EQ(get(h2_, "/ok", onlyOld).value.protocol, "http/1.1");
}

TEST_F(HttpsTest, RequestHeadersBodiesAndNoCompression) {
  for (int port : {h2_, h1_}) {
    HttpRequest req;
    req.method = "POST";
    req.url = "https://portal.test:" + std::to_string(port) + "/headers";
    req.headers = {{"X-Probe", "v1"}};
    req.body = "{\"a\":1}";
    auto r = get(port, "", {}, req);
    ASSERT_TRUE(r) << errorText(r.err);
    // The empty first bracket shows that no Accept-Encoding was sent; 7 is the byte length of the
    // JSON body.
    EXPECT_EQ(r.value.body, "[][v1][POST][7]") << port;
  }
  HttpRequest bad;
  bad.url = "https://portal.test:" + std::to_string(h2_) + "/ok";
  // A caller's own Accept-Encoding is refused, with the same error as a bad URL.
  bad.headers = {{"Accept-Encoding", "gzip"}};
  EXPECT_TRUE(is(get(h2_, "", {}, bad).err, ErrURL));
}

TEST_F(HttpsTest, StatusesRetryAfterAndRedirectsNotFollowed) {
  for (int port : {h2_, h1_}) {
    auto busy = get(port, "/busy");
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy.value.status, 503);
    EXPECT_EQ(busy.value.header("retry-after"), "120");
    auto moved = get(port, "/moved");
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved.value.status, 302);
    // Header names are stored in lower case, so the capital L also covers the case-insensitive
    // lookup.
    EXPECT_EQ(moved.value.header("Location"), "https://elsewhere.test/");
  }
}

TEST_F(HttpsTest, BodyLimitAtItsBoundary) {
  for (int port : {h2_, h1_}) {
    auto exact = get(port, "/files/exact");
    ASSERT_TRUE(exact) << errorText(exact.err);
    EXPECT_FALSE(exact.value.truncated);
    EXPECT_EQ(exact.value.body.size(), size_t(1) << 20);
    auto over = get(port, "/files/over");
    ASSERT_TRUE(over) << errorText(over.err);
    EXPECT_TRUE(over.value.truncated) << port;
    // No exact size is expected, since a declared length above the limit may stop reading early;
    // contentLength still reports the full 1048577.
    EXPECT_LE(over.value.body.size(), size_t(1) << 20);
    EXPECT_EQ(over.value.contentLength, (uint64_t(1) << 20) + 1);
  }
}

TEST_F(HttpsTest, TrustIsOnlyTheGivenRoots) {
  HttpsOptions wrong;
  wrong.trustPEM = pki_->otherCAPEM;
  auto r = get(h2_, "/ok", wrong);
  EXPECT_TRUE(is(r.err, ErrCertificate)) << errorText(r.err);
  HttpRequest otherName;
  // The dial still reaches the server through connectTo, so the failure comes from the name check
  // and not from a lookup.
  otherName.url = "https://not-the-name.test:" + std::to_string(h2_) + "/ok";
  EXPECT_TRUE(is(get(h2_, "", {}, otherName).err, ErrCertificate));
}

TEST_F(HttpsTest, DeadlineAndCancellation) {
  // A server that accepts and never answers.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so the kernel picks a free one and getsockname reads it back below.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 4);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);

  HttpsOptions quick;
  // The listen backlog completes the TCP connect without an accept, so the client is left waiting
  // for a TLS reply. The 5s bound is loose for slow machines yet well under the default 30s, which
  // proves this value is used.
  quick.timeout = 200ms;
  auto started = std::chrono::steady_clock::now();
  auto r = get(port, "/ok", quick);
  EXPECT_TRUE(hasKind(r.err, kindTimeout)) << errorText(r.err);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  auto [ctx, cancel] = Context::withCancel(nullptr);
  // get blocks this thread, so the cancel has to come from another one, 50ms into the exchange.
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  auto c = get(port, "/ok", {}, {}, ctx);
  // Must precede any return from the test, as destroying a joinable thread terminates the process.
  t.join();
  EXPECT_TRUE(is(c.err, ErrCanceled)) << errorText(c.err);
  ::close(fd);
}

TEST_F(HttpsTest, RefusesUnsupportedURLs) {
  // In order: wrong scheme, userinfo, a fragment, an empty host and text that is no URI.
  for (const char* url : {"http://portal.test/x", "https://user@portal.test/x", "https://portal.test/x#frag",
                          "https:///x", "not a url"}) {
    HttpRequest req;
    req.url = url;
    EXPECT_TRUE(is(get(h2_, "", {}, req).err, ErrURL)) << url;
  }
}

}  // namespace
}  // namespace nv::net
