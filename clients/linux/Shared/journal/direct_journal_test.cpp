// The journal channel's messages and the tunnel host's handling of them. DiagnosticJournal keeps
// process-wide state: ctest runs each case in its own process.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>

#include "clients/linux/Shared/common/json_decode.hpp"
#include "clients/linux/Shared/journal/diagnostic_journal.hpp"
#include "clients/linux/Shared/journal/direct_journal.hpp"
#include "clients/linux/Shared/journal/journal_testing.hpp"
#include "core/base/base64.hpp"

using namespace nv::journal;
using namespace nv::journal::test;
using nv::app::UUID;
namespace fs = std::filesystem;

namespace {

// Tokens with different fill bytes stand for different owners, since their digests and so their
// scopes differ.
Bytes token(size_t n, uint8_t fill = 7) { return Bytes(n, fill); }
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

std::vector<UUID> ids(size_t n) {
  std::vector<UUID> out;
  for (size_t i = 0; i < n; ++i) out.push_back(UUID::random());
  return out;
}

// What handle() did: its result, and every reply it gave within a few seconds.
struct Handled {
  bool journal = false;
  std::vector<std::optional<Bytes>> replies;
};

// Passes a message to the channel and collects the outcome. Refusals reply inside the call,
// deliveries on the journal queue, so the replies are read only after the queue has been drained.
Handled handle(const Bytes& message) {
  // The callback shares ownership of the list and mutex, so even a reply after this function has
  // returned would write to live memory.
  auto replies = std::make_shared<std::vector<std::optional<Bytes>>>();
  auto mu = std::make_shared<std::mutex>();
  Handled h;
  h.journal = DirectJournal::handle(message, [replies, mu](std::optional<Bytes> b) {
    std::lock_guard lk(*mu);
    replies->push_back(std::move(b));
  });
  // A delivery was queued before this call, so its reply has run by the time flush() returns.
  DiagnosticJournal::flush();
  std::lock_guard lk(*mu);
  h.replies = *replies;
  return h;
}

// A request message with its JSON padded by spaces to exactly `size` bytes.
Bytes padded(const Bytes& tok, size_t received, size_t size) {
  // With 16 ids the message has 704 bytes, so a size of 2048 adds 1344 spaces. JSON ignores them
  // there, and only the length changes.
  auto m = DirectJournal::request(tok, ids(received));
  EXPECT_LE(m.size(), size);
  m.insert(m.end() - 1, size - m.size(), ' ');  // before the closing brace
  return m;
}

// A tunnel host's journal in its own directory.
class Host : public ::testing::Test {
 protected:
  TempDir tmp;
  // Has to come before the first journal call: the provider choice is fixed at its first use, and
  // the store keeps the directory it was opened in.
  void SetUp() override {
    setenv("XDG_DATA_HOME", (tmp.path / "data").c_str(), 1);
    setenv("NERAVEL_CONFIG", (tmp.path / "none.conf").c_str(), 1);
    testhooks::useSystemProvider(true);
  }
};

}  // namespace

TEST(Channel, ScopeIsBase64OfTheDigest) {
  // Sizes on both sides of 32, the empty token and a double-length one give no scope.
  for (size_t n : {0, 31, 33, 64}) EXPECT_FALSE(DirectJournal::scope(token(n))) << n;
  // SHA-256 of 32 zero bytes.
  EXPECT_EQ(DirectJournal::scope(token(32, 0)), "Zmh6rfhivXdsj8GLjp+OIAiXFIVu4jOzkCpZHQ1fKSU=");
  // A digest of 32 bytes is ten groups of three and two bytes over: eleven groups of four
  // characters, 44 in all, ending in one padding sign.
  for (uint8_t fill : {1, 2, 200}) {
    auto s = DirectJournal::scope(token(32, fill));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->size(), 44u);
    EXPECT_EQ(s->back(), '=');
  }
}

// Walks both limits of request(): 16 ids is the last accepted count and 17 the first refused,
// while the token has to be 32 bytes exactly. Messages that are built must read back to the same
// token and ids.
TEST(Channel, RequestBuildingRefusesWrongSizes) {
  struct Case {
    size_t token, received;
    bool built;
  } cases[] = {{32, 0, true}, {32, 16, true}, {32, 17, false}, {31, 0, false}, {33, 0, false}, {0, 0, false}};
  for (auto c : cases) {
    if (!c.built) {
      EXPECT_THROW(DirectJournal::request(token(c.token), ids(c.received)), JournalFailure) << c.token << "/" << c.received;
      continue;
    }
    auto list = ids(c.received);
    auto m = DirectJournal::request(token(c.token), list);
    ASSERT_EQ(text(m).substr(0, 11), "journal-v1\n");
    // The largest case has 11 prefix bytes and 693 of JSON, 623 of them for 16 quoted ids and
    // their commas: 704 in total.
    EXPECT_LT(m.size(), DirectJournal::requestLimit);
    EXPECT_NE(m.back(), '\n');
    // decodeRequest expects bare JSON, so the 11 prefix bytes are cut off first, as handle() does.
    auto back = DirectJournal::decodeRequest(text(m).substr(11));
    EXPECT_EQ(back.token, token(32));
    EXPECT_EQ(back.received, list);
    if (!list.empty()) {
      EXPECT_NE(text(m).find(list[0].upper()), std::string::npos);  // upper-case ids
    }
  }
  // Spelling the prefix as bytes pins what goes over the channel: editing the constant breaks this
  // check even if both ends still agree.
  EXPECT_EQ(DirectJournal::prefix, std::string_view("\x6A\x6F\x75\x72\x6E\x61\x6C\x2D\x76\x31\x0A", 11));
}

