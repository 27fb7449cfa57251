// neravel-tunnel as users meet it: the application's client seals, saves and starts a tunnel
// through the platform layers, follows "status-v1", and the tools of the os namespace reach
// tunnelled and domestic names; a capture on the physical side's veth shows what left there.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "clients/linux/App/activation/system_extension_activation.hpp"
#include "clients/linux/Platform/activation/host_activator.hpp"
#include "clients/linux/Shared/common/uuid.hpp"
#include "core/base/ip.hpp"
#include "core/internal/dns/message.hpp"
#include "tests/tunnel_host/capture.hpp"
#include "tests/tunnel_host/host_rig.hpp"

namespace {

namespace fs = std::filesystem;
using namespace nv::testing::host;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Plain uids for the test clients. There are two so that a test can check what one user's tunnel
// shows to another user.
constexpr uid_t kUser = 61001;
constexpr uid_t kOther = 61002;

// Client commands take a path instead of JSON text, so every launch request and session goes
// through a file in the rig's directory. A name used twice is overwritten, as "h3" is in the
// killed-host test.
std::string writeLaunch(HostRig& rig, const std::string& name, const std::string& text) {
  auto path = rig.dir() + "/" + name + ".json";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before a client gets the path.
  std::ofstream(path) << text;
  // The rig writes as root but the client reads as its own user, so the file must be readable by
  // others whatever the umask is.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  return path;
}

// "status-v1" once a second until the reply shows the phase (and transport), or the time ends.
Json waitPhase(Client& c, const std::string& phase, const std::string& transport, std::chrono::seconds limit) {
  // Keeps the last reply that could be read, so that a timeout can show which phase the tunnel was
  // stuck in.
  Json last;
  // The sleep is the loop's step, so the continue below also waits a second. The limit is checked
  // only between asks, so a slow answer can stretch the wait beyond it.
  for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(1s)) {
    auto r = c.ask("status");
    // ask gives null when the helper is silent or gone, and the reply itself is null when no
    // tunnel answers. Both count as not there yet and are asked again.
    if (!r.is_object() || !r["reply"].is_string()) continue;
    last = parse(r["reply"].get<std::string>());
    if (last.value("phase", "") == phase && (transport.empty() || last.value("transport", "") == transport)) return last;
  }
  // A timeout comes back as an object with "timedOut" instead of an exception. Callers must test
  // for that key before they trust any other field, and can print "last" for the reason.
  return {{"timedOut", true}, {"last", last}};
}

// Returns the page body, or text starting with "failed: " when curl exits with an error, so one
// comparison with the expected address covers both. The family option forces IPv4 or IPv6. Curl's
// own limit of 30 s ends before the rig's 60 s, so a dead path is reported by curl itself.
std::string curl(HostRig& rig, const std::string& url, const std::string& family = "-4") {
  auto r = rig.run(rig.os(), {"curl", family, "-q", "-sS", "--noproxy", "*", "--connect-timeout", "15", "--max-time", "30", url},
                   60s);
  return r.status == 0 ? r.out : "failed: " + r.out;
}

// Asks the given server directly, so the resolver file plays no part. The exit status is not
// looked at: a failed query shows up as lines that differ from the expected addresses.
std::vector<std::string> dig(HostRig& rig, const std::string& server, const std::string& name, const std::string& type) {
  auto r = rig.run(rig.os(), {"kdig", "@" + server, name, type, "+short", "+timeout=5", "+retry=1"}, 40s);
  std::vector<std::string> out;
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) out.push_back(l);
  // Answer order is not fixed, so the lines are sorted to compare equal each time.
  std::sort(out.begin(), out.end());
  return out;
}

// With -n, ping does no reverse lookups, so the result depends on reachability alone. One answer
// to the two probes is enough for status 0.
bool ping(HostRig& rig, const std::string& address) {
  return rig.run(rig.os(), {"ping", "-n", "-c", "2", "-W", "5", address}, 30s).status == 0;
}

class TunnelHost : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so no rig is built without the rights to
  // make namespaces.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  }
};

}  // namespace

