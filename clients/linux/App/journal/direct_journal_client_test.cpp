// The puller against in-process tunnel configurations and a host journal served by a fake
// connection. DiagnosticJournal keeps process-wide state: each case runs in its own process.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "clients/linux/App/journal/direct_journal_client.hpp"
#include "clients/linux/Platform/tunnel/fake_tunnel.hpp"
#include "clients/linux/Shared/journal/diagnostic_journal.hpp"
#include "clients/linux/Shared/journal/journal_testing.hpp"
#include "clients/linux/Shared/profiles/direct_tunnel_profile.hpp"
#include "core/net/crypto.hpp"

using namespace nv::journal;
using namespace nv::journal::test;
using namespace std::chrono;
using nv::app::DirectTunnelProfile;
using nv::app::UUID;
namespace fs = std::filesystem;
namespace platform = nv::platform;

namespace {

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
const std::string provider = "app.neravel.vpn.PacketTunnel";

// Fixture that joins a ProfileStore over in-memory secrets, a host journal in a temporary
// directory and a fake connection that serves pages from that journal. The application's own
// journal lies below tmp/data, so the two sides write separate databases and a test can compare
// them.
class Puller : public ::testing::Test {
 protected:
  TempDir tmp;
  // Kept beside the store built on it, so that a test can set failing and make the store's secrets
  // unreadable.
  std::shared_ptr<platform::MemorySecretStore> secrets = std::make_shared<platform::MemorySecretStore>();
  std::shared_ptr<nv::app::ProfileStore> store = std::make_shared<nv::app::ProfileStore>(secrets, "group.test");
  std::shared_ptr<platform::FakeTunnelManagers> managers = std::make_shared<platform::FakeTunnelManagers>();
  std::unique_ptr<JournalStorage> host;
  // Guards host while the fake connection answers requests from its own threads.
  std::mutex hostMu;
  // What the fake host answers instead of its page, when set.
  std::function<void(const Bytes&, std::function<void(std::optional<Bytes>)>)> override;
  std::shared_ptr<platform::FakeTunnelConnection> session;

  void SetUp() override {
    std::ofstream(tmp.path / "neravel.conf") << "NeravelAppGroup = group.test\n";
    // Both variables keep the process inside tmp: the settings file names the group, and
    // received() later looks for the database below data/group.test.
    setenv("NERAVEL_CONFIG", (tmp.path / "neravel.conf").c_str(), 1);
    setenv("XDG_DATA_HOME", (tmp.path / "data").c_str(), 1);
    host = std::make_unique<JournalStorage>(tmp.path / "host");
    session = std::make_shared<platform::FakeTunnelConnection>([this](const Bytes& m, auto reply) {
      if (override) return override(m, std::move(reply));
      std::lock_guard lk(hostMu);
      auto request = DirectJournal::decodeRequest(text(m).substr(DirectJournal::prefix.size()));
      // Passing on the acknowledged ids deletes those lines from the host journal, and the call
      // returns the next page.
      auto page = host->deliver(*DirectJournal::scope(request.token), request.received, system_clock::now());
      reply(bytes(DirectJournal::encode(page)));
    });
  }
  void TearDown() override {
    // Joins the fake's threads before the host journal goes.
    managers->managers.clear();
    // mine() gives each configuration its own reference to the session, so the fake can go only
    // after the list above has been cleared.
    session.reset();
  }

