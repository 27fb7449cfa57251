/*
 * Converts DNS messages between wire bytes and Message values, and cuts a byte stream into
 * length-prefixed messages. Decoding moves one offset through the header, questions and three
 * record sections, expanding compressed names as it meets them, so a decoded record no longer
 * depends on its old position. Encoding appends to a Writer, which remembers where name suffixes
 * were written and points back to them. bodyOf chooses the body format for both directions, so a
 * type changed there changes reading and writing together. Failures travel as Error values, and
 * the first one ends the work.
 */
#include "core/internal/dns/message.hpp"

#include <algorithm>

#include "core/base/ascii.hpp"

namespace nv::dns {
namespace {

// Does no bounds check: the caller must have made sure that at + 1 is inside b.
uint16_t get16(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] << 8 | b[at + 1]); }

uint32_t get32(std::span<const uint8_t> b, size_t at) {
  // The casts come before the shifts because a byte promotes to int, where shifting by 24 could
  // reach the sign bit.
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, uint16_t(v >> 16));
  put16(out, uint16_t(v));
}

// How a record body is read and written.
enum class Body { address4, address6, name, opt, names, opaque };

// An A or AAAA record of another class need not hold an IP address, so its bytes are kept as they
// are. OPT is chosen by type alone because its class field carries a UDP size.
Body bodyOf(uint16_t type, uint16_t cls) {
  switch (type) {
    case kTypeA: return cls == kClassIN ? Body::address4 : Body::opaque;
    case kTypeAAAA: return cls == kClassIN ? Body::address6 : Body::opaque;
    case kTypeCNAME: return Body::name;
    case kTypeOPT: return Body::opt;
    // RFC 1035 types whose bodies may hold compressed names (RFC 3597 section 4).
    case kTypeNS: case 3: case 4: case kTypeSOA: case 7: case 8: case 9: case kTypePTR:
    case 14: case kTypeMX:
      return Body::names;
    default: return Body::opaque;
  }
}

// Reads a possibly compressed name at off; off moves past the name's bytes in place. Every
// pointer must go strictly before the run of labels it ends, so a name cannot loop.
Error readName(std::span<const uint8_t> msg, size_t& off, std::string& out) {
  out.clear();
  size_t pos = off;
  size_t runStart = off;
  bool jumped = false;
  size_t wire = 0;
  for (;;) {
    if (pos >= msg.size()) return ErrShortMessage;
    uint8_t c = msg[pos];
    if ((c & 0xC0) == 0xC0) {
      if (pos + 1 >= msg.size()) return ErrShortMessage;
      // The low 14 bits are the target: C0 0C gives offset 12. If that pointer stands at 40, off
      // becomes 42 and reading goes on at 12.
      size_t target = size_t(c & 0x3F) << 8 | msg[pos + 1];
      if (target >= runStart) return ErrBadPointer;
      // Only the first pointer settles where the name ends in place; later ones lie in earlier
      // parts of the message.
      if (!jumped) off = pos + 2;
      jumped = true;
      runStart = target;
      pos = target;
      continue;
    }
    if (c & 0xC0) return ErrBadLabel;  // extended label types are obsolete
    if (c == 0) {
      if (!jumped) off = pos + 1;
      if (out.empty()) out = ".";
      return nullptr;
    }
    if (pos + 1 + c > msg.size()) return ErrShortMessage;
    wire += 1 + size_t(c);
    // wire counts each label with its length byte, across jumps too; the extra 1 is the closing
    // zero byte.
    if (wire + 1 > kMaxName) return ErrNameTooLong;
    auto label = msg.subspan(pos + 1, c);
    // The text form separates labels with dots, so a dot inside a label would be read back as two
    // labels.
    if (std::find(label.begin(), label.end(), uint8_t('.')) != label.end()) return ErrBadLabel;
    out.append(label.begin(), label.end());
    out.push_back('.');
    pos += 1 + size_t(c);
  }
}

