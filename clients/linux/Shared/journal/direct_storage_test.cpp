// The store's side of the channel: filing the tunnel host's lines, delivering them page by page,
// and the application's receiving of pulled pages.
#include <gtest/gtest.h>

#include "clients/linux/Shared/common/json_decode.hpp"
#include "clients/linux/Shared/journal/journal_testing.hpp"
#include "clients/linux/Shared/journal/storage.hpp"

using namespace nv::journal;
using namespace nv::journal::test;
using namespace std::chrono;
using nv::app::UUID;
using Line = DirectJournal::Line;

namespace {

// A fixed noon UTC on a whole second, passed in as the current time, so stamps and texts can be
// written out exactly and don't depend on when the tests run.
const Time t0 = sys_days(year(2026) / 3 / 1) + hours(12);
const std::string owner = "Zmh6rfhivXdsj8GLjp+OIAiXFIVu4jOzkCpZHQ1fKSU=";

// The order of the members matters, since they are built in this order. Db opens its file without
// permission to create it, so the store must have made history.sqlite3 first, inside a directory
// that tmp owns and that outlives both connections.
class Direct : public ::testing::Test {
 protected:
  TempDir tmp;
  std::filesystem::path dir = tmp.path / "Diagnostics";
  JournalStorage store{dir};
  Db db{dir / "history.sqlite3"};

  // Lines filed by receive carry an empty owner, which sets them apart from the rows that enqueue
  // files for delivery.
  std::vector<std::string> received() { return db.column("SELECT line FROM direct_event WHERE owner='' ORDER BY rowid"); }
  std::vector<std::string> count() { return db.column("SELECT count(*) FROM direct_event"); }
  // Builds the acknowledgement of a page: handing these ids to the next deliver call deletes those
  // rows before the following page is read.
  static std::vector<UUID> acks(const std::vector<Line>& page) {
    std::vector<UUID> out;
    for (auto& l : page) out.push_back(l.id);
    return out;
  }
};

// Each line gets a fresh id, so lines with the same text still count as different ones when
// received.
Line line(int64_t stampMs, std::string text) { return {UUID::random(), stampMs, std::move(text)}; }
// Its utc of 2020 differs on purpose from the stamps used below: the stored line must show the
// time of its stamp, not the one in the text.
const std::string ping = R"({"event":"vpn_ping","ms":5,"result":"ok","utc":"2020-01-01T00:00:00.000Z"})";

}  // namespace

// The first three calls each break one condition: no owner, an event that isn't a VPN one, and a
// VPN name missing from the allow-list. None throws; the line is just not filed.
TEST_F(Direct, EnqueueFilesOnlyOwnedAllowListedVpnEvents) {
  store.enqueue("", "vpn_ping", {{"ms", "1"}}, t0);
  store.enqueue(owner, "ui_open", {{"phase", "opened"}}, t0);
  store.enqueue(owner, "vpn_unknown", {{"ms", "1"}}, t0);
  EXPECT_EQ(count(), std::vector<std::string>{"0"});
  // The extra 1500 microseconds round down to 1 ms, so the stamp is t0's plus 1 and the text ends
  // in .001Z. The unknown field disappears and the text "1" becomes the number 1.
  store.enqueue(owner, "vpn_ping", {{"ms", "1"}, {"secret", "x"}}, t0 + microseconds(1500));
  EXPECT_EQ(db.column("SELECT owner || ' ' || stamp || ' ' || line FROM direct_event"),
            std::vector<std::string>{owner + " " + std::to_string(stamp(t0) + 1) +
                                     R"( {"event":"vpn_ping","ms":1,"utc":"2026-03-01T12:00:00.001Z"})"});
  // The id must survive parsing and come back identical, which pins the stored form to upper case.
  auto id = db.column("SELECT id FROM direct_event")[0];
  EXPECT_EQ(UUID::parse(id)->upper(), id);
}

