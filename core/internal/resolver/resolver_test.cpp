// The virtual resolver against real DNS servers on loopback: dnsmasq stands for the public
// resolvers and for the tunnel's, unbound's DNS-over-HTTPS (with a test CA) for the operator
// that recovery asks, nginx for DNS-over-HTTPS servers that answer wrongly.
#include "core/internal/resolver/resolver.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/internal/config/settings.hpp"
#include "core/internal/split/addresses/addresses.hpp"
#include "core/internal/split/alias_table.hpp"
#include "core/internal/resolver/dns_recovery.hpp"
#include "core/internal/resolver/resolver_testing.hpp"
#include "core/net/https.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/nginx.hpp"
#include "tests/support/run.hpp"
#include "tests/support/certificate_files.hpp"

extern char** environ;

namespace nv::resolver {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using dns::Message;

// Dereferences the parse result unchecked, so it is only for literals known to be well formed.
IPAddr ip(const char* s) { return *IPAddr::parse(s); }

// Names under "ru." and addresses in 95.0.0.0/8 are domestic.
class TestPolicy final : public rupolicy::Policy {
 public:
  bool Domain(std::string_view name) const override {
    // Compares the last four characters, dots included: "bank.ru." matches, "guru." does not.
    // Upper case does not match either, so a test that asks for "SHOP.ru." also shows that the
    // name is lower-cased before the policy sees it.
    return name == "ru." || (name.size() > 3 && name.substr(name.size() - 4) == ".ru.");
  }
  bool IP(const IPAddr& a) const override { return a.is4() && a.bytes4()[0] == 95; }
};

// The name must be fully qualified, with its final dot. With edns an OPT record announces that the
// client takes UDP responses of up to 1,232 bytes; without it the limit is the classic 512.
Message makeQuery(std::string name, uint16_t type, uint16_t id = 0x2b2b, bool edns = false) {
  Message m;
  m.header.id = id;
  m.header.rd = true;
  m.questions.push_back({std::move(name), type, dns::kClassIN});
  if (edns) m.additionals.push_back(dns::Record::opt(1232));
  return m;
}

Bytes wire(const Message& m) { return dns::encode(m).value; }

std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using nv::testing::runAwaitable;

using nv::testing::Child;

// A port on 127.0.0.1 free for both UDP and TCP a moment ago.
uint16_t freeDualPort() {
  // The kernel picks a UDP port, then TCP tries the same number. If TCP has it in use, the next
  // round starts with another port; 0 means that 50 rounds failed. Both sockets are closed before
  // returning, so another process may still take the port and callers have to retry with a new
  // one.
  for (int i = 0; i < 50; ++i) {
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    // sa goes in with port 0 and getsockname() writes the chosen port back into it, which the TCP
    // bind below then reuses.
    bool ok = bind(u, (sockaddr*)&sa, sizeof sa) == 0 && getsockname(u, (sockaddr*)&sa, &len) == 0;
    int t = socket(AF_INET, SOCK_STREAM, 0);
    ok = ok && bind(t, (sockaddr*)&sa, sizeof sa) == 0;
    close(u);
    close(t);
    if (ok) return ntohs(sa.sin_port);
  }
  return 0;
}

// Shows only that something accepts connections on the port; no TLS or DNS is spoken.
bool tcpOpen(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, (sockaddr*)&sa, sizeof sa) == 0;
  close(fd);
  return ok;
}