// Checks a text name: labels of 1 to 63 bytes, at most 255 octets on the wire. Returns it
// without its final dot ("" for the root).
Result<std::string_view> checkName(std::string_view name) {
  if (name.empty() || name == ".") return std::string_view();
  if (name.back() == '.') name.remove_suffix(1);
  // Each dot stands for a length byte, leaving the first length byte and the closing zero to add:
  // "example.com" has 11 characters and takes 13 octets.
  if (name.size() + 2 > kMaxName) return ErrNameTooLong;
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    size_t len = (dot == std::string_view::npos ? name.size() : dot) - start;
    // Catches a leading dot and two dots in a row.
    if (len == 0) return ErrBadName;
    if (len > kMaxLabel) return ErrBadLabel;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return name;
}

// Collects the message in out, where callers also put the fixed fields directly. Remembered suffix
// offsets count from the start of out, so with compression on, out must begin with the message
// header.
class Writer {
 public:
  explicit Writer(bool compress) : compress_(compress) { out.reserve(512); }

  // The text views stay valid while the message being packed lives.
  Error name(std::string_view text, bool mayCompress) {
    auto checked = checkName(text);
    if (checked.err) return checked.err;
    std::string_view rest = checked.value;
    bool compress = compress_ && mayCompress;
    while (!rest.empty()) {
      if (compress) {
        for (const auto& [suffix, at] : suffixes_) {
          if (suffix == rest) {
            put16(out, uint16_t(0xC000 | at));
            return nullptr;
          }
        }
        // A pointer has 14 bits for the offset, so a suffix at 0x4000 or later could not be
        // reached.
        if (out.size() < 0x4000 && suffixes_.size() < kMaxSuffixes) suffixes_.emplace_back(rest, uint16_t(out.size()));
      }
      size_t dot = rest.find('.');
      std::string_view label = rest.substr(0, dot);
      out.push_back(uint8_t(label.size()));
      out.insert(out.end(), label.begin(), label.end());
      rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    }
    // A name ended by a pointer has returned already and must not get this zero; the root name is
    // this byte alone.
    out.push_back(0);
    return nullptr;
  }

  std::vector<uint8_t> out;

 private:
  // Enough for the messages the router packs; beyond it names are written out in full.
  static constexpr size_t kMaxSuffixes = 128;
  bool compress_;
  std::vector<std::pair<std::string_view, uint16_t>> suffixes_;
};

// Expands the names of an RFC 1035 body into an uncompressed copy.
Error expandBody(std::span<const uint8_t> msg, size_t start, size_t end, uint16_t type,
                 std::vector<uint8_t>& data) {
  auto body = msg.first(end);  // names may point anywhere before, but not past the body
  size_t off = start;
  std::string name;
  // Follows pointers while reading and writes the name out in full, because pointers would go
  // stale once the record is encoded at another place.
  auto copyName = [&]() -> Error {
    if (auto err = readName(body, off, name)) return err;
    auto w = nameWire(name);
    if (w.err) return w.err;
    data.insert(data.end(), w.value.begin(), w.value.end());
    return nullptr;
  };
  auto copyFixed = [&](size_t n) -> Error {
    // A successful readName leaves off at or before end, so the subtraction cannot wrap.
    if (end - off < n) return ErrBadRecord;
    data.insert(data.end(), msg.begin() + off, msg.begin() + off + n);
    off += n;
    return nullptr;
  };
  Error err;
  if (type == kTypeMX) {
    // A set Error tests true, so each chain stops at its first failure. MX has a 2-byte preference
    // before its name.
    if (!(err = copyFixed(2))) err = copyName();
  } else if (type == kTypeSOA) {
    // SOA holds two names, then five 32-bit numbers.
    if (!(err = copyName()) && !(err = copyName())) err = copyFixed(20);
  } else if (type == 14) {  // MINFO
    if (!(err = copyName())) err = copyName();
  } else {
    err = copyName();
  }
  // Running out of bytes here means the record's own length is wrong, not that the message was cut
  // short.
  if (err) return err == ErrShortMessage ? ErrBadRecord : err;
  return off == end ? nullptr : ErrBadRecord;
}

