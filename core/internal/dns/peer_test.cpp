// The codec against real DNS software on loopback: dnsmasq answers our queries, and kdig's
// queries are decoded and answered by us.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/internal/dns/message.hpp"
#include "tests/support/child_process.hpp"

extern char** environ;

namespace nv::dns {
namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

IPAddr ip(const char* s) { return *IPAddr::parse(s); }

using nv::testing::Child;
using nv::testing::haveTool;

// Closes the descriptor at the end of the scope, including when an ASSERT leaves the test early. A
// negative value from a failed socket or accept call is left alone.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Takes the port in host order. Port 0 asks the kernel to choose a free one at bind, which
// getsockname then reveals.
sockaddr_in loopback(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

// Makes blocking reads and writes fail after ms milliseconds, so a silent peer fails the test
// instead of hanging it. Seconds and microseconds are split: 1500 becomes 1 s and 500000 us.
void boundWait(int fd, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A port free for both UDP and TCP on 127.0.0.1 at the time of asking.
uint16_t freePort() {
  // The kernel picks a UDP port, then the same number is tried for TCP; if it is taken there, the
  // next round starts with a new one. Both sockets close on return, so another process may still
  // take the port before the caller uses it. Returns 0 after 50 failed rounds.
  for (int i = 0; i < 50; ++i) {
    Fd u(socket(AF_INET, SOCK_DGRAM, 0));
    auto sa = loopback(0);
    socklen_t len = sizeof sa;
    if (bind(u.fd, (sockaddr*)&sa, sizeof sa) != 0) continue;
    // Overwrites the zero port in sa with the chosen one; without this the TCP bind would get some
    // unrelated port.
    getsockname(u.fd, (sockaddr*)&sa, &len);
    Fd t(socket(AF_INET, SOCK_STREAM, 0));
    if (bind(t.fd, (sockaddr*)&sa, sizeof sa) == 0) return ntohs(sa.sin_port);
  }
  return 0;
}

// With edns the query carries an OPT record offering 1232 bytes of UDP payload; without it the
// server must keep UDP replies within 512.
Message query(uint16_t id, std::string name, uint16_t type, bool edns) {
  Message m;
  m.header.id = id;
  m.header.rd = true;
  m.questions.push_back({std::move(name), type, kClassIN});
  if (edns) m.additionals.push_back(Record::opt(1232));
  return m;
}

// Sends one datagram and waits up to ms for one reply. A failed send, a timeout and an empty
// datagram all give nullopt. Neither the id nor the content is checked here; callers decode the
// bytes themselves.
std::optional<Bytes> udpExchange(uint16_t port, const Bytes& q, int ms) {
  Fd s(socket(AF_INET, SOCK_DGRAM, 0));
  boundWait(s.fd, ms);
  auto sa = loopback(port);
  if (sendto(s.fd, q.data(), q.size(), 0, (sockaddr*)&sa, sizeof sa) != ssize_t(q.size()))
    return std::nullopt;
  // Large enough for any UDP payload, so recv never cuts a reply short.
  Bytes buf(65535);
  ssize_t n = recv(s.fd, buf.data(), buf.size(), 0);
  if (n <= 0) return std::nullopt;
  buf.resize(size_t(n));
  return buf;
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs a private dnsmasq for each test, with its hosts file and log in a temporary directory.
// port_ stays 0 until the server has answered a probe, and tests talk to it through ask() or a
// socket of their own.
class Dnsmasq : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveTool("dnsmasq")) GTEST_SKIP() << "dnsmasq is not installed (scripts/setup.sh)";
    dir_ = fs::temp_directory_path() / ("nv-dns-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    std::ofstream hosts(dir_ / "hosts");
    hosts << "192.0.2.10 host.neravel.test\n2001:db8::10 host.neravel.test\n";
    // Forty A records take at least 16 octets each even with compressed owners, 640 in all, which
    // cannot fit a 512-byte reply.
    for (int i = 1; i <= 40; ++i) hosts << "198.51.100." << i << " many.neravel.test\n";
    // Flushes the file; dnsmasq reads it as soon as it starts.
    hosts.close();
    // When started as root, dnsmasq switches to an unprivileged user, which must still be able to
    // enter the directory and read the hosts file, whatever the umask.
    fs::permissions(dir_, fs::perms::all);
    fs::permissions(dir_ / "hosts", fs::perms::owner_read | fs::perms::owner_write |
                                        fs::perms::group_read | fs::perms::others_read);
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
      uint16_t port = freePort();
      // The empty configuration, --no-resolv and --no-hosts keep the machine's own DNS settings
      // out of the answers. --local has unknown names under neravel.test answered here instead of
      // forwarded, which the NXDOMAIN check needs. -k keeps the server in the foreground, so the
      // child process is the server itself.
      child_ = std::make_unique<Child>(
          std::vector<std::string>{"dnsmasq", "-k", "--conf-file=/dev/null", "--no-resolv",
                                   "--no-hosts", "--addn-hosts=" + (dir_ / "hosts").string(),
                                   "--listen-address=127.0.0.1", "--bind-interfaces",
                                   "--port=" + std::to_string(port), "--pid-file=",
                                   "--local=/neravel.test/",
                                   "--cname=alias.neravel.test,host.neravel.test"},
          dir_ / "dnsmasq.log");
      ASSERT_TRUE(child_->started());
      // Ready once it answers; a lost port race shows as no answer and a new attempt.
      Bytes probe = encode(query(1, "host.neravel.test.", kTypeA, false)).value;
      // A hundred probes of at most 100 ms bound an attempt to about ten seconds. Any reply counts
      // as ready.
      for (int i = 0; i < 100; ++i) {
        if (udpExchange(port, probe, 100)) {
          port_ = port;
          break;
        }
      }
    }
    ASSERT_NE(port_, 0) << readAll(dir_ / "dnsmasq.log");
  }
  // The server goes first, since its log and hosts file live in the directory. dir_ is empty when
  // the test was skipped before creating it, and the error_code overload keeps a failed removal
  // from throwing.
  void TearDown() override {
    child_.reset();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // One UDP round trip. It uses EXPECT because ASSERT cannot be used in a function that returns a
  // value; without a reply the caller gets an empty Message after the failure is recorded.
  Message ask(const Message& q) {
    auto reply = udpExchange(port_, encode(q).value, 5000);
    EXPECT_TRUE(reply);
    if (!reply) return {};
    auto m = decode(*reply);
    EXPECT_FALSE(m.err) << errorText(m.err);
    return m.value;
  }

  fs::path dir_;
  std::unique_ptr<Child> child_;
  uint16_t port_ = 0;
};

TEST_F(Dnsmasq, AnswersOurQueriesOverUdp) {
  auto a = ask(query(0x4242, "HOST.neravel.test.", kTypeA, true));
  EXPECT_EQ(a.header.id, 0x4242);
  EXPECT_TRUE(a.header.qr);
  EXPECT_EQ(a.header.rcode, kNoError);
  ASSERT_EQ(a.questions.size(), 1u);
  // Compared without regard to case, so the test does not depend on how the server echoes the
  // capitals in the query.
  EXPECT_TRUE(sameName(a.questions[0].name, "host.neravel.test."));
  ASSERT_EQ(a.answers.size(), 1u);
  EXPECT_EQ(a.answers[0].address, ip("192.0.2.10"));
  ASSERT_NE(a.opt(), nullptr);

  auto six = ask(query(2, "host.neravel.test.", kTypeAAAA, false));
  ASSERT_EQ(six.answers.size(), 1u);
  EXPECT_EQ(six.answers[0].type, kTypeAAAA);
  EXPECT_EQ(six.answers[0].address, ip("2001:db8::10"));

  auto chain = ask(query(3, "alias.neravel.test.", kTypeA, false));
  // An alias brings two records, the CNAME and then the address of its target, so the second is
  // owned by the target name.
  ASSERT_EQ(chain.answers.size(), 2u);
  EXPECT_EQ(chain.answers[0].type, kTypeCNAME);
  EXPECT_EQ(chain.answers[0].target, "host.neravel.test.");
  EXPECT_EQ(chain.answers[1].name, "host.neravel.test.");
  EXPECT_EQ(chain.answers[1].address, ip("192.0.2.10"));

  auto none = ask(query(4, "missing.neravel.test.", kTypeA, false));
  EXPECT_EQ(none.header.rcode, kNXDomain);

  // 40 addresses do not fit 512 bytes: dnsmasq truncates for a client without EDNS.
  auto many = ask(query(5, "many.neravel.test.", kTypeA, false));
  EXPECT_TRUE(many.header.tc);
  EXPECT_LT(many.answers.size(), 40u);
}

// Two queries go out in one send and the replies are read three bytes at a time, so pieces end
// inside length prefixes and messages. Decoding must work from what FrameReader puts together.
TEST_F(Dnsmasq, AnswersOverTcpReadInSmallPieces) {
  Fd s(socket(AF_INET, SOCK_STREAM, 0));
  boundWait(s.fd, 5000);
  auto sa = loopback(port_);
  ASSERT_EQ(connect(s.fd, (sockaddr*)&sa, sizeof sa), 0);
  Bytes out = frame(encode(query(10, "many.neravel.test.", kTypeA, false)).value).value;
  Bytes second = frame(encode(query(11, "alias.neravel.test.", kTypeA, false)).value).value;
  out.insert(out.end(), second.begin(), second.end());
  ASSERT_EQ(send(s.fd, out.data(), out.size(), 0), ssize_t(out.size()));
  FrameReader r;
  std::vector<Message> got;
  uint8_t piece[3];
  while (got.size() < 2) {
    ssize_t n = recv(s.fd, piece, sizeof piece, 0);
    // Catches both a closed stream (0) and the five-second timeout (-1).
    ASSERT_GT(n, 0) << "stream ended after " << got.size() << " replies";
    r.feed(std::span(piece, size_t(n)));
    while (auto msg = r.next()) {
      auto m = decode(*msg);
      ASSERT_FALSE(m.err) << errorText(m.err);
      got.push_back(m.value);
    }
  }
  ASSERT_FALSE(r.error());
  // dnsmasq may answer pipelined queries in any order.
  if (got[0].header.id != 10) std::swap(got[0], got[1]);
  // TCP replies are not held to 512 bytes, so the name truncated over UDP must come back whole.
  EXPECT_FALSE(got[0].header.tc);
  ASSERT_EQ(got[0].answers.size(), 40u);
  // The order of the addresses is not fixed, so the test counts distinct ones: 40 records and 40
  // different values mean none is lost or repeated.
  std::set<IPAddr> seen;
  for (const auto& rr : got[0].answers) {
    EXPECT_EQ(rr.name, "many.neravel.test.");
    seen.insert(rr.address);
  }
  EXPECT_EQ(seen.size(), 40u);
  EXPECT_TRUE(seen.count(ip("198.51.100.40")));
  EXPECT_EQ(got[1].header.id, 11);
  EXPECT_EQ(got[1].answers.size(), 2u);
}

// kdig sends its query to us; we decode it and answer, and kdig must print our answer.
class Kdig : public ::testing::TestWithParam<bool> {};

// Plays the server for one exchange. The socket is bound, and for TCP listening, before kdig
// starts, so a query that comes early waits in the kernel until it is read.
TEST_P(Kdig, QueryDecodesAndOurAnswerIsRead) {
  if (!haveTool("kdig")) GTEST_SKIP() << "kdig is not installed (scripts/setup.sh)";
  bool tcp = GetParam();
  Fd s(socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0));
  boundWait(s.fd, 10000);
  auto sa = loopback(0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(bind(s.fd, (sockaddr*)&sa, sizeof sa), 0);
  ASSERT_EQ(getsockname(s.fd, (sockaddr*)&sa, &len), 0);
  if (tcp) {
    ASSERT_EQ(listen(s.fd, 1), 0);
  }
  fs::path out = fs::temp_directory_path() / ("nv-kdig-" + std::to_string(getpid()) + ".txt");
  // +retry=0 limits kdig to one try, matching the single query read below. The mixed-case name
  // shows whether decoding preserves letter case.
  Child kdig({"kdig", "@127.0.0.1", "-p", std::to_string(ntohs(sa.sin_port)), tcp ? "+tcp" : "+notcp",
              "+retry=0", "+timeout=5", "+edns", "+nocookie", "+noidn", "WWW.Neravel.TEST.", "AAAA"},
             out);
  ASSERT_TRUE(kdig.started());

  Bytes q;
  sockaddr_in peer{};
  socklen_t plen = sizeof peer;
  std::unique_ptr<Fd> conn;
  FrameReader frames;
  if (tcp) {
    conn = std::make_unique<Fd>(accept(s.fd, nullptr, nullptr));
    ASSERT_GE(conn->fd, 0);
    boundWait(conn->fd, 10000);
    uint8_t piece[5];
    std::optional<Bytes> msg;
    // Asks for a message before each read and stops at the first whole one; five-byte pieces make
    // the reader join several of them.
    while (!(msg = frames.next())) {
      ssize_t n = recv(conn->fd, piece, sizeof piece, 0);
      ASSERT_GT(n, 0);
      frames.feed(std::span(piece, size_t(n)));
    }
    q = *msg;
  } else {
    q.resize(65535);
    // Records kdig's address in peer, as the UDP socket is not connected and the answer needs a
    // destination. Over TCP peer stays unused and conn carries the reply.
    ssize_t n = recvfrom(s.fd, q.data(), q.size(), 0, (sockaddr*)&peer, &plen);
    ASSERT_GT(n, 0);
    q.resize(size_t(n));
  }
  auto m = decode(q);
  ASSERT_FALSE(m.err) << errorText(m.err);
  EXPECT_FALSE(m.value.header.qr);
  EXPECT_EQ(m.value.header.opcode, 0);
  EXPECT_TRUE(m.value.header.rd);
  ASSERT_EQ(m.value.questions.size(), 1u);
  EXPECT_EQ(m.value.questions[0].name, "WWW.Neravel.TEST.");  // case kept as sent
  EXPECT_EQ(m.value.questions[0].type, kTypeAAAA);
  EXPECT_EQ(m.value.questions[0].cls, kClassIN);
  ASSERT_NE(m.value.opt(), nullptr);
  EXPECT_GE(m.value.opt()->cls, 512);
  // The query packs again to the very bytes kdig sent.
  EXPECT_EQ(encode(m.value).value, q);

  // Starting from the decoded query keeps its id, question and OPT record; kdig matches the reply
  // to its query by id and question.
  Message reply = m.value;
  reply.header.qr = reply.header.ra = true;
  reply.answers = {Record::cname("WWW.Neravel.TEST.", 77, "edge.neravel.test."),
                   Record::aaaa("edge.neravel.test.", 30, ip("2a0b:1::53"))};
  Bytes wire = encode(reply).value;
  if (tcp) {
    Bytes framed = frame(wire).value;
    ASSERT_EQ(send(conn->fd, framed.data(), framed.size(), 0), ssize_t(framed.size()));
  } else {
    ASSERT_EQ(sendto(s.fd, wire.data(), wire.size(), 0, (sockaddr*)&peer, plen), ssize_t(wire.size()));
  }
  // Waits for kdig to exit before reading the file, so that its output is complete.
  EXPECT_EQ(kdig.wait(), 0);
  std::string text = readAll(out);
  std::error_code ec;
  fs::remove(out, ec);
  EXPECT_NE(text.find("status: NOERROR"), std::string::npos) << text;
  EXPECT_NE(text.find("CNAME\tedge.neravel.test."), std::string::npos) << text;
  EXPECT_NE(text.find("AAAA\t2a0b:1::53"), std::string::npos) << text;
}

// The parameter selects the transport: false runs over UDP, true over TCP.
INSTANTIATE_TEST_SUITE_P(Transports, Kdig, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "tcp" : "udp"; });

}  // namespace
}  // namespace nv::dns
