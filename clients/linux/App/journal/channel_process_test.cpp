// The channel end to end: the application's journal and a tunnel host process named
// "neravel-tunnel", each with its own directories, talking over the tunnel host socket.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>

#include "clients/linux/App/journal/direct_journal_client.hpp"
#include "core/base/hex.hpp"
#include "clients/linux/Platform/tunnel/host_client.hpp"
#include "clients/linux/Shared/journal/diagnostic_journal.hpp"
#include "clients/linux/Shared/journal/journal_testing.hpp"
#include "clients/linux/Shared/profiles/direct_tunnel_profile.hpp"
#include "core/base/base64.hpp"
#include "core/net/crypto.hpp"
#include "tests/support/child_process.hpp"

using namespace nv::journal;
using namespace nv::journal::test;
using namespace std::chrono;
using nv::app::UUID;
namespace fs = std::filesystem;
namespace platform = nv::platform;
using nv::testing::Child;

namespace {

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string hex(const Bytes& b) { return nv::hexEncode(b); }

// The application side runs in this process and the tunnel host in a child, each with its own data
// directory and configuration. They share the socket path and the keys that come from one profile
// store.
class ChannelProcess : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path socket = tmp.path / "run" / "neravel" / "tunnel.sock";
  fs::path hostDb = tmp.path / "hostdata" / "neravel-tunnel" / "Diagnostics" / "history.sqlite3";
  std::shared_ptr<nv::app::ProfileStore> store;
  std::unique_ptr<Child> host;  // the tunnel host: commands on its stdin, lines from its stdout
  Bytes token;

  void SetUp() override {
    fs::create_directories(tmp.path / "app");
    std::ofstream(tmp.path / "app" / "neravel.conf") << "NeravelAppGroup = group.test\n";
    // The environment is set before the store is made and the journal is used, so the application
    // side works in this test's directories.
    setenv("NERAVEL_CONFIG", (tmp.path / "app" / "neravel.conf").c_str(), 1);
    setenv("XDG_DATA_HOME", (tmp.path / "appdata").c_str(), 1);
    store = std::make_shared<nv::app::ProfileStore>(
        std::make_shared<platform::FileSecretStore>((tmp.path / "secrets").string()), "group.test");
    token = DirectJournal::ownerToken(*store);
    std::ofstream(tmp.path / "host.conf") << "NeravelTunnelSocket = " << socket.string() << "\n";
  }

  void startHost(std::vector<std::string> args = {}) {
    fs::create_directories(tmp.path / "bin");
    // The copy gives the process the name "neravel-tunnel", and hostDb expects the host's data
    // under a directory of that name.
    auto program = tmp.path / "bin" / "neravel-tunnel";
    if (!fs::exists(program)) fs::copy_file(NV_CHANNEL_HOST, program);
    args.insert(args.begin(), program.string());
    host = std::make_unique<Child>(args, Child::Piped{},
                                   std::vector<std::string>{"XDG_DATA_HOME=" + (tmp.path / "hostdata").string(),
                                                            "XDG_RUNTIME_DIR=" + (tmp.path / "run").string(),
                                                            "NERAVEL_CONFIG=" + (tmp.path / "host.conf").string()});
    ASSERT_EQ(host->line(), "ready");
    // The host is given only the SHA-256 digest of the device key, never the key. Each reply is
    // awaited, so a test starts with a configured host.
    auto digest = nv::net::sha256(nv::app::DirectTunnelProfile::deviceKey(*store));
    ASSERT_TRUE(host->send("config " + nv::base64::encode(digest)));
    ASSERT_EQ(host->line(), "configured");
  }
  std::shared_ptr<platform::HostTunnelManagers> managers() {
    return std::make_shared<platform::HostTunnelManagers>(platform::HostTunnelManagers::Options{.socket = socket});
  }
  // Waits for the host's confirmation, so the lines are stored before the test pulls them.
  void record(int n) {
    ASSERT_TRUE(host->send("record " + hex(token) + " " + std::to_string(n)));
    ASSERT_EQ(host->line(), "recorded");
  }
  std::unique_ptr<DirectJournalClient> client() {
    return std::make_unique<DirectJournalClient>(DirectJournalClient::Options{
        managers(), store});
  }
  // Takes the lines the host has printed until it is silent for 200 ms. They are consumed, so each
  // call shows only the requests since the previous read.
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    while (auto l = host->line(milliseconds(200))) out.push_back(*l);
    return out;
  }
  // Reads the application's database directly; rowid order is the order in which the lines were
  // inserted.
  std::vector<std::string> received() {
    return Db(tmp.path / "appdata" / "group.test" / "Diagnostics" / "history.sqlite3")
        .column("SELECT line FROM direct_event WHERE owner='' ORDER BY rowid");
  }
  // Counts the application's own journal lines about diagnostics, which is where a failed pull
  // shows.
  size_t failures() {
    size_t n = 0;
    for (auto& l : DiagnosticJournal::recent()) n += l.find("\"ui_diagnostics\"") != std::string::npos;
    return n;
  }
  // One raw message over the socket; the reply, none for no data, or "closed".
  std::string exchange(const Bytes& message) {
    std::promise<std::optional<Bytes>> got;
    auto all = managers()->loadAll();
    // The callback writes to the promise by reference, so this function must not return before the
    // reply; the get() below sees to that.
    all.at(1).connection->sendProviderMessage(message, [&](std::optional<Bytes> r) { got.set_value(r); });
    auto r = got.get_future().get();
    return r ? text(*r) : "no data";
  }
};

}  // namespace