// Fills r from the record at off and moves off to the next one. On an error, r and off may be
// partly advanced, so the caller must give up on the message.
Error readRecord(std::span<const uint8_t> msg, size_t& off, Record& r) {
  if (auto err = readName(msg, off, r.name)) return err;
  // Type, class, TTL and body length take 2 + 2 + 4 + 2 bytes.
  if (msg.size() - off < 10) return ErrShortMessage;
  r.type = get16(msg, off);
  r.cls = get16(msg, off + 2);
  r.ttl = get32(msg, off + 4);
  size_t len = get16(msg, off + 8);
  off += 10;
  if (msg.size() - off < len) return ErrShortMessage;
  size_t end = off + len;
  switch (bodyOf(r.type, r.cls)) {
    case Body::address4:
      if (len != 4) return ErrBadRecord;
      r.address = IPAddr::v4(msg[off], msg[off + 1], msg[off + 2], msg[off + 3]);
      break;
    case Body::address6: {
      if (len != 16) return ErrBadRecord;
      std::array<uint8_t, 16> b;
      std::copy_n(msg.begin() + off, 16, b.begin());
      r.address = IPAddr::v6(b);
      break;
    }
    case Body::name: {
      size_t at = off;
      // The view stops at the end of the body, so the name cannot borrow bytes from the next
      // record, while pointers to earlier names still work.
      auto err = readName(msg.first(end), at, r.target);
      if (err) return err == ErrShortMessage ? ErrBadRecord : err;
      if (at != end) return ErrBadRecord;
      break;
    }
    case Body::opt: {
      size_t at = off;
      // Each option has a 4-byte head and then its data; an empty body gives no options.
      while (at < end) {
        if (end - at < 4) return ErrBadRecord;
        Option o;
        o.code = get16(msg, at);
        size_t n = get16(msg, at + 2);
        at += 4;
        if (end - at < n) return ErrBadRecord;
        o.data.assign(msg.begin() + at, msg.begin() + at + n);
        at += n;
        r.options.push_back(std::move(o));
      }
      break;
    }
    case Body::names:
      if (auto err = expandBody(msg, off, end, r.type, r.data)) return err;
      break;
    case Body::opaque:
      r.data.assign(msg.begin() + off, msg.begin() + end);
      break;
  }
  off = end;
  return nullptr;
}

// Writes the length as zero and fills it in at the end, because a compressed name's size is known
// only once it is written. After an error, out holds a partial record and is not usable.
Error writeRecord(Writer& w, const Record& r) {
  if (auto err = w.name(r.name, true)) return err;
  put16(w.out, r.type);
  put16(w.out, r.cls);
  put32(w.out, r.ttl);
  size_t lenAt = w.out.size();
  put16(w.out, 0);
  switch (bodyOf(r.type, r.cls)) {
    case Body::address4: {
      // Type and address are set separately in a Record, so a mismatch has to be caught here.
      if (!r.address.is4()) return ErrBadRecord;
      auto b = r.address.bytes4();
      w.out.insert(w.out.end(), b.begin(), b.end());
      break;
    }
    case Body::address6: {
      if (!r.address.is6()) return ErrBadRecord;
      const auto& b = r.address.bytes16();
      w.out.insert(w.out.end(), b.begin(), b.end());
      break;
    }
    case Body::name:
      if (auto err = w.name(r.target, true)) return err;
      break;
    case Body::opt:
      for (const auto& o : r.options) {
        if (o.data.size() > 0xFFFF) return ErrTooLarge;
        put16(w.out, o.code);
        put16(w.out, uint16_t(o.data.size()));
        w.out.insert(w.out.end(), o.data.begin(), o.data.end());
      }
      break;
    // Names in these bodies are written uncompressed, as expandBody left them.
    case Body::names:
    case Body::opaque:
      w.out.insert(w.out.end(), r.data.begin(), r.data.end());
      break;
  }
  // The 2 leaves out the length field itself.
  size_t len = w.out.size() - lenAt - 2;
  if (len > 0xFFFF) return ErrTooLarge;
  w.out[lenAt] = uint8_t(len >> 8);
  w.out[lenAt + 1] = uint8_t(len);
  return nullptr;
}

}  // namespace

