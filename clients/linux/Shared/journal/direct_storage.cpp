// The direct_event side of the store: the tunnel host's filed lines and their delivery, and the
// application's receiving of pulled pages.
#include <charconv>

#include "clients/linux/Shared/common/json_decode.hpp"
#include "clients/linux/Shared/journal/storage.hpp"

namespace nv::journal {
namespace {

// Bytes, not characters; a received line of exactly 4096 still passes.
constexpr size_t lineLimit = 4096;

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A JSON number as the platform's number object prints it; true and false are 1 and 0.
std::string numberText(const app::Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
  // Must precede the signed test, which is also true for unsigned values: 18446744073709551615
  // read as int64_t would print as -1.
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  char buf[64];
  // Gives the shortest text that reads back to the same double, such as 0.5, and writes no
  // terminator, so r.ptr marks the end.
  auto r = std::to_chars(buf, buf + sizeof buf, v.get<double>());
  return std::string(buf, r.ptr);
}

}  // namespace

// A line whose id is already stored is skipped and the first copy stays, so storing the same page
// twice adds nothing.
void JournalStorage::saveDirect(const DirectJournal::Line& line, std::string_view owner) {
  statement("INSERT INTO direct_event(id,owner,stamp,line) VALUES(?,?,?,?) ON CONFLICT(id) DO NOTHING",
            [&](sqlite3_stmt* s) {
              bindText(s, 1, line.id.upper());
              bindText(s, 2, owner);
              sqlite3_bind_int64(s, 3, line.stamp);
              bindText(s, 4, line.line);
              stepDone(s);
            });
}

// Files one line of the tunnel host. An empty owner, an event without the "vpn_" start or a line
// that cleanLine rejects ends the call silently, before anything is pruned or written.
void JournalStorage::enqueue(std::string_view owner, std::string_view event, const Fields& fields, Time time) {
  if (owner.empty() || !startsWith(event, "vpn_")) return;
  auto line = cleanLine(event, fields, time);
  if (!line) return;
  pruneIfDue(time);
  saveDirect({app::UUID::random(), stamp(time), std::move(*line)}, owner);
}

std::vector<DirectJournal::Line> JournalStorage::deliver(std::string_view owner,
                                                         const std::vector<app::UUID>& acknowledged, Time now) {
  // Checked before pruning and before the transaction, so a refused call changes nothing.
  if (owner.empty() || acknowledged.size() > DirectJournal::pageSize) throw JournalFailure::storage();
  pruneIfDue(now);
  return immediate([&] {
    // Deleting and selecting in one transaction: a reply never holds a line its request acknowledged.
    for (const auto& id : acknowledged) {
      // Matching the owner as well as the id keeps one owner from deleting another's lines; an id
      // that matches no row is simply passed over.
      statement("DELETE FROM direct_event WHERE owner=? AND id=?", [&](sqlite3_stmt* s) {
        bindText(s, 1, owner);
        bindText(s, 2, id.upper());
        stepDone(s);
      });
    }
    std::vector<DirectJournal::Line> page;
    // BETWEEN includes both ends, so lines stamped after now wait for a later request. Rowid
    // settles equal stamps by insertion, and selected rows stay until acknowledged.
    statement("SELECT id,stamp,line FROM direct_event WHERE owner=? AND stamp BETWEEN ? AND ? ORDER BY stamp,rowid "
              "LIMIT ?",
              [&](sqlite3_stmt* s) {
                bindText(s, 1, owner);
                sqlite3_bind_int64(s, 2, stamp(now - window));
                sqlite3_bind_int64(s, 3, stamp(now));
                sqlite3_bind_int(s, 4, int(DirectJournal::pageSize));
                for (;;) {
                  int rc = sqlite3_step(s);
                  if (rc == SQLITE_DONE) return;
                  if (rc != SQLITE_ROW) throw JournalFailure::storage();
                  auto id = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
                  auto text = reinterpret_cast<const char*>(sqlite3_column_text(s, 2));
                  // A null column or an unreadable id fails the whole delivery instead of leaving
                  // a gap in the page.
                  if (!id || !text) throw JournalFailure::storage();
                  auto uuid = app::UUID::parse(id);
                  if (!uuid) throw JournalFailure::storage();
                  // The text is copied at once because the next sqlite3_step invalidates the
                  // column pointer; the byte count keeps embedded zero bytes.
                  page.push_back({*uuid, sqlite3_column_int64(s, 1),
                                  std::string(text, size_t(sqlite3_column_bytes(s, 2)))});
                }
              });
    return page;
  });
}

// Stores a pulled page after filtering it line by line. Lines outside the window, too long,
// without a "vpn_" event or rejected by cleanLine are skipped, while text that is not a JSON
// object or array throws and ends the call.
void JournalStorage::receive(const std::vector<DirectJournal::Line>& page, Time now) {
  if (page.size() > DirectJournal::pageSize) throw JournalFailure::storage();
  pruneIfDue(now);
  const int64_t lower = stamp(now - window), upper = stamp(now);
  immediate([&] {
    for (const auto& l : page) {
      if (l.stamp < lower || l.stamp > upper) continue;
      if (l.line.size() > lineLimit) continue;
      // The tunnel host's text is not trusted: read it, keep only plain values and sanitise again.
      app::Json j = app::parseJson(l.line);
      // A bare value such as 5 throws here; an array or an empty object is valid JSON but no
      // event, so the next test only skips it.
      if (!j.is_object() && !j.is_array()) throw app::DecodeError("JSON text did not start with array or object.");
      if (!j.is_object() || j.empty()) continue;
      auto event = j.find("event");
      if (event == j.end() || !event->is_string()) continue;
      const std::string name = event->get<std::string>();
      if (!startsWith(name, "vpn_")) continue;
      Fields fields;
      // Nested objects, arrays and nulls are left out; numbers and booleans become text, so true
      // arrives at cleanLine as "1".
      for (const auto& [key, value] : j.items()) {
        if (value.is_string()) fields[key] = value.get<std::string>();
        else if (value.is_number() || value.is_boolean()) fields[key] = numberText(value);
      }
      Time at{std::chrono::duration_cast<Time::duration>(std::chrono::milliseconds(l.stamp))};
      auto text = cleanLine(name, fields, at);
      if (!text) continue;
      // Keeps the sender's id and stamp, so a page pulled again after a lost acknowledgement meets
      // its own ids and is not stored twice.
      saveDirect({l.id, l.stamp, std::move(*text)}, "");
    }
  });
}

}  // namespace nv::journal