// Runs a whole life of one tunnel: start, traffic on both paths, journal, stop. The network state
// must then equal the snapshot taken before the host was started, so that changes by the host
// process itself count too.
TEST_F(TunnelHost, ConnectsThroughTheTunnelAndPutsTheSystemBack) {
  HostRig rig;
  ASSERT_EQ(rig.error(), "");
  auto before = rig.networkState();
  ASSERT_TRUE(rig.startHost()) << rig.error();
  auto client = rig.client(kUser);
  ASSERT_TRUE(client);
  auto launch = writeLaunch(rig, "h3", rig.launch("h3"));
  // Opened before the connect so that lookups and packets sent while the tunnel is still starting
  // are captured as well.
  Capture capture(rig.os(), "nvphys");
  ASSERT_TRUE(capture.ok());

  auto started = Clock::now();
  auto r = client->ask("connect " + launch);
  ASSERT_EQ(r.value("ok", false), true) << r.dump() << client->log();
  auto online = waitPhase(*client, "online", "h3", 60s);
  ASSERT_FALSE(online.contains("timedOut")) << online.dump() << "\n" << rig.host().output();
  // The figure is coarse, because waitPhase looks only once a second.
  std::printf("start to online: %lld ms\n",
              (long long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  // In these tests status 3 goes with an online tunnel, 1 with a stopped one and 4 with a session
  // that is backing off. The default of -1 makes a missing field fail the check.
  EXPECT_EQ(client->ask("vpn").value("status", -1), 3);

  // Tunnelled names resolve through the tunnel and their servers see the tunnel's addresses;
  // domestic names resolve and connect over the physical side.
  EXPECT_EQ(dig(rig, "192.0.2.53", kFarName, "A"), std::vector<std::string>{kFar4});
  EXPECT_EQ(dig(rig, "fd4e:6572:6176::53", kFarName, "AAAA"), std::vector<std::string>{kFar6});
  EXPECT_EQ(dig(rig, "192.0.2.53", kDomesticName, "A"), std::vector<std::string>{kDomestic4});
  EXPECT_EQ(curl(rig, std::string("http://") + kFarName + ":8080/ip"), kTunnel4);
  EXPECT_EQ(curl(rig, std::string("http://") + kFarName + ":8080/ip", "-6"), kTunnel6);
  EXPECT_EQ(curl(rig, std::string("http://") + kDomesticName + ":8080/ip"), kPhys4);
  EXPECT_TRUE(ping(rig, kFar4));
  EXPECT_TRUE(ping(rig, kFar6));
  EXPECT_TRUE(ping(rig, kDomestic4));

  capture.finish();
  // Without this check an empty capture would pass the two leak checks below.
  EXPECT_GT(capture.frames(), 0u);
  // Captured names are fully qualified, hence the added dot: "far.example." must not appear on the
  // physical side.
  EXPECT_EQ(capture.names().count(std::string(kFarName) + "."), 0u);
  for (const auto& a : capture.ipv6()) EXPECT_TRUE(a == kDomestic6 || a == kPhys6) << a;

  // The host's journal lines come over once.
  auto pulled = client->ask("pull");
  EXPECT_TRUE(pulled.value("ok", false)) << pulled.dump();
  EXPECT_GT(pulled.value("lines", 0), 0);

  EXPECT_TRUE(client->ask("stop").value("ok", false));
  EXPECT_EQ(client->ask("wait 1 20").value("status", -1), 1);
  // Compared as soon as status 1 is seen, so routes, rules and the resolver file must be restored
  // before the client is told that the tunnel is down.
  EXPECT_EQ(rig.networkState(), before);
  EXPECT_EQ(client->ask("status")["reply"], nullptr);
}

namespace {

// Shared by the stored session and scope(), which must name the same subscription.
const char* kSubscription = "5e4d3c2b-1a09-4f8e-8d7c-6b5a49382716";

// The account session the application stored: automatic mode, both exits in the catalogue.
std::string writeSession(HostRig& rig) {
  // The catalogue of servers an automatic start or a retry may use. ScriptedExits relies on it
  // holding exactly A and B, since it later asks for a third id and expects no answer.
  Json servers = Json::array({{{"id", kServerA}, {"name", "Alpha"}, {"protocol", "Neravel-Connect"}},
                              {{"id", kServerB}, {"name", "Beta"}, {"protocol", "Neravel-Connect"}, {"countryCode", "DE"}}});
  Json session = {{"token", "t"},          {"userID", 7},         {"label", "user"},
                  {"subscriptionID", kSubscription}, {"manual", false}, {"cachedServers", servers},
                  {"cachedAccount", {{"main_user_id", 7}, {"balance", 100}}}};
  return writeLaunch(rig, "session", session.dump());
}

// Builds user, subscription and server joined by slashes. The 7 has to match the userID in
// writeSession, so a change there must be made here too.
std::string scope(const char* server) { return std::string("7/") + kSubscription + "/" + server; }

}  // namespace

// Uses an IPv4-only profile and blocks HTTP/3, so that one run covers both the change to HTTP/2
// and IPv6 traffic that the exit cannot carry.
TEST_F(TunnelHost, FallsBackToHTTP2AndKeepsIPv6InTheTunnel) {
  HostRig rig({.ipv6Profile = false});
  ASSERT_EQ(rig.error(), "");
  ASSERT_TRUE(rig.startHost()) << rig.error();
  auto port = rig.exit("h3").dialAddress().substr(std::string(kExitA).size() + 1);
  // The rule drops instead of rejecting, so the host gets no error and has to give up on HTTP/3 by
  // itself. Only UDP to this one port is hit: HTTP/2 over TCP and the physical resolver keep
  // working.
  ASSERT_TRUE(rig.shell("ip netns exec " + rig.isp() + " nft 'add table inet cut; add chain inet cut in { type filter hook "
                        "input priority 0; }; add rule inet cut in udp dport " + port + " drop'"));
  auto client = rig.client(kUser);
  Capture capture(rig.os(), "nvphys");
  auto r = client->ask("connect " + writeLaunch(rig, "h3h2", rig.launch("h3-h2")));
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  // Longer than the 60 s used elsewhere, since the HTTP/3 attempt has to run out first.
  auto online = waitPhase(*client, "online", "h2", 90s);
  ASSERT_FALSE(online.contains("timedOut")) << online.dump() << "\n" << rig.host().output();
  EXPECT_EQ(curl(rig, std::string("http://") + kFarName + ":8080/ip"), kTunnel4);
  // An IPv4-only profile still takes IPv6 into the tunnel, where it ends.
  EXPECT_NE(curl(rig, std::string("http://[") + kFar6 + "]:8080/ip", "-6").rfind("failed", 0), std::string::npos);
  EXPECT_EQ(curl(rig, std::string("http://") + kDomesticName + ":8080/ip"), kPhys4);
  capture.finish();
  EXPECT_EQ(capture.names().count(std::string(kFarName) + "."), 0u);
  for (const auto& a : capture.ipv6()) EXPECT_TRUE(a == kDomestic6 || a == kPhys6) << a;
}

// Kills the host while its tunnel is online, then checks three things that must survive it: the
// client's view of the error, the leftovers the next host has to undo, and the journal.
TEST_F(TunnelHost, AKilledHostIsCleanedUpByTheNext) {
  HostRig rig;
  ASSERT_EQ(rig.error(), "");
  auto before = rig.networkState();
  ASSERT_TRUE(rig.startHost()) << rig.error();
  auto client = rig.client(kUser);
  ASSERT_TRUE(client->ask("connect " + writeLaunch(rig, "h3", rig.launch("h3"))).value("ok", false));
  ASSERT_FALSE(waitPhase(*client, "online", "h3", 60s).contains("timedOut")) << rig.host().output();
  ASSERT_EQ(curl(rig, std::string("http://") + kFarName + ":8080/ip"), kTunnel4);

  // SIGKILL leaves the host no chance to clean up, so whatever it changed in the system stays
  // behind.
  rig.host().kill9();
  auto down = client->ask("wait 1 20");
  EXPECT_EQ(down.value("status", -1), 1) << down.dump();
  auto vpn = client->ask("vpn");
  ASSERT_TRUE(vpn["error"].is_object()) << vpn.dump();
  EXPECT_EQ(vpn["error"]["code"], "hostEnded");
  EXPECT_NE(rig.networkState(), before);  // the resolver file still names the tunnel's resolver

  ASSERT_TRUE(rig.startHost()) << rig.error();
  // startHost returns once the new host listens, and the state is compared right away. The cleanup
  // must therefore be finished before the host opens its socket.
  EXPECT_EQ(rig.networkState(), before);
  vpn = client->ask("vpn");
  EXPECT_EQ(vpn.value("status", -1), 1);
  ASSERT_TRUE(vpn["error"].is_object()) << vpn.dump();
  // The new host did not run that tunnel, yet the reason for its end must still be reported after
  // the restart.
  EXPECT_EQ(vpn["error"]["code"], "hostEnded");

  // The killed host's journal lines are there for the next, and come over once.
  auto first = client->ask("pull");
  EXPECT_TRUE(first.value("ok", false)) << first.dump();
  EXPECT_GT(first.value("lines", 0), 0);
  auto second = client->ask("pull");
  EXPECT_TRUE(second.value("ok", false));
  // The count is a total and not the number of new lines: an equal value means the second pull
  // added nothing, while lines delivered twice would raise it.
  EXPECT_EQ(second.value("lines", 0), first.value("lines", 0));

  // And the next host starts a tunnel again.
  ASSERT_TRUE(client->ask("connect " + writeLaunch(rig, "h3", rig.launch("h3"))).value("ok", false));
  EXPECT_FALSE(waitPhase(*client, "online", "h3", 60s).contains("timedOut")) << rig.host().output();
}

// First requests the host must refuse, then a good tunnel that has to stay online through
// everything else the test tries: a second user, a malformed peer and a second host.
TEST_F(TunnelHost, RefusesOptionsItCannotOpenAndOtherUsersRequests) {
  HostRig rig;
  ASSERT_EQ(rig.error(), "");
  ASSERT_TRUE(rig.startHost()) << rig.error();
  auto client = rig.client(kUser);
  auto launch = writeLaunch(rig, "h3", rig.launch("h3"));
  struct Case {
    std::string command, code;
  } cases[] = {{"raw none", "accountRequired"}, {"raw otherkey " + launch, "invalid"}};
  for (auto& c : cases) {
    ASSERT_TRUE(client->ask(c.command).value("ok", false)) << c.command;
    Json vpn;
    // The client's cached status may follow the host's error by a refresh.
    for (int i = 0; i < 100; ++i) {
      vpn = client->ask("vpn");
      if (vpn["error"].is_object() && vpn.value("status", -1) == 1) break;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(vpn.value("status", -1), 1) << c.command;
    ASSERT_TRUE(vpn["error"].is_object()) << c.command << vpn.dump();
    EXPECT_EQ(vpn["error"]["domain"], "ProfileIssue") << c.command;
    EXPECT_EQ(vpn["error"]["code"], c.code) << c.command;
  }

  auto r = client->ask("connect " + launch);
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  // The other user is given the real id, so the refusals below are about ownership and not about
  // an unknown tunnel.
  std::string id = r["id"];
  ASSERT_FALSE(waitPhase(*client, "online", "h3", 60s).contains("timedOut"));

  // A provider message that is none of the host's gets no reply.
  for (const char* m : {"status-v2", "journal-v1", "hello"}) EXPECT_EQ(client->ask(std::string("message ") + m)["reply"], nullptr) << m;

  // Another user sees nothing of it, cannot stop it, and cannot start a second tunnel.
  auto other = rig.client(kOther);
  EXPECT_EQ(other->ask("list")["ids"], Json::array());
  for (const char* op : {"stop-other ", "status-other "}) {
    auto refused = other->ask(op + id);
    // The default is the opposite of what is expected, so an answer without "ok" fails the test
    // instead of passing as a refusal.
    EXPECT_EQ(refused.value("ok", true), false) << refused.dump();
  }
  auto second = other->ask("connect " + launch);
  EXPECT_EQ(second.value("ok", true), false) << second.dump();
  EXPECT_NE(second.value("error", "").find("another tunnel"), std::string::npos) << second.dump();
  EXPECT_EQ(client->ask("vpn").value("status", -1), 3);

  // A peer that sends what is not a frame of the protocol loses its connection, nobody else's.
  auto sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, rig.socket().c_str());
  ASSERT_EQ(::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  uint8_t junk[] = {0x7f, 0xff, 0xff, 0xff, 'x'};
  ASSERT_EQ(::send(sock, junk, sizeof junk, MSG_NOSIGNAL), ssize_t(sizeof junk));
  char c;
  // A result of 0 means the host closed the connection in order; an error would give -1.
  EXPECT_EQ(::recv(sock, &c, 1, 0), 0);
  ::close(sock);
  EXPECT_EQ(client->ask("vpn").value("status", -1), 3);
  EXPECT_FALSE(waitPhase(*client, "online", "h3", 5s).contains("timedOut"));

  // A second host does not take the socket of one that answers, nor undo its tunnel.
  auto second_host = rig.run(rig.os(), {"/usr/bin/env", "NERAVEL_CONFIG=" + rig.dir() + "/host.conf", NV_TUNNEL_HOST}, 20s);
  EXPECT_EQ(second_host.status, 1);
  EXPECT_NE(second_host.out.find("another tunnel host answers"), std::string::npos) << second_host.out;
  EXPECT_FALSE(waitPhase(*client, "online", "h3", 5s).contains("timedOut"));
}

// Drives automatic starts against exits that answer on command. The stages share one rig and one
// client, so each has to leave the tunnel stopped, and set exit A's status anew, before the next
// begins.
TEST_F(TunnelHost, ScriptedExits) {
  HostRig rig;
  ASSERT_EQ(rig.error(), "");
  ASSERT_TRUE(rig.startHost()) << rig.error();
  auto client = rig.client(kUser);
  ASSERT_TRUE(client->ask("session " + writeSession(rig)).value("ok", false));
  auto launchA = writeLaunch(rig, "h2a", rig.launch("h2", 'A'));
  auto launchB = writeLaunch(rig, "h3b", rig.launch("h3", 'B'));
  // The command takes the launch file, the server's id, its name and its scope. The id must be in
  // the session stored above.
  auto autoA = "connect-auto " + launchA + " " + kServerA + " Alpha " + scope(kServerA);

  // Refusals of an automatic start end it in the startup window, with what the exit said.
  struct Refusal {
    int status;
    const char* key;
    // Held as JSON because the expected values differ in type: a 403 is reported as keyRejected
    // true, a 429 as httpStatus with the number 429.
    Json value;
  } refusals[] = {{403, "keyRejected", true}, {429, "httpStatus", 429}};
  for (auto& f : refusals) {
    rig.exit("h2", 'A').setStatus(f.status);
    ASSERT_TRUE(client->ask(autoA).value("ok", false));
    // The empty transport accepts any, since a blocked start need not have settled on one.
    auto blocked = waitPhase(*client, "blocked", "", 40s);
    ASSERT_FALSE(blocked.contains("timedOut")) << f.status << blocked.dump() << rig.host().output();
    EXPECT_EQ(blocked[f.key], f.value) << blocked.dump();
    // The constants are in lower case while reports carry ids in upper case, so the id is parsed
    // and printed again before comparing.
    EXPECT_EQ(blocked["resolvedID"], nv::app::UUID::parse(kServerA)->upper()) << blocked.dump();
    EXPECT_TRUE(client->ask("stop").value("ok", false));
    // Waiting for status 1 keeps the next round from starting while this tunnel is still going
    // down.
    EXPECT_EQ(client->ask("wait 1 20").value("status", -1), 1);
  }

  // A cut session backs off and comes back.
  rig.exit("h2", 'A').setStatus(200);
  ASSERT_TRUE(client->ask(autoA).value("ok", false));
  ASSERT_FALSE(waitPhase(*client, "online", "h2", 40s).contains("timedOut")) << rig.host().output();
  auto port = rig.exit("h2", 'A').dialAddress().substr(std::string(kExitA).size() + 1);
  const std::string nft = "ip netns exec " + rig.isp() + " nft ";
  // The rule also applies to packets of the connection already open, so the running session is
  // reset at once and new attempts are refused until the table is deleted.
  ASSERT_TRUE(rig.shell(nft + "'add table inet cut; add chain inet cut in { type filter hook input priority 0; }; "
                              "add rule inet cut in tcp dport " + port + " reject with tcp reset'"));
  bool backoff = false;
  // Polls every 200 ms instead of using waitPhase, whose one-second step could miss a short
  // backoff between two attempts.
  for (auto until = Clock::now() + 30s; !backoff && Clock::now() < until; std::this_thread::sleep_for(200ms)) {
    auto s = client->ask("status");
    backoff = s["reply"].is_string() && parse(s["reply"].get<std::string>()).value("phase", "") == "backoff";
  }
  EXPECT_TRUE(backoff);
  EXPECT_EQ(client->ask("vpn").value("status", -1), 4);
  ASSERT_TRUE(rig.shell(nft + "delete table inet cut"));
  EXPECT_FALSE(waitPhase(*client, "online", "h2", 40s).contains("timedOut")) << rig.host().output();
  EXPECT_TRUE(client->ask("stop").value("ok", false));
  EXPECT_EQ(client->ask("wait 1 20").value("status", -1), 1);

  // An exit that may be passed over asks for the next; the retry moves the tunnel to exit B.
  rig.exit("h2", 'A').setStatus(503);
  ASSERT_TRUE(client->ask(autoA).value("ok", false));
  auto asked = waitPhase(*client, "blocked", "", 40s);
  ASSERT_FALSE(asked.contains("timedOut")) << asked.dump();
  EXPECT_EQ(asked["canTryNext"], true) << asked.dump();
  EXPECT_TRUE(asked["requestID"].is_string()) << asked.dump();
  // The retry carries an id made here, not the requestID from the blocked report.
  auto request = nv::app::UUID::random().upper();
  auto retried = client->ask("retry " + launchB + " " + kServerB + " Beta " + scope(kServerB) + " " + request);
  EXPECT_EQ(retried["reply"], "ok") << retried.dump() << rig.host().output();
  // Exit A was dialled over HTTP/2 and launchB asks for HTTP/3, so an online report with "h3" can
  // only come from the new exit.
  auto moved = waitPhase(*client, "online", "h3", 40s);
  ASSERT_FALSE(moved.contains("timedOut")) << moved.dump() << rig.host().output();
  // The new engine's reports no longer carry the request the application answered.
  EXPECT_FALSE(moved.contains("requestID")) << moved.dump();
  EXPECT_EQ(moved["resolvedID"], nv::app::UUID::parse(kServerB)->upper());
  EXPECT_GT(rig.exit("h3", 'B').sessions(), 0);
  EXPECT_EQ(curl(rig, std::string("http://") + kFarName + ":8080/ip"), kTunnel4);

  // A retry to a server the stored session does not hold is not answered, and the tunnel stays.
  const char* unknown = "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
  auto wrong = client->ask("retry " + launchB + " " + unknown + " Gamma " + scope(unknown) + " " + request);
  EXPECT_EQ(wrong["reply"], nullptr) << wrong.dump();
  EXPECT_FALSE(waitPhase(*client, "online", "h3", 5s).contains("timedOut"));
  EXPECT_EQ(client->ask("vpn").value("status", -1), 3);
}

namespace {

// The application's main thread for the activation: callbacks queued here run in wait().
class MainQueue {
 public:
  // The returned function keeps a pointer to this object, so the queue must outlive everything
  // that may still post to it. Posting is allowed from any thread.
  nv::platform::CallbackQueue queue() {
    return [this](std::function<void()> f) {
      std::lock_guard lk(mu_);
      q_.push_back(std::move(f));
      cv_.notify_all();
    };
  }
  // Runs callbacks until the condition holds or the time ends.
  bool wait(const std::function<bool()>& done, std::chrono::seconds limit) {
    auto until = Clock::now() + limit;
    while (!done()) {
      std::unique_lock lk(mu_);
      // Nothing arrived before the deadline, so the condition is asked one last time.
      if (!cv_.wait_until(lk, until, [&] { return !q_.empty(); })) return done();
      auto f = std::move(q_.front());
      q_.pop_front();
      // Released before the call because the callback may post again, which would deadlock on this
      // mutex.
      lk.unlock();
      f();
    }
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
};

// Binds a real activator to one activation request and records its result. Callbacks point into
// this object, so it has to stay in place. The queue is declared first so that it is destroyed
// last, after the two objects that post to it.
struct Activation {
  MainQueue main;
  std::shared_ptr<nv::platform::HostActivator> activator;
  std::shared_ptr<nv::app::SystemExtensionActivation> activation;
  int approvals = 0;
  // Stays empty until the request ends, which is what the tests wait for.
  std::optional<nv::app::SystemExtensionActivation::Outcome> outcome;

  Activation(const std::string& socket, std::string version, std::string build, bool installed) {
    nv::platform::HostActivator::Options o;
    o.socket = socket;
    o.offered = {"app.neravel.vpn.PacketTunnel", std::move(version), std::move(build)};
    // Left at its default otherwise, which stands for a system where no host is installed.
    if (installed) o.installed = {NV_TUNNEL_HOST};
    o.poll = 100ms;
    activator = std::make_shared<nv::platform::HostActivator>(o);
    // The lambda holds its own shared pointer, so the activator lives as long as the activation
    // can submit to it.
    activation = nv::app::SystemExtensionActivation::make([a = activator](auto r) { a->submit(std::move(r)); },
                                                          main.queue());
    activation->activate("app.neravel.vpn.PacketTunnel", [this] { ++approvals; }, [this](auto o) { outcome = o; });
  }
  // Rethrows the stored exception to get its type back. No outcome yet, success and any other
  // exception type all give nullopt, so tests check the result before they read it.
  std::optional<nv::app::ActivationIssue> issue() {
    try {
      if (outcome && outcome->error) std::rethrow_exception(outcome->error);
    } catch (const nv::app::ActivationIssue& i) {
      return i;
    } catch (...) {
    }
    return std::nullopt;
  }
};

}  // namespace

// Takes the activation through its states in order: no host, installed but silent, answering, and
// answering with another version. The order matters, since the first two need a rig whose host has
// not been started.
TEST_F(TunnelHost, ActivationFollowsTheRealHost) {
  using Kind = nv::app::SystemExtensionActivation::Outcome::Kind;
  using C = nv::app::ActivationIssue::Case;
  HostRig rig;
  ASSERT_EQ(rig.error(), "");
  {
    // Neither running nor installed.
    Activation absent(rig.socket(), NV_HOST_VERSION, NV_HOST_BUILD, false);
    ASSERT_TRUE(absent.main.wait([&] { return absent.outcome.has_value(); }, 10s));
    ASSERT_TRUE(absent.issue());
    EXPECT_EQ(absent.issue()->kind(), C::failed);
    EXPECT_EQ(absent.issue()->code(), 4);
    EXPECT_EQ(absent.approvals, 0);
  }
  // Installed but not running: approval once, completed once the host answers.
  Activation waiting(rig.socket(), NV_HOST_VERSION, NV_HOST_BUILD, true);
  ASSERT_TRUE(waiting.main.wait([&] { return waiting.approvals > 0; }, 10s));
  // The condition never holds, so this runs callbacks for one second. It gives a repeated approval
  // or an early outcome time to show.
  waiting.main.wait([] { return false; }, 1s);
  EXPECT_FALSE(waiting.outcome);
  // The queue does not run during startHost; an outcome posted meanwhile is handled by the wait
  // below.
  ASSERT_TRUE(rig.startHost()) << rig.error();
  ASSERT_TRUE(waiting.main.wait([&] { return waiting.outcome.has_value(); }, 10s));
  EXPECT_EQ(waiting.outcome->kind, Kind::completed);
  EXPECT_EQ(waiting.approvals, 1);

  // The installed host against this application's: older is replaced, newer is kept.
  struct Case {
    std::string version, build;
    std::optional<C> issue;
  } cases[] = {{"99.0.0", "1", std::nullopt}, {NV_HOST_VERSION, NV_HOST_BUILD, std::nullopt},
               {"0.0.1", "1", C::newerInstalled}, {NV_HOST_VERSION, "0", C::newerInstalled}};
  for (auto& c : cases) {
    Activation a(rig.socket(), c.version, c.build, true);
    ASSERT_TRUE(a.main.wait([&] { return a.outcome.has_value(); }, 10s)) << c.version;
    // The host already answers, so the user must not be asked for approval.
    EXPECT_EQ(a.approvals, 0);
    if (!c.issue) {
      EXPECT_EQ(a.outcome->kind, Kind::completed) << c.version << "/" << c.build;
    } else {
      ASSERT_TRUE(a.issue()) << c.version << "/" << c.build;
      EXPECT_EQ(a.issue()->kind(), *c.issue);
    }
  }

  // A host whose policy serves only a group this user is not in refuses it.
  rig.host().stop();
  ASSERT_TRUE(rig.startHost("NeravelTunnelGroup = root\n")) << rig.error();
  // The temporary client lives until the end of this statement, long enough for ask to return its
  // answer by value.
  auto hello = rig.client(kUser)->ask("hello");
  EXPECT_EQ(hello.value("ok", true), false) << hello.dump();
  EXPECT_NE(hello.value("error", "").find("policy"), std::string::npos) << hello.dump();
}