// The class keeps its default, and the address family is not checked until the record is encoded.
Record Record::a(std::string name, uint32_t ttl, IPAddr v4) {
  Record r;
  r.name = std::move(name);
  r.type = kTypeA;
  r.ttl = ttl;
  r.address = v4;
  return r;
}

Record Record::aaaa(std::string name, uint32_t ttl, IPAddr v6) {
  Record r;
  r.name = std::move(name);
  r.type = kTypeAAAA;
  r.ttl = ttl;
  r.address = v6;
  return r;
}

Record Record::cname(std::string name, uint32_t ttl, std::string target) {
  Record r;
  r.name = std::move(name);
  r.type = kTypeCNAME;
  r.ttl = ttl;
  r.target = std::move(target);
  return r;
}

Record Record::opt(uint16_t udpSize, std::vector<Option> options) {
  Record r;
  r.name = ".";
  r.type = kTypeOPT;
  // OPT reuses the class field for the sender's UDP payload size.
  r.cls = udpSize;
  r.options = std::move(options);
  return r;
}

// Returns the first OPT record, or null. The pointer leads into additionals and is lost when that
// vector reallocates.
const Record* Message::opt() const {
  for (const auto& r : additionals)
    if (r.type == kTypeOPT) return &r;
  return nullptr;
}

Result<Header> decodeHeader(std::span<const uint8_t> wire) {
  if (wire.size() < kHeaderLen) return ErrShortMessage;
  Header h;
  h.id = get16(wire, 0);
  // As an example, 0x8180 sets qr, rd and ra and leaves opcode and rcode at 0.
  uint16_t f = get16(wire, 2);
  h.qr = f & 0x8000;
  h.opcode = uint8_t(f >> 11 & 0xF);
  h.aa = f & 0x0400;
  h.tc = f & 0x0200;
  h.rd = f & 0x0100;
  h.ra = f & 0x0080;
  h.z = f & 0x0040;
  h.ad = f & 0x0020;
  h.cd = f & 0x0010;
  h.rcode = uint8_t(f & 0xF);
  return h;
}

// Trusts the header's counts only as far as the bytes reach: a count larger than the content ends
// in an error. Bytes after the last counted record are not looked at.
Result<Message> decode(std::span<const uint8_t> wire) {
  auto h = decodeHeader(wire);
  if (h.err) return h.err;
  Message m;
  m.header = h.value;
  size_t counts[4] = {get16(wire, 4), get16(wire, 6), get16(wire, 8), get16(wire, 10)};
  size_t off = kHeaderLen;
  // Every question takes at least 5 bytes and every record 11, so no count can make us
  // reserve more than the message could hold.
  m.questions.reserve(std::min(counts[0], (wire.size() - off) / 5));
  for (size_t i = 0; i < counts[0]; ++i) {
    Question q;
    if (auto err = readName(wire, off, q.name)) return err;
    if (wire.size() - off < 4) return ErrShortMessage;
    q.type = get16(wire, off);
    q.cls = get16(wire, off + 2);
    off += 4;
    m.questions.push_back(std::move(q));
  }
  // This is the wire order, matching counts[1] to counts[3].
  std::vector<Record>* sections[3] = {&m.answers, &m.authorities, &m.additionals};
  for (int s = 0; s < 3; ++s) {
    sections[s]->reserve(std::min(counts[s + 1], (wire.size() - off) / 11));
    for (size_t i = 0; i < counts[s + 1]; ++i) {
      Record r;
      if (auto err = readRecord(wire, off, r)) return err;
      sections[s]->push_back(std::move(r));
    }
  }
  return m;
}