// Whether a UDP query on the port gets any reply within 100 ms.
bool udpAnswers(uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  timeval tv{0, 100000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Bytes q = wire(makeQuery("shop.ru.", dns::kTypeA, 7));
  // Sending succeeds even when nobody listens, so only a received reply proves that the server is
  // up. The socket is unconnected and does not report a refused port, so a miss costs the full
  // receive timeout.
  sendto(fd, q.data(), q.size(), 0, (sockaddr*)&sa, sizeof sa);
  uint8_t buf[512];
  bool ok = recv(fd, buf, sizeof buf, 0) > 0;
  close(fd);
  return ok;
}

constexpr const char* kPublic = "9.9.9.9";      // stands for a public resolver in the table
constexpr const char* kUnlisted = "9.9.9.10";   // a public resolver without DNS-over-HTTPS
constexpr const char* kTunnel = "10.64.0.53";    // the tunnel's resolver
// Both the name in the settings table and the name in the test certificate, so the TLS name check
// can succeed although the connection goes to loopback.
constexpr const char* kDoHHost = "doh.neravel.test";

// dnsmasq on 127.0.0.1 answering from a hosts file, TTL 300, replies over UDP cut at 512 bytes.
class Peers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/sbin/dnsmasq", X_OK) != 0) GTEST_SKIP() << "dnsmasq is not installed (scripts/setup.sh)";
    dir_ = fs::temp_directory_path() / ("nv-resolver-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    // dnsmasq gives up root when it is started as root, and must still be able to reach the hosts
    // file as another user.
    fs::permissions(dir_, fs::perms::all);
    {
      // The inner scope closes the stream, so the hosts file is complete on disk before dnsmasq
      // reads it.
      std::ofstream hosts(dir_ / "hosts");
      // shop.ru has ordinary addresses, bank.ru one that TestPolicy calls direct. cdn.ru, loop.ru
      // and gone.ru hold alias-range addresses, which call for recovery. mixed.ru adds a private
      // address to an alias-range one.
      hosts << "93.184.216.34 shop.ru\n2a00:1450:4001::1 shop.ru\n95.1.2.3 bank.ru\n93.1.2.3 news.example\n"
            << "198.18.0.7 cdn.ru\n93.184.216.35 cdn.ru\n198.18.0.8 loop.ru\n198.18.0.9 gone.ru\n"
            << "198.18.0.10 mixed.ru\n10.0.0.1 mixed.ru\n";
      // Forty A records of 16 bytes make 640; with the 12-byte header and the 18-byte question the
      // answer is 670 bytes. That is over 512 and under 1,232, so the size limit alone decides
      // between a full and a cut response.
      for (int i = 1; i <= 40; ++i) hosts << "93.2.0." << i << " many.example\n";
    }
    // port_ is set only once dnsmasq has answered on the port. If another process took it in
    // between, the next attempt starts over with a new one.
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
      uint16_t port = freeDualPort();
      dnsmasq_ = std::make_unique<Child>(
          std::vector<std::string>{"/usr/sbin/dnsmasq", "-k", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                                   "--addn-hosts=" + (dir_ / "hosts").string(), "--listen-address=127.0.0.1",
                                   "--bind-interfaces", "--port=" + std::to_string(port), "--pid-file=",
                                   "--local-ttl=300", "--edns-packet-max=512", "--local=/ru/", "--local=/example/"},
          dir_ / "dnsmasq.log");
      // No sleep is needed here: an unanswered probe waits 100 ms by itself, so one attempt lasts
      // about 5 s at most.
      for (int i = 0; i < 50; ++i) {
        if (udpAnswers(port)) {
          port_ = port;
          break;
        }
      }
    }
    ASSERT_NE(port_, 0) << readAll(dir_ / "dnsmasq.log");

    dnsmasq = "127.0.0.1:" + std::to_string(port_);
    // Routes map the address the resolver asks for to the real one on loopback, while the logs
    // keep the address asked for. One dnsmasq plays every resolver, so the logs, not the answers,
    // tell which path a query took. An address without a route counts as a resolver that cannot be
    // reached.
    direct.routes = {{std::string(kPublic) + ":53", dnsmasq}, {std::string(kUnlisted) + ":53", dnsmasq}};
    tunnel.routes = {{std::string(kTunnel) + ":53", dnsmasq}};

    config::Settings s = config::defaultSettings();
    // kPublic is listed and kUnlisted is not, which is what separates a recovery that may be tried
    // from one that must be refused.
    s.dnsOverHTTPS = {{ip(kPublic), kDoHHost}, {ip("9.9.9.11"), kDoHHost},
                      {ip("2620:fe::9"), kDoHHost}, {ip("2620:fe::10"), kDoHHost},
                      {ip("8.8.8.8"), "dns.other.test"}, {ip("8.8.4.4"), "dns.other.test"},
                      {ip("2001:4860:4860::8888"), "dns.other.test"}, {ip("2001:4860:4860::8844"), "dns.other.test"}};
    // The resolver finds this table in the settings, not in ResolverEnv, so it has to be in place
    // before a lookup needs recovery.
    config::setSettings(s);

    answer.policy = &policy;
    // Every resolver a test makes through env() shares this alias table, so aliases.real() can
    // undo an alias whichever of them handed it out.
    answer.alias = [this](const IPAddr& real, uint32_t ttl) { return aliases.alias(real, ttl); };
  }
  void TearDown() override {
    // The servers go first because they use files in dir_. dir_ is still empty when SetUp skipped
    // the test before choosing it, and the error_code overload keeps a failed removal from
    // throwing.
    unbound_.reset();
    dnsmasq_.reset();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // unbound answering DNS-over-HTTPS for kDoHHost on 127.0.0.1 with a certificate of a test CA.
  void startUnbound() {
    if (access("/usr/sbin/unbound", X_OK) != 0) GTEST_SKIP() << "unbound is not installed (scripts/setup.sh)";
    // env() copies pki_.caPEM at the moment it is called, so a test has to call startUnbound()
    // before env(), or its resolver will not trust this certificate.
    pki_ = nv::testing::CertificateFiles::make((dir_ / "pki").string(), {kDoHHost});
    for (int attempt = 0; attempt < 5 && dohPort_ == 0; ++attempt) {
      uint16_t port = uint16_t(nv::testing::freePort());
      std::ofstream conf(dir_ / "unbound.conf");
      conf << "server:\n"
           << "  interface: 127.0.0.1@" << port << "\n"
           << "  https-port: " << port << "\n"
           << "  http-endpoint: \"/dns-query\"\n"
           << "  tls-service-key: \"" << pki_.keyFile << "\"\n"
           << "  tls-service-pem: \"" << pki_.certFile << "\"\n"
           << "  do-daemonize: no\n  username: \"\"\n  chroot: \"\"\n  pidfile: \"\"\n"
           << "  directory: \"" << dir_.string() << "\"\n"
           << "  use-syslog: no\n  logfile: \"\"\n  verbosity: 1\n  num-threads: 1\n"
           << "  do-ip6: no\n  module-config: \"iterator\"\n"
           << "  access-control: 127.0.0.0/8 allow\n"
           << "  local-zone: \".\" static\n"
           << "  local-data: \"cdn.ru. 300 IN A 93.184.216.36\"\n"
           << "  local-data: \"loop.ru. 300 IN A 198.19.1.1\"\n"
           << "  local-zone: \"gone.ru.\" always_nxdomain\n"
           << "remote-control:\n  control-enable: no\n";
      // Flushes the configuration; unbound could otherwise start on a file that is still partly in
      // the buffer.
      conf.close();
      unbound_ = std::make_unique<Child>(
          std::vector<std::string>{"/usr/sbin/unbound", "-d", "-p", "-c", (dir_ / "unbound.conf").string()},
          dir_ / "unbound.log");
      // An unbound that cannot bind its port exits, and running() then ends the wait early so that
      // another port is tried. A live one gets about 5 s.
      for (int i = 0; i < 100 && unbound_->running(); ++i) {
        if (tcpOpen(port)) {
          dohPort_ = port;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    ASSERT_NE(dohPort_, 0) << readAll(dir_ / "unbound.log");
    dohAt_ = "127.0.0.1:" + std::to_string(dohPort_);
  }

  ResolverEnv env(std::vector<IPAddr> resolvers) {
    ResolverEnv e;
    e.answer = answer;
    e.resolvers = std::move(resolvers);
    e.direct = direct.func();
    e.tunnel = tunnel.func();
    e.directDns = &directDns;
    e.vpnDns = &vpnDns;
    // Counts the recovery's sockets. A count of 0 proves that a recovery was refused before any
    // connection, not that it failed on the way. Returning no error lets the dial go on.
    e.control = [this](std::string_view, std::string_view, int) -> Error {
      ++dohDials;
      return nullptr;
    };
    e.dohTrustPEM = pki_.caPEM;
    // Reads dohAt_ when the recovery connects, not when env() is called. The port is redirected,
    // but the host name checked in the certificate remains the table's.
    e.dohConnectTo = [this](const IPAddr&) { return dohAt_; };
    return e;
  }

  // Sends the query through the whole lookup path. An empty response does not decode and so fails
  // the test here; the caller then continues with whatever message decode() left.
  Message ask(Resolver& r, const Message& q, std::string network = "udp") {
    Bytes out = runAwaitable(io, r.lookup(Context::background(), wire(q), network));
    auto m = dns::decode(out);
    EXPECT_FALSE(m.err) << "response of " << out.size() << " bytes: " << errorText(m.err);
    return m.value;
  }

  asio::io_context io;
  fs::path dir_;
  std::unique_ptr<Child> dnsmasq_, unbound_;
  uint16_t port_ = 0, dohPort_ = 0;
  // Until a test starts a DNS-over-HTTPS server, recovery is pointed at a loopback port where none
  // is expected, so it cannot reach a public one.
  std::string dnsmasq, dohAt_ = "127.0.0.1:1";
  nv::testing::CertificateFiles pki_;
  dnstest::MappedDial direct, tunnel;
  TestPolicy policy;
  split::AddressTable aliases;
  AnswerContext answer;
  std::atomic<uint64_t> directDns{0}, vpnDns{0};
  int dohDials = 0;
};

TEST_F(Peers, DomesticNameGetsAliasesThatLastTheirLifetime) {
  Resolver r(env({ip(kPublic)}));
  Message first = ask(r, makeQuery("SHOP.ru.", dns::kTypeA));
  ASSERT_EQ(first.header.rcode, dns::kNoError);
  ASSERT_EQ(first.answers.size(), 1u);
  const auto& rec = first.answers[0];
  EXPECT_TRUE(split::alias4.contains(rec.address)) << rec.address.str();
  // dnsmasq sends a TTL of 300. The cap of 30 makes clients ask again well before the alias behind
  // the answer may lapse.
  EXPECT_LE(rec.ttl, 30u);
  EXPECT_EQ(aliases.real(rec.address), ip("93.184.216.34"));
  EXPECT_FALSE(first.header.ad);
  EXPECT_TRUE(first.authorities.empty());

  Message second = ask(r, makeQuery("shop.ru.", dns::kTypeA, 0x3c3c));
  EXPECT_EQ(second.header.id, 0x3c3c);
  ASSERT_EQ(second.answers.size(), 1u);
  // The same real address yields the same alias on a later query, so connections opened from the
  // first answer and from the second agree.
  EXPECT_EQ(second.answers[0].address, rec.address);

  Message six = ask(r, makeQuery("shop.ru.", dns::kTypeAAAA));
  ASSERT_EQ(six.answers.size(), 1u);
  EXPECT_TRUE(split::alias6.contains(six.answers[0].address)) << six.answers[0].address.str();
  EXPECT_EQ(aliases.real(six.answers[0].address), ip("2a00:1450:4001::1"));

  // An address on the direct list is kept, its TTL capped.
  Message bank = ask(r, makeQuery("bank.ru.", dns::kTypeA));
  ASSERT_EQ(bank.answers.size(), 1u);
  EXPECT_EQ(bank.answers[0].address, ip("95.1.2.3"));
  EXPECT_EQ(bank.answers[0].ttl, 30u);

  // Two A queries for shop.ru, one AAAA and one for bank.ru make four, each counted once.
  EXPECT_EQ(directDns.load(), 4u);
  EXPECT_EQ(vpnDns.load(), 0u);
  EXPECT_TRUE(tunnel.log->empty());
  // Four UDP exchanges and nothing else: no reply was truncated or failed, so TCP was never tried.
  EXPECT_EQ(*direct.log, (std::vector<std::string>(4, "udp 9.9.9.9:53")));
}

TEST_F(Peers, OtherNamesGoThroughTheTunnelUnchanged) {
  // The first resolver is on the direct list and is skipped for a tunnelled name.
  Resolver r(env({ip("95.0.0.53"), ip(kTunnel)}));
  Bytes query = wire(makeQuery("news.example.", dns::kTypeA));
  Bytes out = runAwaitable(io, r.lookup(Context::background(), query, "udp"));
  auto m = dns::decode(out);
  ASSERT_FALSE(m.err);
  ASSERT_EQ(m.value.answers.size(), 1u);
  EXPECT_EQ(m.value.answers[0].address, ip("93.1.2.3"));
  // The 30-second cap belongs to the direct path; a tunnelled answer keeps dnsmasq's 300.
  EXPECT_EQ(m.value.answers[0].ttl, 300u);  // passed on as the resolver sent it
  EXPECT_EQ(*tunnel.log, (std::vector<std::string>{"udp 10.64.0.53:53"}));
  EXPECT_TRUE(direct.log->empty());
  EXPECT_EQ(vpnDns.load(), 1u);
  EXPECT_EQ(directDns.load(), 0u);

  // Only a resolver on the direct list: nobody may be asked.
  Resolver onlyDirect(env({ip("95.0.0.53")}));
  Message refused = ask(onlyDirect, makeQuery("news.example.", dns::kTypeA));
  EXPECT_EQ(refused.header.rcode, dns::kRefused);
  // Still 1: a query refused for want of a usable resolver is not counted.
  EXPECT_EQ(vpnDns.load(), 1u);
}

TEST_F(Peers, TruncatedUdpReplyIsAskedAgainOverTcp) {
  Resolver r(env({ip(kTunnel)}));
  // dnsmasq cuts UDP replies at 512 bytes; the 40 addresses fit the client's 1,232.
  Message m = ask(r, makeQuery("many.example.", dns::kTypeA, 0x4d4d, true));
  EXPECT_FALSE(m.header.tc);
  EXPECT_EQ(m.answers.size(), 40u);
  // The TCP retry goes to the same resolver and belongs to the same query, hence two log entries
  // but a count of one.
  EXPECT_EQ(*tunnel.log, (std::vector<std::string>{"udp 10.64.0.53:53", "tcp 10.64.0.53:53"}));
  EXPECT_EQ(vpnDns.load(), 1u);

  // Without EDNS the same answer is too long for the client: header and question, TC set.
  Message cut = ask(r, makeQuery("many.example.", dns::kTypeA, 0x4e4e));
  // The full 670-byte answer was fetched over TCP here too, but without EDNS only 512 bytes may go
  // back. TC tells the client to ask again over TCP.
  EXPECT_TRUE(cut.header.tc);
  EXPECT_TRUE(cut.answers.empty());
  ASSERT_EQ(cut.questions.size(), 1u);

  // A client on TCP is asked over TCP only.
  tunnel.log->clear();
  Message overTcp = ask(r, makeQuery("many.example.", dns::kTypeA), "tcp");
  EXPECT_EQ(overTcp.answers.size(), 40u);
  EXPECT_EQ(*tunnel.log, (std::vector<std::string>{"tcp 10.64.0.53:53"}));
}

TEST_F(Peers, FailedResolversMoveOnAndEndInServfail) {
  // The first resolver never answers UDP and refuses TCP; the second answers.
  asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string silentAt = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  // The socket is bound but never read, so UDP queries vanish without an error and only the
  // timeout ends the wait. No TCP listener has this port, so the retry is refused at once.
  direct.routes["9.9.9.12:53"] = silentAt;
  // Shortens the waits yet records the durations as requested, so the test can look for the full 2
  // s of UDP and 4 s of TCP without spending them.
  auto clock = std::make_shared<ScaledClock>(10);
  ResolverEnv e = env({ip("9.9.9.12"), ip(kPublic)});
  e.clock = clock;
  Resolver r(std::move(e));
  Message ok = ask(r, makeQuery("shop.ru.", dns::kTypeA));
  EXPECT_EQ(ok.header.rcode, dns::kNoError);
  EXPECT_EQ(ok.answers.size(), 1u);
  // A resolver gets both transports before the next one is asked, and the next one starts with UDP
  // again.
  EXPECT_EQ(*direct.log, (std::vector<std::string>{"udp 9.9.9.12:53", "tcp 9.9.9.12:53", "udp 9.9.9.9:53"}));
  auto asked = clock->requested();
  EXPECT_NE(std::find(asked.begin(), asked.end(), std::chrono::nanoseconds(2s)), asked.end());
  EXPECT_NE(std::find(asked.begin(), asked.end(), std::chrono::nanoseconds(4s)), asked.end());
  EXPECT_EQ(directDns.load(), 1u);

  // No resolver answers at all: SERVFAIL, counted once.
  Resolver none(env({ip("9.9.9.13"), ip("9.9.9.14")}));
  // Neither address has a route, so each dial fails. The client still gets a response with its own
  // ID instead of silence.
  Message failed = ask(none, makeQuery("shop.ru.", dns::kTypeAAAA, 0x5e5e));
  EXPECT_EQ(failed.header.id, 0x5e5e);
  EXPECT_EQ(failed.header.rcode, dns::kServFail);
  EXPECT_TRUE(failed.answers.empty());
  EXPECT_EQ(directDns.load(), 2u);

  // Names with alias-range and private addresses cannot be rewritten and are not recovered.
  Resolver mixed(env({ip(kPublic)}));
  Message m = ask(mixed, makeQuery("mixed.ru.", dns::kTypeA));
  EXPECT_EQ(m.header.rcode, dns::kServFail);
  EXPECT_TRUE(m.answers.empty());
  EXPECT_EQ(dohDials, 0);

  // A query the resolver must refuse is answered at once, without asking anyone.
  Message chaos = makeQuery("version.bind.", dns::kTypeTXT);
  chaos.questions[0].cls = dns::kClassCH;
  EXPECT_EQ(ask(mixed, chaos).header.rcode, dns::kRefused);
  // The lookup of mixed.ru was the third; the refused CHAOS query adds nothing.
  EXPECT_EQ(directDns.load(), 3u);
}

TEST_F(Peers, EndOfTheNetworkContextAbortsAnExchange) {
  // UDP to the port is refused at once; TCP connects and then hears nothing. With hour-long
  // limits only the context's end can finish the lookup.
  asio::ip::tcp::acceptor mute(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The kernel completes TCP handshakes for a listening socket even if accept() is never called,
  // so the resolver connects, sends its query and waits for a reply that does not come.
  direct.routes["9.9.9.12:53"] = "127.0.0.1:" + std::to_string(mute.local_endpoint().port());
  ResolverEnv e = env({ip("9.9.9.12")});
  e.timeouts.udp = e.timeouts.tcp = std::chrono::hours(1);
  Resolver r(std::move(e));
  auto [ctx, cancel] = Context::withCancel(Context::background());
  asio::steady_timer later(io, std::chrono::milliseconds(100));
  // The timer runs on the same io_context as the lookup, so the cancellation arrives while the TCP
  // read is pending. The handler keeps its own copy of cancel.
  later.async_wait([&, cancel = cancel](boost::system::error_code) { cancel(); });
  // Even with its context cancelled, the lookup returns a SERVFAIL response rather than nothing.
  Bytes out = runAwaitable(io, r.lookup(ctx, wire(makeQuery("shop.ru.", dns::kTypeA)), "udp"));
  EXPECT_EQ(dns::decode(out).value.header.rcode, dns::kServFail);
  EXPECT_EQ(*direct.log, (std::vector<std::string>{"udp 9.9.9.12:53", "tcp 9.9.9.12:53"}));
}

TEST_F(Peers, AliasRangeAnswersAreRecoveredOverHttps) {
  startUnbound();
  Resolver r(env({ip(kPublic)}));
  Message m = ask(r, makeQuery("cdn.ru.", dns::kTypeA));
  ASSERT_EQ(m.header.rcode, dns::kNoError);
  ASSERT_EQ(m.answers.size(), 1u);
  EXPECT_TRUE(split::alias4.contains(m.answers[0].address));
  EXPECT_EQ(aliases.real(m.answers[0].address), ip("93.184.216.36"));  // unbound's answer
  EXPECT_LE(m.answers[0].ttl, 30u);
  EXPECT_EQ(dohDials, 1);

  // The operator's answer is an error: passed on with its code and no records.
  Message gone = ask(r, makeQuery("gone.ru.", dns::kTypeA));
  EXPECT_EQ(gone.header.rcode, dns::kNXDomain);
  EXPECT_TRUE(gone.answers.empty());

  // The operator answers alias-range addresses too: SERVFAIL.
  Message loop = ask(r, makeQuery("loop.ru.", dns::kTypeA));
  EXPECT_EQ(loop.header.rcode, dns::kServFail);
  // One connection each for cdn.ru, gone.ru and loop.ru. The alias-range answer to loop.ru is not
  // fetched a second time, which could otherwise go on without end.
  EXPECT_EQ(dohDials, 3);
  // Recovery is part of the query that caused it and is not counted separately.
  EXPECT_EQ(directDns.load(), 3u);
}

TEST_F(Peers, RecoveryRefusesUnknownResolversAndUntrustedServers) {
  startUnbound();
  // Not in the table: no connection is made.
  Resolver unlisted(env({ip(kUnlisted)}));
  EXPECT_EQ(ask(unlisted, makeQuery("cdn.ru.", dns::kTypeA)).header.rcode, dns::kServFail);
  EXPECT_EQ(dohDials, 0);
  Message q = makeQuery("cdn.ru.", dns::kTypeA);
  // lookup() turns every failure into SERVFAIL, so calling the recovery directly is the way to see
  // which error it was.
  auto err = runAwaitable(io, unlisted.recoverDirectDNS(Context::background(), wire(q), q, ip(kUnlisted))).err;
  EXPECT_TRUE(is(err, ErrNoAuthenticatedEndpoint)) << errorText(err);

  // A certificate from a CA the resolver does not trust.
  ResolverEnv e = env({ip(kPublic)});
  // The host name in the certificate still matches; only the issuer is unknown, so trust alone
  // decides the outcome.
  e.dohTrustPEM = pki_.otherCAPEM;
  Resolver untrusted(std::move(e));
  EXPECT_EQ(ask(untrusted, makeQuery("cdn.ru.", dns::kTypeA)).header.rcode, dns::kServFail);
  err = runAwaitable(io, untrusted.recoverDirectDNS(Context::background(), wire(q), q, ip(kPublic))).err;
  EXPECT_TRUE(is(err, ErrCertificate)) << errorText(err);

  // The recovered reply must answer this very query.
  Resolver r(env({ip(kPublic)}));
  auto got = runAwaitable(io, r.recoverDirectDNS(Context::background(), wire(q), q, ip(kPublic)));
  ASSERT_FALSE(got.err) << errorText(got.err);
  EXPECT_EQ(got.value.message.header.id, q.header.id);
  Message other = makeQuery("shop.ru.", dns::kTypeA);
  // The bytes sent ask for cdn.ru while the message to compare with names shop.ru. unbound's
  // answer is correct for what it was asked, and it must be rejected because its question differs
  // from the expected one.
  err = runAwaitable(io, r.recoverDirectDNS(Context::background(), wire(q), other, ip(kPublic))).err;
  EXPECT_TRUE(is(err, ErrInvalidDNSResponse)) << errorText(err);
}

// DNS-over-HTTPS servers that answer wrongly, over HTTP/2 and HTTP/1.1.
TEST_F(Peers, RecoveryRefusesWrongHttpAnswers) {
  if (access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "nginx is not installed";
  pki_ = nv::testing::CertificateFiles::make((dir_ / "pki").string(), {kDoHHost});
  int noContent = nv::testing::freePort(), octet = nv::testing::freePort(), big = nv::testing::freePort(),
      headers = nv::testing::freePort();
  std::string tls = " ssl_certificate @CERT@; ssl_certificate_key @KEY@; ssl_protocols TLSv1.3; ";
  // nginx refuses POST to static files with 405; error_page turns that into the file.
  std::string pad;  // over 16 KiB of headers, in values short enough for nginx
  // Five values of 3,500 bytes give 17,500, past 16 KiB (16,384) even before the header names are
  // added.
  for (int i = 0; i < 5; ++i) pad += "add_header X-Pad" + std::to_string(i) + " " + std::string(3500, 'p') + "; ";
  // Each server breaks one rule: a 204 status, a wrong content type, a body that is too long, and
  // headers that are too large. The third has a valid content type, with a parameter added, so
  // that the check of the type passes and the body is what fails. It is also the one that speaks
  // HTTP/1.1; the others offer HTTP/2.
  std::string servers =
      "server { listen 127.0.0.1:" + std::to_string(noContent) + " ssl http2;" + tls +
      " location = /dns-query { return 204; } }\n"
      "server { listen 127.0.0.1:" + std::to_string(octet) + " ssl http2;" + tls +
      " location = /dns-query { default_type application/octet-stream; return 200 \"x\"; } }\n"
      "server { listen 127.0.0.1:" + std::to_string(big) + " ssl;" + tls +
      " location = /dns-query { types { } default_type \"application/dns-message; charset=x\"; "
      "alias @ROOT@/big; error_page 405 =200 $uri; } }\n"
      "server { listen 127.0.0.1:" + std::to_string(headers) + " ssl http2;" + tls +
      " location = /dns-query { " + pad + "default_type application/dns-message; return 200 \"x\"; } }\n";
  nv::testing::Nginx nginx(pki_, servers);
  ASSERT_TRUE(nginx.ok());
  // 65,536 bytes is one more than a DNS message can have, since its length must fit in 16 bits.
  nv::testing::writeFile(nginx.root() + "/big", std::string(65536, '\0'));

  Message q = makeQuery("cdn.ru.", dns::kTypeA);
  struct Case {
    int port;
    // A wrong status and a wrong content type share one error; body and header limits have their
    // own.
    Error want;
  } cases[] = {{noContent, ErrInvalidAuthenticatedResponse},
               {octet, ErrInvalidAuthenticatedResponse},
               {big, ErrInvalidAuthenticatedBody},
               {headers, net::ErrHeaderLimit}};
  for (const auto& c : cases) {
    dohAt_ = "127.0.0.1:" + std::to_string(c.port);
    Resolver r(env({ip(kPublic)}));
    auto err = runAwaitable(io, r.recoverDirectDNS(Context::background(), wire(q), q, ip(kPublic))).err;
    EXPECT_TRUE(is(err, c.want)) << c.port << ": " << errorText(err);
    // cdn.ru makes lookup() try the same recovery, and the client sees SERVFAIL whatever the cause
    // was.
    EXPECT_EQ(ask(r, q).header.rcode, dns::kServFail);
  }
}

// serveDNS on real sockets: queries answered in order, bad frames and idleness end the service.
class Serve : public Peers {
 protected:
  // Accepts one TCP client, serves it, then closes it; the client coroutine runs beside.
  void serveTcp(Resolver& r, std::function<asio::awaitable<void>(asio::ip::tcp::socket&)> client) {
    asio::ip::tcp::acceptor acc(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto port = acc.local_endpoint().port();
    bool served = false;
    // The coroutine reads its captures from the lambda object, so server and run must be named
    // locals that live until io.run() returns. A temporary lambda would leave them dangling.
    auto server = [&]() -> asio::awaitable<void> {
      auto sock = co_await acc.async_accept(asio::use_awaitable);
      auto conn = std::make_shared<dnstest::SocketConn<asio::ip::tcp::socket>>(std::move(sock));
      auto serving = r.serveDNS(Context::background(), conn, "tcp");
      co_await std::move(serving);
      // Set only when serveDNS returns by itself. Closing afterwards is the caller's duty, and it
      // is what lets a client waiting for the end of the stream finish.
      served = true;
      conn->close();
    };
    auto run = [&]() -> asio::awaitable<void> {
      asio::ip::tcp::socket s(io);
      const asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port);
      co_await s.async_connect(at, asio::use_awaitable);
      co_await client(s);
    };
    // A detached coroutine drops its exceptions, so a failure on the server side shows up through
    // served. The client's exceptions come out of done.get().
    asio::co_spawn(io, server(), asio::detached);
    auto done = asio::co_spawn(io, run(), asio::use_future);
    // Earlier runs leave the context stopped, and run() would then return without doing anything.
    // It ends when both coroutines have no work left.
    io.restart();
    io.run();
    done.get();
    EXPECT_TRUE(served);
  }

  static asio::awaitable<Bytes> readFrame(asio::ip::tcp::socket& s) {
    uint8_t head[2];
    // async_read waits for both length bytes, even if they arrive apart. They are big-endian: 0x01
    // 0x02 means a body of 258 bytes. A stream that ends here gives an empty result instead of an
    // exception.
    auto [ec, n] = co_await asio::async_read(s, asio::buffer(head), dnstest::kTuple);
    if (ec) co_return Bytes{};
    Bytes body(size_t(head[0]) << 8 | head[1]);
    std::tie(ec, n) = co_await asio::async_read(s, asio::buffer(body), dnstest::kTuple);
    co_return body;
  }
};

TEST_F(Serve, TcpQueriesAreAnsweredInOrderUntilIdle) {
  auto clock = std::make_shared<ScaledClock>(10);
  // kPublic serves the domestic name directly. For the other name it comes first in the tunnel
  // too, where it has no route, so the answer comes from kTunnel.
  ResolverEnv e = env({ip(kPublic), ip(kTunnel)});
  e.clock = clock;
  Resolver r(std::move(e));
  std::vector<Message> got;
  bool eof = false;
  serveTcp(r, [&](asio::ip::tcp::socket& s) -> asio::awaitable<void> {
    Bytes both = dns::frame(wire(makeQuery("shop.ru.", dns::kTypeA, 1))).value;
    Bytes second = dns::frame(wire(makeQuery("news.example.", dns::kTypeA, 2))).value;
    // Both frames go out in one write, so the second may already be waiting while the first is
    // being answered. It must be neither lost nor taken for part of the first.
    both.insert(both.end(), second.begin(), second.end());
    co_await asio::async_write(s, asio::buffer(both), asio::use_awaitable);
    for (int i = 0; i < 2; ++i) {
      Bytes f = co_await readFrame(s);
      got.push_back(dns::decode(f).value);
    }
    uint8_t b;
    // No third query is sent, so this read ends only when the idle limit stops the service and the
    // server side closes.
    auto [ec, n] = co_await s.async_read_some(asio::buffer(&b, 1), dnstest::kTuple);
    eof = ec == asio::error::eof;  // 15 s (scaled) without a query end the service
  });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].header.id, 1);
  EXPECT_TRUE(split::alias4.contains(got[0].answers.at(0).address));
  EXPECT_EQ(got[1].header.id, 2);
  EXPECT_EQ(got[1].answers.at(0).address, ip("93.1.2.3"));
  EXPECT_TRUE(eof);
  auto asked = clock->requested();
  // 15 s is the idle limit and 5 s the limit for one response, both at their default values and
  // before scaling.
  EXPECT_NE(std::find(asked.begin(), asked.end(), std::chrono::nanoseconds(15s)), asked.end());
  EXPECT_NE(std::find(asked.begin(), asked.end(), std::chrono::nanoseconds(5s)), asked.end());
}

TEST_F(Serve, BadTcpFrameEndsTheService) {
  Resolver r(env({ip(kPublic)}));
  Bytes rest;
  serveTcp(r, [&](asio::ip::tcp::socket& s) -> asio::awaitable<void> {
    // The length field says 5 and five bytes follow, so the frame is complete; it is refused for
    // being below the 12 bytes of a DNS header.
    uint8_t frame[] = {0, 5, 1, 2, 3, 4, 5};  // shorter than a DNS header
    co_await asio::async_write(s, asio::buffer(frame), asio::use_awaitable);
    uint8_t buf[64];
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), dnstest::kTuple);
    // n is 0 when the read fails, so rest holds only what the server really sent, which must be
    // nothing.
    rest.assign(buf, buf + n);
    // The service ended without answering; the unread rest of the frame may reset the stream.
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  });
  EXPECT_TRUE(rest.empty());
  EXPECT_TRUE(direct.log->empty());

  // readDNS names the failure.
  dnstest::FakeResolverConn fake("tcp", [](std::span<const uint8_t>) { return Bytes(5, 0); });
  runAwaitable(io, [&]() -> asio::awaitable<int> {
    Bytes q = wire(makeQuery("shop.ru.", dns::kTypeA));
    // The fake produces its reply from the query it receives, so the write has to come before the
    // read.
    co_await writeDNS(fake, "tcp", q);
    // The buffer has room for the largest message, which leaves the length of 5 as the only reason
    // to fail.
    Bytes buf(dns::kMaxMessage);
    auto r = co_await readDNS(fake, "tcp", buf);
    EXPECT_TRUE(is(r.err, dns::ErrBadFrame)) << errorText(r.err);
    co_return 0;
  }());
}

TEST_F(Serve, UdpFlowAnswersQueriesAndIgnoresResponses) {
  auto clock = std::make_shared<ScaledClock>(10);
  ResolverEnv e = env({ip(kPublic)});
  e.clock = clock;
  Resolver r(std::move(e));
  asio::ip::udp::socket client(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::udp::socket server(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Connecting both sockets to each other lets them send and receive without addresses, as the
  // accepted flow of one client would. Both datagrams wait in the server's socket before serving
  // starts.
  server.connect(client.local_endpoint());
  client.connect(server.local_endpoint());
  Message response = makeQuery("shop.ru.", dns::kTypeA, 9);
  // The QR bit marks it as a response. Answering those could make two servers reply to each other
  // endlessly.
  response.header.qr = true;
  client.send(asio::buffer(wire(response)));
  client.send(asio::buffer(wire(makeQuery("shop.ru.", dns::kTypeA, 10))));
  auto conn = std::make_shared<dnstest::SocketConn<asio::ip::udp::socket>>(std::move(server));
  runAwaitable(io, r.serveDNS(Context::background(), conn, "udp"));  // ends once idle
  // All responses have arrived by now, so the loop below can drain the socket and stop on the
  // would-block error instead of hanging.
  client.non_blocking(true);
  std::vector<Message> got;
  uint8_t buf[1500];
  boost::system::error_code ec;
  // Each receive takes one datagram; the comma runs it first and then tests ec.
  for (size_t n; (n = client.receive(asio::buffer(buf), 0, ec)), !ec;)
    got.push_back(dns::decode(std::span<const uint8_t>(buf, n)).value);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header.id, 10);
  // The ignored response with ID 9 is not counted either.
  EXPECT_EQ(directDns.load(), 1u);
}

// In-process resolvers: what is sent to them and what counts as their answer.
TEST(FakeResolvers, QueryGoesOutAsSentAndMismatchedRepliesCountAsFailures) {
  TestPolicy policy;
  split::AddressTable aliases;
  std::vector<std::pair<std::string, Bytes>> sent;
  // 9.9.9.20 answers another ID, 9.9.9.21 another name, 9.9.9.22 properly.
  auto answer = [&sent](std::string address, std::span<const uint8_t> q) {
    sent.push_back({address, Bytes(q.begin(), q.end())});
    Message m = dns::decode(q).value;
    m.header.qr = true;
    // Flips the lowest bit, turning 0x7777 into 0x7776: a reply that is well formed but belongs to
    // another query.
    if (address == "9.9.9.20:53") m.header.id ^= 1;
    if (address == "9.9.9.21:53") m.questions[0].name = "shop.ru.example.";
    m.answers.push_back(dns::Record::a(m.questions[0].name, 60, ip("93.184.216.34")));
    return wire(m);
  };
  // The two counters stay null and no clock is given, so this lookup also runs with the optional
  // parts of the environment absent.
  ResolverEnv e;
  e.answer.policy = &policy;
  e.answer.alias = [&aliases](const IPAddr& real, uint32_t ttl) { return aliases.alias(real, ttl); };
  e.resolvers = {ip("9.9.9.20"), ip("9.9.9.21"), ip("9.9.9.22")};
  std::vector<std::string> dials;
  e.direct = [&](ContextPtr, std::string network, std::string address) {
    dials.push_back(network + " " + address);
    // answer and address are captured by copy because the connection may use them after this dial
    // function has returned.
    return dnstest::dialFake([answer, address](std::span<const uint8_t> q) { return answer(address, q); },
                             std::move(network));
  };
  Resolver r(std::move(e));
  // Mixed case, EDNS and the CD bit are details that decoding and encoding again could change. The
  // byte comparison at the end would catch that.
  Message q = makeQuery("Shop.RU.", dns::kTypeA, 0x7777, true);
  q.header.cd = true;
  Bytes query = wire(q);
  asio::io_context io;
  Bytes out = runAwaitable(io, r.lookup(Context::background(), query, "udp"));
  auto m = dns::decode(out);
  ASSERT_FALSE(m.err);
  EXPECT_EQ(m.value.header.rcode, dns::kNoError);
  ASSERT_EQ(m.value.answers.size(), 1u);
  EXPECT_TRUE(split::alias4.contains(m.value.answers[0].address));
  // A reply that does not match counts like no reply: the same resolver is asked over TCP, then
  // the next one. The fifth exchange is the first to be accepted.
  EXPECT_EQ(dials, (std::vector<std::string>{"udp 9.9.9.20:53", "tcp 9.9.9.20:53", "udp 9.9.9.21:53",
                                             "tcp 9.9.9.21:53", "udp 9.9.9.22:53"}));
  for (const auto& [address, bytes] : sent) EXPECT_EQ(bytes, query) << address;
}

TEST(DoHSettings, TableHasTwoOperatorsOfFourAddresses) {
  auto table = config::defaultSettings().dnsOverHTTPS;
  ASSERT_EQ(table.size(), 8u);
  std::map<std::string, std::pair<int, int>> families;
  // The pair counts a host's IPv4 addresses first and its IPv6 addresses second; a new map entry
  // starts at zero for both.
  for (const auto& row : table) (row.address.is4() ? families[row.host].first : families[row.host].second)++;
  EXPECT_EQ(families.size(), 2u);
  for (const auto& [host, n] : families) EXPECT_EQ(n, std::make_pair(2, 2)) << host;

  // Operators are separated by semicolons, each a host name, an equals sign and four addresses.
  // The result is one flat list in the order written, so index 2 is the third address of a.test.
  auto parsed = config::parseDNSOverHTTPS("a.test=1.2.3.4,1.2.3.5,2001:db8::1,2001:db8::2;"
                                          "b.test=5.6.7.8,5.6.7.9,2001:db8::3,2001:db8::4");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->at(2), (config::DoHResolver{ip("2001:db8::1"), "a.test"}));
  // In order: a single operator, three IPv4 addresses with one IPv6, the same host twice, a space
  // in the host name, and a repeated address.
  for (const char* bad : {"a.test=1.2.3.4,1.2.3.5,2001:db8::1,2001:db8::2",
                          "a.test=1.2.3.4,1.2.3.5,1.2.3.6,2001:db8::2;b.test=5.6.7.8,5.6.7.9,2001:db8::3,2001:db8::4",
                          "a.test=1.2.3.4,1.2.3.5,2001:db8::1,2001:db8::2;a.test=5.6.7.8,5.6.7.9,2001:db8::3,2001:db8::4",
                          "a test=1.2.3.4,1.2.3.5,2001:db8::1,2001:db8::2;b.test=5.6.7.8,5.6.7.9,2001:db8::3,2001:db8::4",
                          "a.test=1.2.3.4,1.2.3.4,2001:db8::1,2001:db8::2;b.test=5.6.7.8,5.6.7.9,2001:db8::3,2001:db8::4"})
    EXPECT_FALSE(config::parseDNSOverHTTPS(bad)) << bad;

  setenv("NERAVEL_DNS_OVER_HTTPS",
         "a.test=1.2.3.4,1.2.3.5,2001:db8::1,2001:db8::2;b.test=5.6.7.8,5.6.7.9,2001:db8::3,2001:db8::4", 1);
  // defaultSettings() reads the variable on each call, and a valid value replaces the built-in
  // table completely.
  EXPECT_EQ(config::defaultSettings().dnsOverHTTPS, *parsed);
  setenv("NERAVEL_DNS_OVER_HTTPS", "a.test=1.2.3.4", 1);
  // An invalid value is ignored as a whole and the built-in table returns. table was read before
  // the variable was set, so it can serve as the reference.
  EXPECT_EQ(config::defaultSettings().dnsOverHTTPS, table);
  // The environment belongs to the whole process, so a value left behind would change the defaults
  // for tests that run later.
  unsetenv("NERAVEL_DNS_OVER_HTTPS");
}

}  // namespace
}  // namespace nv::resolver