TEST_F(Direct, DeliverPagesInRecordOrderWithinTheWindow) {
  // The same millisecond keeps the order of recording.
  for (int i = 0; i < 20; ++i) store.enqueue(owner, "vpn_ping", {{"ms", std::to_string(i)}}, t0);
  // A page holds at most 16 lines, so 20 lines come as 16, then 4, then none. The searches include
  // the comma after the number, so that 1 can't match 10.
  auto first = store.deliver(owner, {}, t0);
  ASSERT_EQ(first.size(), 16u);
  for (int i = 0; i < 16; ++i) EXPECT_NE(first[i].line.find("\"ms\":" + std::to_string(i) + ","), std::string::npos);
  // Without the acknowledgements the rows would stay in the table, and this call would start again
  // at the first line.
  auto second = store.deliver(owner, acks(first), t0);
  ASSERT_EQ(second.size(), 4u);
  EXPECT_NE(second[0].line.find("\"ms\":16,"), std::string::npos);
  EXPECT_TRUE(store.deliver(owner, acks(second), t0).empty());
  // Acknowledging ids that are already gone is harmless, so a repeated request changes nothing.
  EXPECT_TRUE(store.deliver(owner, acks(second), t0).empty());
  EXPECT_EQ(count(), std::vector<std::string>{"0"});

  // Acknowledgements are limited to one page as well: 17 ids are refused outright, as is an empty
  // owner.
  EXPECT_THROW(store.deliver(owner, std::vector<UUID>(17), t0), JournalFailure);
  EXPECT_THROW(store.deliver("", {}, t0), JournalFailure);
}

TEST_F(Direct, DeliverWindowBoundaries) {
  // Rows put in behind the store's back, so that pruning (due at the first delivery) keeps them.
  const Time now = t0 + hours(1);
  // Both ends of the window belong to it: a line stamped exactly at now or at now minus the window
  // is delivered, and one a millisecond beyond either end is not.
  struct Case {
    Time at;
    bool delivered;
  } cases[] = {
      {now - JournalStorage::window, true},
      {now - JournalStorage::window - milliseconds(1), false},
      {now, true},
      {now + milliseconds(1), false},
  };
  store.deliver(owner, {}, now);  // prunes now, not again within the hour
  for (auto& c : cases) {
    // The id doubles as the line's text, and is in upper case to match the comparison with upper()
    // below.
    auto id = UUID::random().upper();
    db.exec("INSERT INTO direct_event(id,owner,stamp,line) VALUES('" + id + "','" + owner + "'," +
            std::to_string(stamp(c.at)) + ",'" + id + "')");
  }
  auto page = store.deliver(owner, {}, now);
  std::vector<bool> seen;
  for (auto& c : cases) {
    (void)c;
    seen.push_back(false);
  }
  // Rows that weren't delivered are still in the table, and rowid follows insertion, so row i
  // belongs to case i.
  auto rows = db.column("SELECT id FROM direct_event ORDER BY rowid");
  for (auto& l : page)
    for (size_t i = 0; i < rows.size(); ++i)
      if (l.id.upper() == rows[i]) seen[i] = true;
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(seen[i], cases[i].delivered) << i;
}

// Deleting the acknowledged rows and reading the next page succeed or fail together. If the
// deletions survived a failed read, the count would be 1; all 4 rows, three lines and the broken
// one, must remain.
TEST_F(Direct, DeliverRollsBackAcknowledgementsOnAFailure) {
  for (int i = 0; i < 3; ++i) store.enqueue(owner, "vpn_ping", {{"ms", std::to_string(i)}}, t0);
  auto page = store.deliver(owner, {}, t0);
  // A row whose id does not read as a UUID breaks the page query after the deletions.
  db.exec("INSERT INTO direct_event(id,owner,stamp,line) VALUES('broken','" + owner + "'," +
          std::to_string(stamp(t0)) + ",'x')");
  EXPECT_THROW(store.deliver(owner, acks(page), t0), JournalFailure);
  EXPECT_EQ(count(), std::vector<std::string>{"4"});
}