// Lines leave the host only once they are acknowledged. With 20 lines the first request
// acknowledges nothing and brings 16, the second acknowledges those and brings 4, and the third
// acknowledges the 4 and finds nothing more.
TEST_F(ChannelProcess, LinesMoveOnceInOrderAndAreNotPulledAgain) {
  startHost();
  // Only the owner may open the socket or enter its directory.
  EXPECT_EQ(test::modeOf(socket), 0600u);
  EXPECT_EQ(test::modeOf(socket.parent_path()), 0700u);
  record(20);
  auto puller = client();
  EXPECT_TRUE(puller->sync());
  EXPECT_EQ(requests(), (std::vector<std::string>{"request acks=0", "request acks=16", "request acks=4"}));
  auto lines = received();
  ASSERT_EQ(lines.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_NE(lines[i].find("\"ms\":" + std::to_string(i) + ","), std::string::npos) << i;
  // The acknowledged lines are gone from the host's database.
  EXPECT_EQ(Db(hostDb).column("SELECT count(*) FROM direct_event"), std::vector<std::string>{"0"});
  // The application's reading view shows them beside its own lines.
  EXPECT_EQ(DiagnosticJournal::recent().size(), 20u);

  record(2);
  // The new pull brings just the 2 new lines, so the total is 22; repeating the old ones would
  // show here.
  EXPECT_TRUE(puller->sync());
  EXPECT_EQ(requests(), (std::vector<std::string>{"request acks=0", "request acks=2"}));
  EXPECT_EQ(received().size(), 22u);
  EXPECT_EQ(failures(), 0u);
  host->closeInput();  // the word to finish
  EXPECT_EQ(host->wait(), 0);
  EXPECT_FALSE(fs::exists(socket));
}

TEST_F(ChannelProcess, MessageLimitsAtTheSocket) {
  startHost();
  auto padded = [&](size_t size) {
    // The spaces go in before the last byte, so the message keeps its ending and differs only in
    // length. A request of 100 bytes padded to 2048 gets 1948 of them.
    auto m = DirectJournal::request(token, {});
    m.insert(m.end() - 1, size - m.size(), ' ');
    return m;
  };
  // 2048 bytes is the longest message that is answered, here with an empty page; one byte more
  // gets no data.
  EXPECT_EQ(exchange(padded(2048)), "[]");
  EXPECT_EQ(exchange(padded(2049)), "no data");
  // A message of another kind and a journal header with no body are both turned away the same way.
  EXPECT_EQ(exchange(bytes("status-v1")), "no data");
  EXPECT_EQ(exchange(bytes("journal-v1\n")), "no data");

  // A frame announcing more than the host's limit is refused without an answer.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socket.c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Read with the high byte first, this is 6,291,457, one more than 6 MiB. No body follows, so the
  // host has to refuse on the announced length alone.
  uint8_t head[4] = {0x00, 0x60, 0x00, 0x01};
  ASSERT_EQ(::send(fd, head, 4, MSG_NOSIGNAL), 4);
  char c;
  // Zero means the host closed the connection without sending a byte.
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
  ::close(fd);
}

TEST_F(ChannelProcess, MalformedPageStoresNothing) {
  startHost();
  record(2);
  // Puts a line with cut-off JSON straight into the host's database, under the same owner scope as
  // the two good ones, so all three are due in one page.
  Db(hostDb).exec("INSERT INTO direct_event(id,owner,stamp,line) VALUES('" + UUID::random().upper() + "','" +
                  *DirectJournal::scope(token) + "'," + std::to_string(stamp(system_clock::now())) + ",'{\"event\":')");
  EXPECT_FALSE(client()->sync());
  // One request and no second: nothing was acknowledged. The two good lines are not stored either,
  // and the host still has all three for a later pull.
  EXPECT_EQ(requests(), std::vector<std::string>{"request acks=0"});
  EXPECT_TRUE(received().empty());
  EXPECT_EQ(failures(), 1u);
  EXPECT_EQ(Db(hostDb).column("SELECT count(*) FROM direct_event"), std::vector<std::string>{"3"});
}

TEST_F(ChannelProcess, SilentHostFailsThePullAfterFiveSeconds) {
  startHost({"mute"});
  auto start = steady_clock::now();
  EXPECT_FALSE(client()->sync());
  auto took = steady_clock::now() - start;
  // The lower bound shows that the pull really waited; the upper one is wide so that a slow
  // machine does not fail the test.
  EXPECT_GE(took, milliseconds(5000));
  EXPECT_LT(took, seconds(30));
  EXPECT_EQ(failures(), 1u);
}

TEST_F(ChannelProcess, ConcurrentPullsShareOne) {
  startHost();
  record(3);
  // Delays the host's answer, so the second pull starts while the first is still waiting.
  ASSERT_TRUE(host->send("delay 500"));
  ASSERT_EQ(host->line(), "delayed");
  auto puller = client();
  auto a = std::async(std::launch::async, [&] { return puller->sync(); });
  // This read consumes the first request line, so the later check sees only what follows. A second
  // pull of its own would add another "acks=0".
  ASSERT_EQ(host->line(), "request acks=0");  // the first pull is under way
  auto b = std::async(std::launch::async, [&] { return puller->sync(); });
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  EXPECT_EQ(requests(), std::vector<std::string>{"request acks=3"});
  EXPECT_EQ(received().size(), 3u);
}
