// DNS messages (RFC 1035 with the EDNS OPT record of RFC 6891): a pure codec, bytes in and
// values out. Only what the router needs is decoded: the header, every question, and records of
// all sections with A, AAAA, CNAME and OPT bodies; every other body is kept as bytes.
//
// Not supported: name compression inside opaque bodies of types newer than RFC 1035 (none are
// allowed to use it), escaped text forms of names, DNSSEC processing, TSIG.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/ip.hpp"

namespace nv::dns {

enum : uint16_t {
  kClassIN = 1,
  kClassCH = 3,
  kTypeA = 1,
  kTypeNS = 2,
  kTypeCNAME = 5,
  kTypeSOA = 6,
  kTypePTR = 12,
  kTypeMX = 15,
  kTypeTXT = 16,
  kTypeAAAA = 28,
  kTypeOPT = 41,
  kTypeSVCB = 64,
  kTypeHTTPS = 65,
  kTypeANY = 255,
};

enum : uint8_t {
  kNoError = 0,
  kFormErr = 1,
  kServFail = 2,
  kNXDomain = 3,
  kRefused = 5,
};

inline constexpr size_t kHeaderLen = 12;
inline constexpr size_t kMaxMessage = 65535;
inline constexpr size_t kMaxName = 255;  // wire octets, root label included
inline constexpr size_t kMaxLabel = 63;

inline const Error ErrShortMessage = makeError("dns: short message");
inline const Error ErrBadPointer = makeError("dns: invalid compression pointer");
inline const Error ErrNameTooLong = makeError("dns: name too long");
inline const Error ErrBadLabel = makeError("dns: invalid label");
inline const Error ErrBadRecord = makeError("dns: invalid record body");
inline const Error ErrTooLarge = makeError("dns: message too large");
inline const Error ErrBadName = makeError("dns: invalid name text");

struct Header {
  uint16_t id = 0;
  bool qr = false;  // response
  uint8_t opcode = 0;
  bool aa = false;
  bool tc = false;
  bool rd = false;
  bool ra = false;
  bool z = false;  // reserved bit, kept so that a message packs again as it came
  bool ad = false;
  bool cd = false;
  uint8_t rcode = 0;  // the low four bits; OPT carries the high eight

  bool operator==(const Header&) const = default;
};

// Names are in text form: labels joined by "." and ending with "." ("." alone is the root).
// Label bytes are kept as they came (case included); a label holding a "." byte is refused.
struct Question {
  std::string name;
  uint16_t type = 0;
  uint16_t cls = kClassIN;

  bool operator==(const Question&) const = default;
};

struct Option {
  uint16_t code = 0;
  std::vector<uint8_t> data;

  bool operator==(const Option&) const = default;
};

struct Record {
  std::string name;
  uint16_t type = 0;
  uint16_t cls = kClassIN;  // for OPT: the sender's UDP payload size
  uint32_t ttl = 0;         // for OPT: extended rcode, version and flags

  IPAddr address;                // A, AAAA
  std::string target;            // CNAME
  std::vector<Option> options;   // OPT
  // Any other type: the body, with the names of RFC 1035 types (NS, SOA, PTR, MX, ...)
  // expanded, so that it stays valid wherever it is packed again.
  std::vector<uint8_t> data;

  static Record a(std::string name, uint32_t ttl, IPAddr v4);
  static Record aaaa(std::string name, uint32_t ttl, IPAddr v6);
  static Record cname(std::string name, uint32_t ttl, std::string target);
  static Record opt(uint16_t udpSize, std::vector<Option> options = {});

  bool operator==(const Record&) const = default;
};

struct Message {
  Header header;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;

  // The first OPT record of the additional section, if any.
  const Record* opt() const;

  bool operator==(const Message&) const = default;
};

// Decodes one whole message; bytes after the last record are ignored.
Result<Message> decode(std::span<const uint8_t> wire);
// Decodes only the header (first 12 bytes).
Result<Header> decodeHeader(std::span<const uint8_t> wire);

struct EncodeOptions {
  bool compress = true;  // compress owner names, questions and CNAME targets
};
Result<std::vector<uint8_t>> encode(const Message& m, EncodeOptions opts = {});

// ASCII lower case of a name; names compare in this form.
std::string lower(std::string_view name);
// Whether two names are equal ignoring ASCII letter case and a missing final dot.
bool sameName(std::string_view a, std::string_view b);

// The wire form of a text name, uncompressed.
Result<std::vector<uint8_t>> nameWire(std::string_view name);

// TCP framing: a big-endian 16-bit length before each message.
Result<std::vector<uint8_t>> frame(std::span<const uint8_t> message);

inline const Error ErrBadFrame = makeError("invalid DNS frame");

// Splits a TCP byte stream into messages as bytes arrive in pieces of any size. A length below
// the header size is an error that sticks.
class FrameReader {
 public:
  void feed(std::span<const uint8_t> bytes);
  // The next whole message, or nothing when more bytes are needed or after an error.
  std::optional<std::vector<uint8_t>> next();
  const Error& error() const { return err_; }
  // Bytes received but not yet returned.
  size_t pending() const { return buf_.size() - pos_; }

 private:
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  Error err_;
};

}  // namespace nv::dns