// A line that fails a check is skipped while the rest of its page is stored. Accepted lines are
// rebuilt, not copied: in the last case 1400.0 becomes 1400 and true becomes 1, while the object,
// the null and the array are dropped.
TEST_F(Direct, ReceiveChecksEachLine) {
  const Time now = t0;
  const int64_t ms = stamp(now);
  const int64_t lower = stamp(now - JournalStorage::window);
  std::string big = R"({"event":"vpn_ping","ms":5,"result":"ok","pad":")";
  // The 2 stands for the closing quote and brace, so the whole text is exactly 4096 bytes, the
  // longest accepted. The padding key isn't on the allow-list, so the stored line is short again.
  std::string exact = big + std::string(4096 - big.size() - 2, 'x') + "\"}";
  std::string over = big + std::string(4097 - big.size() - 2, 'x') + "\"}";
  ASSERT_EQ(exact.size(), 4096u);
  ASSERT_EQ(over.size(), 4097u);
  struct Case {
    std::string name;
    Line line;
    // Empty when the line must be skipped.
    std::optional<std::string> stored;
  } cases[] = {
      {"at the lower bound", line(lower, ping), R"({"event":"vpn_ping","ms":5,"result":"ok","utc":")" + utcText(now - JournalStorage::window) + "\"}"},
      {"a millisecond older", line(lower - 1, ping), std::nullopt},
      {"now", line(ms, ping), R"({"event":"vpn_ping","ms":5,"result":"ok","utc":")" + utcText(now) + "\"}"},
      {"a millisecond later", line(ms + 1, ping), std::nullopt},
      {"4096 bytes", line(ms, exact), R"({"event":"vpn_ping","ms":5,"result":"ok","utc":")" + utcText(now) + "\"}"},
      {"4097 bytes", line(ms, over), std::nullopt},
      {"array", line(ms, "[1,2]"), std::nullopt},
      {"empty object", line(ms, "{}"), std::nullopt},
      {"ui event", line(ms, R"({"event":"ui_open","phase":"opened"})"), std::nullopt},
      {"numeric event", line(ms, R"({"event":5})"), std::nullopt},
      {"no event", line(ms, R"({"ms":5})"), std::nullopt},
      {"off the allow-list", line(ms, R"({"event":"vpn_secret"})"), std::nullopt},
      {"nested and odd values", line(ms, R"({"event":"vpn_tun","mtu":1400.0,"phase":"ready","x":{"a":1},"dns_count":true,"ms":null,"y":[1]})"),
       R"({"dns_count":1,"event":"vpn_tun","mtu":1400,"phase":"ready","utc":")" + utcText(now) + "\"}"},
  };
  std::vector<Line> page;
  for (auto& c : cases) page.push_back(c.line);
  // A longer page would be refused as a whole and none of the cases would be tested.
  ASSERT_LE(page.size(), 16u);
  store.receive(page, now);
  std::vector<std::string> want;
  for (auto& c : cases)
    if (c.stored) want.push_back(*c.stored);
  EXPECT_EQ(received(), want);
  auto ids = db.column("SELECT id FROM direct_event ORDER BY rowid");
  // The sender's id is kept, which is what lets the repeated page below be recognised.
  EXPECT_EQ(ids[0], cases[0].line.id.upper());

  // The same page again stores nothing twice.
  store.receive(page, now);
  EXPECT_EQ(received(), want);
}

// Unlike an array or an unknown event, which costs only its own line, text that isn't JSON or is a
// bare scalar fails the page. The good lines on both sides of the bad one must not be stored
// either.
TEST_F(Direct, ReceiveFailsWholePages) {
  const int64_t ms = stamp(t0);
  struct Case {
    std::string name;
    std::string bad;
  } cases[] = {{"not JSON", "not json"}, {"a number", "42"}, {"a string", "\"vpn_ping\""}, {"null", "null"}};
  for (auto& c : cases) {
    std::vector<Line> page = {line(ms, ping), line(ms, c.bad), line(ms, ping)};
    EXPECT_THROW(store.receive(page, t0), nv::app::DecodeError) << c.name;
    EXPECT_EQ(count(), std::vector<std::string>{"0"}) << c.name;
  }
  std::vector<Line> seventeen;
  for (int i = 0; i < 17; ++i) seventeen.push_back(line(ms, ping));
  EXPECT_THROW(store.receive(seventeen, t0), JournalFailure);
  EXPECT_EQ(count(), std::vector<std::string>{"0"});
  // With one line removed the page is exactly at the limit of 16. The texts are identical, but the
  // ids differ, so all 16 are stored.
  seventeen.pop_back();
  store.receive(seventeen, t0);
  EXPECT_EQ(count(), std::vector<std::string>{"16"});
}