// Pins how strict the request reader is: both keys are required, null counts as missing, and a
// number is not taken for an id, while unknown keys and lower-case ids are accepted.
TEST(Channel, RequestJsonShapes) {
  const std::string tok = nv::base64::encode(token(32));
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    std::string json;
    bool readable;
  } cases[] = {
      {"{\"token\":\"" + tok + "\",\"received\":[]}", true},
      {"{\"received\":[\"" + id + "\"],\"token\":\"" + tok + "\",\"more\":{\"x\":1}}", true},  // lower case, extra
      {"{\"token\":\"" + tok + "\"}", false},
      {"{\"received\":[]}", false},
      {"{\"token\":\"" + tok + "\",\"received\":null}", false},
      {"{\"token\":\"not base64!\",\"received\":[]}", false},
      {"{\"token\":\"" + tok.substr(0, 20) + "\n" + tok.substr(20) + "\",\"received\":[]}", false},
      {"{\"token\":\"" + tok + "\",\"received\":[\"" + id.substr(1) + "\"]}", false},
      {"{\"token\":\"" + tok + "\",\"received\":[7]}", false},
      {"{\"token\":\"" + tok + "\",\"received\":\"" + id + "\"}", false},
      {"[]", false},
      {"", false},
  };
  for (const auto& c : cases) {
    if (c.readable) {
      EXPECT_NO_THROW(DirectJournal::decodeRequest(c.json)) << c.json;
    } else {
      EXPECT_THROW(DirectJournal::decodeRequest(c.json), nv::app::DecodeError) << c.json;
    }
  }
  // Index 1 is the row with the lower-case id, so this check depends on the table's order. It
  // shows that letter case is not kept: ids are written back in upper case.
  EXPECT_EQ(DirectJournal::decodeRequest(cases[1].json).received[0].upper(),
            "0F8FAD5B-D9CB-469F-A165-70867728950E");
}

// Pins the page reader: id, stamp and line are all required, a quoted stamp is not converted to a
// number, and the top level must be an array. Unknown keys and surrounding spaces do no harm.
TEST(Channel, PageJsonShapes) {
  const std::string id = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  // The stamp needs more than 32 bits and the line holds quotes that must be escaped, so the round
  // trip covers both.
  std::vector<DirectJournal::Line> page = {{*UUID::parse(id), 1700000000123, "{\"event\":\"vpn_tun\"}"}};
  auto json = DirectJournal::encode(page);
  EXPECT_EQ(DirectJournal::decodePage(json), page);
  EXPECT_EQ(DirectJournal::encode(std::vector<DirectJournal::Line>{}), "[]");
  struct Case {
    std::string json;
    size_t lines;  // SIZE_MAX: unreadable
  } cases[] = {
      {"[]", 0},
      {"  [ ]  ", 0},
      {"[{\"id\":\"" + id + "\",\"stamp\":5,\"line\":\"x\",\"extra\":[1]}]", 1},
      {"[{\"id\":\"" + id + "\",\"stamp\":5}]", SIZE_MAX},
      {"[{\"id\":\"" + id + "\",\"line\":\"x\"}]", SIZE_MAX},
      {"[{\"stamp\":5,\"line\":\"x\"}]", SIZE_MAX},
      {"[{\"id\":\"nope\",\"stamp\":5,\"line\":\"x\"}]", SIZE_MAX},
      {"[{\"id\":\"" + id + "\",\"stamp\":\"5\",\"line\":\"x\"}]", SIZE_MAX},
      {"{\"id\":\"" + id + "\",\"stamp\":5,\"line\":\"x\"}", SIZE_MAX},
      {"[1]", SIZE_MAX},
      {"not json", SIZE_MAX},
  };
  for (const auto& c : cases) {
    if (c.lines == SIZE_MAX) {
      EXPECT_THROW(DirectJournal::decodePage(c.json), nv::app::DecodeError) << c.json;
    } else {
      EXPECT_EQ(DirectJournal::decodePage(c.json).size(), c.lines) << c.json;
    }
  }
}

// Runs without the Host fixture: deliver() tests the provider before it asks for the store, so
// nothing is opened and no directory is needed. The message is still claimed as a journal message.
TEST(Channel, ApplicationAnswersJournalMessagesWithNoData) {
  testhooks::useSystemProvider(false);
  auto h = handle(DirectJournal::request(token(32), {}));
  EXPECT_TRUE(h.journal);
  ASSERT_EQ(h.replies.size(), 1u);
  EXPECT_FALSE(h.replies[0]);
}