  // Builds a configuration that passes every filter in pull(): the right provider, and a mark
  // holding the SHA-256 digest of this store's device key. The extra "other" entry must not
  // disturb the match. Tests break one property at a time.
  platform::TunnelProviderManager mine() {
    auto digest = nv::net::sha256(DirectTunnelProfile::deviceKey(*store));
    platform::TunnelProviderManager m;
    m.providerBundleIdentifier = provider;
    m.providerConfiguration = platform::ProviderConfiguration{
        {"neravel.key-id.v1", Bytes(digest.begin(), digest.end())}, {"other", std::string("x")}};
    m.connection = session;
    return m;
  }
  std::unique_ptr<DirectJournalClient> client(milliseconds timeout = seconds(5)) {
    return std::make_unique<DirectJournalClient>(DirectJournalClient::Options{managers, store, provider, timeout});
  }
  // Queues n lines under the scope of this store's owner token, the one the puller sends, with
  // "ms" running from 0 to n - 1 so that order and completeness can be checked.
  void hostRecords(int n) {
    auto owner = *DirectJournal::scope(DirectJournal::ownerToken(*store));
    for (int i = 0; i < n; ++i) host->enqueue(owner, "vpn_ping", {{"ms", std::to_string(i)}}, system_clock::now());
  }
  // Gives the acknowledged ids of every request sent so far, one list per request in sending
  // order. The 11 bytes skipped are the journal prefix. The lists pile up over several sync()
  // calls in one test.
  std::vector<std::vector<UUID>> acknowledged() {
    std::vector<std::vector<UUID>> out;
    for (auto& m : session->sent()) out.push_back(DirectJournal::decodeRequest(text(m).substr(11)).received);
    return out;
  }
  // Counts the recorded connection failures among the recent lines. The journal belongs to the
  // process, so the number grows over a whole test rather than per client.
  size_t failures() {
    size_t n = 0;
    for (auto& l : DiagnosticJournal::recent())
      if (l.find(R"("event":"ui_diagnostics","phase":"failed","result":"connection")") != std::string::npos) ++n;
    return n;
  }
  // Reads the application's database directly, by path, and returns the stored lines in rowid
  // order.
  std::vector<std::string> received() {
    Db db(tmp.path / "data" / "group.test" / "Diagnostics" / "history.sqlite3");
    return db.column("SELECT line FROM direct_event WHERE owner='' ORDER BY rowid");
  }
};

}  // namespace

// Every case must end in success without a message: having nothing to pull from is not a failure
// and records none.
TEST_F(Puller, NothingToPullFrom) {
  using M = platform::TunnelProviderManager;
  struct Case {
    // The list is built by a function when its case runs, so each case starts from a fresh mine()
    // and changes cannot leak into the next one.
    std::string name;
    std::function<std::vector<M>()> managers;
  } cases[] = {
      {"no configuration", [] { return std::vector<M>{}; }},
      {"another provider", [&] { auto m = mine(); m.providerBundleIdentifier = "other.PacketTunnel"; return std::vector<M>{m}; }},
      {"no provider identifier", [&] { auto m = mine(); m.providerBundleIdentifier.reset(); return std::vector<M>{m}; }},
      {"not a tunnel provider", [&] { auto m = mine(); m.tunnelProvider = false; return std::vector<M>{m}; }},
      {"no provider configuration", [&] { auto m = mine(); m.providerConfiguration.reset(); return std::vector<M>{m}; }},
      {"another user's key", [&] { auto m = mine(); (*m.providerConfiguration)["neravel.key-id.v1"] = Bytes(32, 1); return std::vector<M>{m}; }},
      {"the mark as text", [&] {
         auto m = mine();
         auto& v = (*m.providerConfiguration)["neravel.key-id.v1"];
         auto b = std::get<Bytes>(v);
         v = std::string(b.begin(), b.end());
         return std::vector<M>{m};
       }},
      {"first match has no session", [&] { auto a = mine(); a.connection.reset(); return std::vector<M>{a, mine()}; }},
  };
  for (auto& c : cases) {
    managers->managers = c.managers();
    EXPECT_TRUE(client()->sync()) << c.name;
    // In the last case the second configuration does have a session, so an empty list here also
    // shows that the search stops at the first match.
    EXPECT_TRUE(session->sent().empty()) << c.name;
  }
  EXPECT_EQ(failures(), 0u);
}