Result<std::vector<uint8_t>> encode(const Message& m, EncodeOptions opts) {
  // The counts are 16-bit fields and would wrap if written unchecked.
  if (m.questions.size() > 0xFFFF || m.answers.size() > 0xFFFF || m.authorities.size() > 0xFFFF ||
      m.additionals.size() > 0xFFFF)
    return ErrTooLarge;
  Writer w(opts.compress);
  const Header& h = m.header;
  put16(w.out, h.id);
  uint16_t f = uint16_t((h.qr ? 0x8000 : 0) | (h.opcode & 0xF) << 11 | (h.aa ? 0x0400 : 0) |
                        (h.tc ? 0x0200 : 0) | (h.rd ? 0x0100 : 0) | (h.ra ? 0x0080 : 0) |
                        (h.z ? 0x0040 : 0) | (h.ad ? 0x0020 : 0) | (h.cd ? 0x0010 : 0) |
                        (h.rcode & 0xF));
  put16(w.out, f);
  put16(w.out, uint16_t(m.questions.size()));
  put16(w.out, uint16_t(m.answers.size()));
  put16(w.out, uint16_t(m.authorities.size()));
  put16(w.out, uint16_t(m.additionals.size()));
  for (const auto& q : m.questions) {
    if (auto err = w.name(q.name, true)) return err;
    put16(w.out, q.type);
    put16(w.out, q.cls);
  }
  for (const auto* sec : {&m.answers, &m.authorities, &m.additionals}) {
    for (const auto& r : *sec) {
      if (auto err = writeRecord(w, r)) return err;
      // Checked after each record so that an oversized message stops early; the check after the
      // loops covers one made of questions alone.
      if (w.out.size() > kMaxMessage) return ErrTooLarge;
    }
  }
  if (w.out.size() > kMaxMessage) return ErrTooLarge;
  return std::move(w.out);
}

std::string lower(std::string_view name) { return asciiLower(name); }

// The final dot is optional on either side: "example.com." equals "example.com", and "." equals
// the empty name.
bool sameName(std::string_view a, std::string_view b) {
  if (!a.empty() && a.back() == '.') a.remove_suffix(1);
  if (!b.empty() && b.back() == '.') b.remove_suffix(1);
  return asciiEqualFold(a, b);
}

// Compression is off because the result may stand outside a message, where a pointer has no
// meaning: "a.b" gives 01 61 01 62 00.
Result<std::vector<uint8_t>> nameWire(std::string_view name) {
  Writer w(false);
  if (auto err = w.name(name, false)) return err;
  return std::move(w.out);
}

// Puts the 16-bit length, high byte first, before the message, the form FrameReader takes apart.
Result<std::vector<uint8_t>> frame(std::span<const uint8_t> message) {
  if (message.size() > kMaxMessage) return ErrTooLarge;
  std::vector<uint8_t> out;
  out.reserve(message.size() + 2);
  put16(out, uint16_t(message.size()));
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

void FrameReader::feed(std::span<const uint8_t> bytes) {
  if (err_) return;
  // Taken frames are dropped only once they fill at least half the buffer, so the remaining bytes
  // are not moved for every small frame.
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(buf_.begin(), buf_.begin() + long(pos_));
    pos_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

// One feed may complete several frames, so call this until it returns nothing. Nothing can mean
// that more bytes are needed or that the stream has failed.
std::optional<std::vector<uint8_t>> FrameReader::next() {
  if (err_ || pending() < 2) return std::nullopt;
  size_t len = get16(buf_, pos_);
  // Too short for a DNS header, so the stream is out of step. There is no marker to find the next
  // frame by, so the error stays and later calls give nothing.
  if (len < kHeaderLen) {
    err_ = ErrBadFrame;
    return std::nullopt;
  }
  if (pending() < 2 + len) return std::nullopt;
  std::vector<uint8_t> msg(buf_.begin() + long(pos_ + 2), buf_.begin() + long(pos_ + 2 + len));
  // Only the position moves here; feed removes the bytes later.
  pos_ += 2 + len;
  return msg;
}

}  // namespace nv::dns