// Separates three outcomes: not ours (false, no reply), refused (true, empty reply) and answered
// (true, a page). The limits are inclusive: 16 ids and 2048 bytes get a page, 17 ids and 2049
// bytes do not.
TEST_F(Host, PrefixRecognitionAndRefusals) {
  const std::string prefix(DirectJournal::prefix);
  struct Case {
    std::string name;
    Bytes message;
    bool journal;
    bool data;  // the reply carries a page
  } cases[] = {
      {"status message", bytes("status-v1"), false, false},
      {"empty", {}, false, false},
      {"prefix without line feed", bytes("journal-v1"), false, false},
      {"prefix in upper case", bytes("JOURNAL-V1\n{}"), false, false},
      {"prefix alone", bytes(prefix), true, false},
      {"not JSON", bytes(prefix + "hello"), true, false},
      {"line feed after the JSON", [] {
         auto m = DirectJournal::request(token(32), {});
         m.push_back('x');
         return m;
       }(), true, false},
      {"token of 31 bytes", bytes(prefix + DirectJournal::encode({token(31), {}})), true, false},
      {"token of 33 bytes", bytes(prefix + DirectJournal::encode({token(33), {}})), true, false},
      {"17 ids", bytes(prefix + DirectJournal::encode({token(32), ids(17)})), true, false},
      {"16 ids", DirectJournal::request(token(32), ids(16)), true, true},
      {"token of 32 bytes", DirectJournal::request(token(32), {}), true, true},
      {"exactly 2048 bytes", padded(token(32), 16, 2048), true, true},
      {"2049 bytes", padded(token(32), 16, 2049), true, false},
  };
  for (const auto& c : cases) {
    auto h = handle(c.message);
    EXPECT_EQ(h.journal, c.journal) << c.name;
    // A message left to other handlers must not have its reply used up here.
    if (!c.journal) {
      EXPECT_TRUE(h.replies.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(h.replies.size(), 1u) << c.name;
    EXPECT_EQ(bool(h.replies[0]), c.data) << c.name;
    if (c.data) {
      // Nothing was recorded in this test, so an accepted request yields an empty page;
      // acknowledging 16 unknown ids is no error.
      EXPECT_EQ(text(*h.replies[0]), "[]") << c.name;
    }
  }
}

// Follows the pull protocol from recording to an empty journal: pages repeat until acknowledged,
// acknowledgements work only for their own owner, and repeating one is harmless.
TEST_F(Host, RecordsAndDeliversPagesOfItsOwner) {
  const Bytes mine = token(32, 1), other = token(32, 2);
  // Twenty lines make one full page of 16 and a rest of 4. Many may share a millisecond, where
  // insertion order decides.
  for (int i = 0; i < 20; ++i) DiagnosticJournal::recordSystem(DirectJournal::scope(mine), "vpn_ping", {{"ms", std::to_string(i)}});
  // None of the next three may show up in the pages of mine: one has no owner, one lacks the
  // "vpn_" start, and one belongs to another token.
  DiagnosticJournal::recordSystem(std::nullopt, "vpn_ping", {{"ms", "99"}});
  DiagnosticJournal::recordSystem(DirectJournal::scope(mine), "ui_open", {{"phase", "opened"}});
  DiagnosticJournal::recordSystem(DirectJournal::scope(other), "vpn_ping", {{"ms", "77"}});

  auto page = [](const Bytes& tok, const std::vector<UUID>& acks) {
    auto h = handle(DirectJournal::request(tok, acks));
    EXPECT_TRUE(h.journal && h.replies.size() == 1 && h.replies[0]);
    // The expectation above does not stop the lambda, so a missing reply is replaced by an empty
    // page instead of being dereferenced.
    return DirectJournal::decodePage(text(h.replies[0].value_or(bytes("[]"))));
  };
  auto acks = [](const std::vector<DirectJournal::Line>& p) {
    std::vector<UUID> out;
    for (auto& l : p) out.push_back(l.id);
    return out;
  };
  auto first = page(mine, {});
  ASSERT_EQ(first.size(), 16u);
  // The comma closes the number: without it, a search for 1 would also match 10 to 15.
  for (int i = 0; i < 16; ++i) EXPECT_NE(first[i].line.find("\"ms\":" + std::to_string(i) + ","), std::string::npos);
  EXPECT_EQ(page(mine, {}), first);  // delivering deletes nothing
  // Another owner's acknowledgement of these ids deletes nothing of mine.
  EXPECT_EQ(page(other, acks(first)).size(), 1u);
  EXPECT_EQ(page(mine, {}), first);
  // The 16 acknowledged lines are deleted before the next page is selected, leaving 16 to 19, so
  // the last entry is 19.
  auto second = page(mine, acks(first));
  ASSERT_EQ(second.size(), 4u);
  EXPECT_NE(second[3].line.find("\"ms\":19,"), std::string::npos);
  EXPECT_TRUE(page(mine, acks(second)).empty());
  EXPECT_TRUE(page(mine, acks(second)).empty());  // ids already gone
  EXPECT_TRUE(page(token(32, 3), {}).empty());
}