TEST_F(Puller, BelongsToUserNeedsTheDigestOfA32ByteKey) {
  Bytes key(32, 9);
  auto d = nv::net::sha256(key);
  platform::ProviderConfiguration config{{"neravel.key-id.v1", Bytes(d.begin(), d.end())}};
  EXPECT_TRUE(DirectTunnelProfile::belongsToUser(config, key));
  EXPECT_FALSE(DirectTunnelProfile::belongsToUser(std::nullopt, key));
  EXPECT_FALSE(DirectTunnelProfile::belongsToUser(platform::ProviderConfiguration{}, key));
  // The digests are right for these keys, so only the key length, 31 or 33 bytes instead of 32,
  // can cause the refusal.
  for (size_t n : {31, 33}) {
    Bytes other(n, 9);
    auto od = nv::net::sha256(other);
    EXPECT_FALSE(DirectTunnelProfile::belongsToUser(
        platform::ProviderConfiguration{{"neravel.key-id.v1", Bytes(od.begin(), od.end())}}, other));
  }
  // The digest without its last byte, 31 bytes long, must not match as a prefix.
  EXPECT_FALSE(DirectTunnelProfile::belongsToUser(
      platform::ProviderConfiguration{{"neravel.key-id.v1", Bytes(d.begin(), d.end() - 1)}}, key));
  EXPECT_FALSE(DirectTunnelProfile::belongsToUser(platform::ProviderConfiguration{{"neravel.key-id.v1", int64_t(1)}}, key));
  // The device key and the owner token are two different secrets, each made once.
  auto k = DirectTunnelProfile::deviceKey(*store);
  EXPECT_EQ(k.size(), 32u);
  EXPECT_EQ(DirectTunnelProfile::deviceKey(*store), k);
  EXPECT_NE(DirectJournal::ownerToken(*store), k);
  // An unreadable store must raise an error, not lead to a new device key.
  secrets->failing = true;
  EXPECT_THROW(DirectTunnelProfile::deviceKey(*store), nv::app::ProfileIssue);
}

// Fails the pull at three points in turn: loading the configurations, sending the message and
// reading the device key. Each sync() must add exactly one failure event, so the expected count
// climbs from 1 to 3.
TEST_F(Puller, FailuresBeforeAnyPage) {
  managers->failing = true;
  EXPECT_FALSE(client()->sync());
  EXPECT_EQ(failures(), 1u);
  managers->failing = false;

  managers->managers = {mine()};
  session->failSend = true;
  EXPECT_FALSE(client()->sync());
  EXPECT_EQ(failures(), 2u);
  session->failSend = false;

  // The configuration set above must stay in place, because pull() returns true on an empty list
  // before it reads the key.
  secrets->failing = true;  // device key unreadable
  EXPECT_FALSE(client()->sync());
  EXPECT_EQ(failures(), 3u);
  EXPECT_TRUE(session->sent().empty());
}

// Twenty lines travel as pages of 16 and 4. The three requests therefore acknowledge 0, 16 and 4
// ids, and the third is answered with the empty page that ends the pull.
TEST_F(Puller, PagesAreStoredAndAcknowledged) {
  managers->managers = {mine()};
  hostRecords(20);
  auto puller = client();
  EXPECT_TRUE(puller->sync());
  auto acks = acknowledged();
  ASSERT_EQ(acks.size(), 3u);
  EXPECT_EQ(acks[0].size(), 0u);
  EXPECT_EQ(acks[1].size(), 16u);
  EXPECT_EQ(acks[2].size(), 4u);
  auto lines = received();
  ASSERT_EQ(lines.size(), 20u);
  // The comma after the number matters: without it the search for 1 would also accept a line
  // holding 10.
  for (int i = 0; i < 20; ++i) EXPECT_NE(lines[i].find("\"ms\":" + std::to_string(i) + ","), std::string::npos) << i;
  // The last acknowledgement emptied the host, so no line is left to be delivered twice.
  EXPECT_EQ(Db(tmp.path / "host" / "history.sqlite3").column("SELECT count(*) FROM direct_event"),
            std::vector<std::string>{"0"});
  // Nothing left: one request, "[]".
  EXPECT_TRUE(puller->sync());
  EXPECT_EQ(acknowledged().size(), 4u);
  EXPECT_EQ(received().size(), 20u);
  EXPECT_EQ(failures(), 0u);
}

TEST_F(Puller, ReplyLimitAndShape) {
  managers->managers = {mine()};
  // Makes an empty JSON array padded with spaces to exactly the given size: 98304 gives two
  // brackets around 98302 spaces. It stays a valid empty page, so only its length can decide the
  // result.
  auto array = [](size_t size) {
    std::string s = "[" + std::string(size - 2, ' ') + "]";
    return std::optional<Bytes>(bytes(s));
  };
  struct Case {
    std::string name;
    std::optional<Bytes> reply;
    bool ok;
  } cases[] = {
      {"exactly 98304 bytes", array(98'304), true},
      {"98305 bytes", array(98'305), false},
      {"no data", std::nullopt, false},
      {"empty data", Bytes{}, false},
      {"an object", bytes("{}"), false},
      {"a line without its stamp", bytes(R"([{"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","line":"x"}])"), false},
  };
  size_t failed = 0;
  for (auto& c : cases) {
    override = [&](const Bytes&, auto reply) { reply(c.reply); };
    EXPECT_EQ(client()->sync(), c.ok) << c.name;
    if (!c.ok) ++failed;
  }
  override = nullptr;
  // Each refused reply records one event and the accepted one records none.
  EXPECT_EQ(failures(), failed);
}

TEST_F(Puller, UnansweredMessageTimesOut) {
  managers->managers = {mine()};
  std::function<void(std::optional<Bytes>)> late;
  std::mutex mu;
  override = [&](const Bytes&, auto reply) {
    std::lock_guard lk(mu);
    // Keeping the callback without calling it leaves the message unanswered, so only the timer can
    // complete it.
    late = std::move(reply);
  };
  auto start = steady_clock::now();
  EXPECT_FALSE(client(milliseconds(300))->sync());
  EXPECT_GE(steady_clock::now() - start, milliseconds(300));
  EXPECT_EQ(failures(), 1u);
  // The reply that comes after the time-out finds nothing to complete.
  std::lock_guard lk(mu);
  ASSERT_TRUE(late);
  // The client is already destroyed here. The callback still works because it shares ownership of
  // the response, whose promise the time-out has taken.
  late(bytes("[]"));
}

TEST_F(Puller, ConcurrentSyncsShareOnePull) {
  managers->managers = {mine()};
  hostRecords(3);
  std::promise<void> release;
  auto released = release.get_future().share();
  // Serves pages as the fixture does, but holds every answer until release is set. The wait comes
  // before hostMu is taken, so a held request blocks no other user of the host journal.
  override = [&, released](const Bytes& m, auto reply) {
    released.wait();
    std::lock_guard lk(hostMu);
    auto request = DirectJournal::decodeRequest(text(m).substr(11));
    reply(bytes(DirectJournal::encode(host->deliver(*DirectJournal::scope(request.token), request.received, system_clock::now()))));
  };
  auto puller = client();
  auto a = std::async(std::launch::async, [&] { return puller->sync(); });
  while (session->sent().empty()) std::this_thread::sleep_for(milliseconds(1));
  // The loop above saw the first message leave, so the pull of a is running and blocked on its
  // reply when b starts.
  auto b = std::async(std::launch::async, [&] { return puller->sync(); });
  std::this_thread::sleep_for(milliseconds(100));  // b is waiting on the running pull
  release.set_value();
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  // A separate pull by b would have sent at least one more request.
  EXPECT_EQ(acknowledged().size(), 2u);  // one series: the page, then "[]"
  EXPECT_EQ(received().size(), 3u);
}

// One unreadable line makes the whole page fail: the two good lines beside it are not stored
// either, and the host keeps all three.
TEST_F(Puller, PageNotStoredIsNotAcknowledged) {
  managers->managers = {mine()};
  hostRecords(2);
  Db hostDb(tmp.path / "host" / "history.sqlite3");
  auto owner = *DirectJournal::scope(DirectJournal::ownerToken(*store));
  // Written straight into the table, past enqueue(), to get a line that is not JSON into the page.
  hostDb.exec("INSERT INTO direct_event(id,owner,stamp,line) VALUES('" + UUID::random().upper() + "','" + owner + "'," +
              std::to_string(stamp(system_clock::now())) + ",'not json')");
  // The second pull starts over with an empty acknowledgement and meets the same page, which shows
  // that a failed pull leaves nothing behind on either side.
  for (int pull = 1; pull <= 2; ++pull) {
    EXPECT_FALSE(client()->sync());
    EXPECT_TRUE(received().empty());
    EXPECT_EQ(failures(), size_t(pull));
  }
  auto acks = acknowledged();
  ASSERT_EQ(acks.size(), 2u);
  for (auto& a : acks) EXPECT_TRUE(a.empty());
  EXPECT_EQ(hostDb.column("SELECT count(*) FROM direct_event"), std::vector<std::string>{"3"});
}
