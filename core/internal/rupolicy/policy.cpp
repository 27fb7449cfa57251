/*
 * Builds a lookup table from the routing data and answers whether a host name or an IP address is
 * in it. readPolicy decodes the manifest, checks each data file's size, digest and record count
 * against it before parsing the lines, and returns an error instead of a table if anything
 * differs. Names take the same canonical form when the data is read and when a name is looked up,
 * so plain byte comparison is enough. The table's vectors must stay sorted, because lookups are
 * binary searches. Load runs this once on the embedded data and keeps the outcome.
 */
#include "core/internal/rupolicy/policy.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/ascii.hpp"
#include "core/base/hex.hpp"
#include "core/net/crypto.hpp"

namespace nv::rupolicy {
namespace {

using Json = nlohmann::ordered_json;
using U128 = unsigned __int128;

constexpr size_t kMaxName = 253;
size_t canonicalInto(std::string_view name, std::array<char, kMaxName + 1>& out);

// The order matters: readPolicy pairs these names with the contents by index, picks the parser by
// index and joins the digests in this order for the version.
constexpr std::string_view kFiles[3] = {"domains.txt", "ipv4.txt", "ipv6.txt"};

// The zero defaults stand for absent fields, and readPolicy rejects an entry with fewer than one
// record.
struct FileEntry {
  int64_t bytes = 0;
  int64_t records = 0;
  std::string sha256;
};

struct Manifest {
  int64_t schema = 0;
  std::string version;
  size_t fileCount = 0;
  std::vector<std::pair<std::string, FileEntry>> files;

  // An unknown name gives a default entry, which then fails the record check in readPolicy, so no
  // separate "not found" result is needed.
  FileEntry entry(std::string_view name) const {
    FileEntry found;
    for (const auto& [k, v] : files) {
      if (k == name) found = v;
    }
    return found;
  }
};

class Table final : public Policy {
 public:
  bool Domain(std::string_view name) const override {
    std::array<char, kMaxName + 1> buf;
    std::string_view c(buf.data(), canonicalInto(name, buf));
    // An empty result means the name could not be made canonical, and such a name matches nothing.
    if (c.empty()) return false;
    if (std::binary_search(exact.begin(), exact.end(), c, std::less<>())) return true;
    std::string_view t = c;
    // Drops one leading label per round: "a.b.example" is tried whole, then as "b.example", then
    // as "example". Cutting only at dots keeps "notb.example" from matching the suffix
    // "b.example".
    while (!t.empty()) {
      if (std::binary_search(suffix.begin(), suffix.end(), t, std::less<>())) return true;
      size_t dot = t.find('.');
      if (dot == std::string_view::npos) break;
      t.remove_prefix(dot + 1);
    }
    return false;
  }

  bool IP(const IPAddr& address) const override {
    if (!address.valid()) return false;
    // After unmap() the address is looked up in the table of one family only.
    IPAddr a = address.unmap();
    if (a.is4()) return within(v4First, v4Last, a.v4Value());
    return within(v6First, v6Last, value6(a));
  }

  std::string_view Version() const override { return version; }

  // The first byte ends up highest, so comparing the numbers orders addresses as comparing their
  // bytes would.
  static U128 value6(const IPAddr& a) {
    U128 v = 0;
    for (uint8_t b : a.bytes16()) v = (v << 8) | b;
    return v;
  }

  std::string version;
  std::vector<std::string> exact;   // sorted
  std::vector<std::string> suffix;  // sorted
  // Each prefix as its first and last address, in ascending, non-overlapping order.
  std::vector<uint32_t> v4First, v4Last;
  std::vector<U128> v6First, v6Last;

 private:
  template <class T>
  static bool within(const std::vector<T>& first, const std::vector<T>& last, T v) {
    // n = how many prefixes start at or below v; only the last of those can hold it.
    size_t n = size_t(std::upper_bound(first.begin(), first.end(), v) - first.begin());
    // With ranges 10-19 and 50-59, 15 gives n = 1 and passes 15 <= 19, 30 also gives n = 1 but
    // fails, and 5 gives n = 0. This holds only while the ranges are ascending and do not overlap.
    return n > 0 && v <= last[n - 1];
  }
};

// The member whose key matches without regard to case; the last one wins, as a decoder
// filling a record would leave it.
const Json* member(const Json& obj, std::string_view key) {
  // The result points into obj, so it must not outlive the document; null means that no key
  // matched.
  const Json* hit = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (asciiEqualFold(it.key(), key)) hit = &it.value();
  }
  return hit;
}

Error typeError(const Json& v, std::string_view field, std::string_view want) {
  return errorf("json: cannot unmarshal %s into routing manifest field %s of type %s",
                {std::string(v.type_name()), field, want});
}

// An absent or null member leaves `out` as it was, so the caller's default stands. decodeText
// follows the same rule.
Error decodeInt(const Json* v, std::string_view field, int64_t& out) {
  if (!v || v->is_null()) return nullptr;
  // The parser stores non-negative integers as unsigned, so this case comes first; a value above
  // INT64_MAX would turn negative in the cast and is refused. Fractions fail the integer test
  // below.
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > uint64_t(INT64_MAX)) return typeError(*v, field, "int");
    out = int64_t(u);
    return nullptr;
  }
  if (!v->is_number_integer()) return typeError(*v, field, "int");
  out = v->get<int64_t>();
  return nullptr;
}

Error decodeText(const Json* v, std::string_view field, std::string& out) {
  if (!v || v->is_null()) return nullptr;
  if (!v->is_string()) return typeError(*v, field, "string");
  out = v->get<std::string>();
  return nullptr;
}

Result<Manifest> decodeManifest(std::string_view text) {
  Json doc;
  // Only the parse needs the guard, because the later reads check the type of a value before
  // taking it.
  try {
    doc = Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return makeError(e.what());
  }
  if (!doc.is_object()) return typeError(doc, "(root)", "object");
  Manifest m;
  if (auto err = decodeInt(member(doc, "schema"), "schema", m.schema)) return err;
  if (auto err = decodeText(member(doc, "version"), "version", m.version)) return err;
  const Json* files = member(doc, "files");
  if (files && !files->is_null()) {
    if (!files->is_object()) return typeError(*files, "files", "object");
    // Null entries count too, so the total that readPolicy compares with 3 covers every member of
    // the object.
    m.fileCount = files->size();
    for (auto it = files->begin(); it != files->end(); ++it) {
      const Json& e = it.value();
      FileEntry fe;
      if (!e.is_null()) {
        if (!e.is_object()) return typeError(e, "files", "object");
        if (auto err = decodeInt(member(e, "bytes"), "bytes", fe.bytes)) return err;
        if (auto err = decodeInt(member(e, "records"), "records", fe.records)) return err;
        if (auto err = decodeText(member(e, "sha256"), "sha256", fe.sha256)) return err;
      }
      m.files.emplace_back(it.key(), std::move(fe));
    }
  }
  return m;
}

// Digests are compared as text, so the manifest must write them in the letter case that hexEncode
// produces.
std::string hexDigest(std::string_view data) {
  return hexEncode(net::sha256({reinterpret_cast<const uint8_t*>(data.data()), data.size()}));
}

// The lines of a file that must end with a line feed; nullopt when it does not.
std::optional<std::vector<std::string_view>> splitLines(std::string_view content) {
  if (content.empty() || content.back() != '\n') return std::nullopt;
  // The final line feed goes first, so it does not yield an extra empty line: "a\nb\n" gives two
  // lines. Blank lines inside the file do count as records. The views point into the content.
  content.remove_suffix(1);
  std::vector<std::string_view> lines;
  for (;;) {
    size_t nl = content.find('\n');
    lines.push_back(content.substr(0, nl));
    if (nl == std::string_view::npos) break;
    content.remove_prefix(nl + 1);
  }
  return lines;
}

Error readDomains(const std::vector<std::string_view>& lines, Table& t) {
  for (std::string_view line : lines) {
    size_t colon = line.find(':');
    std::string_view name = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    // Domain searches for canonical names only, so an entry in another form, such as one with
    // capitals, could never match and is refused. The empty name needs its own test because its
    // canonical form is empty as well.
    if (colon == std::string_view::npos || name.empty() || canonical(name) != name) {
      return errorf("invalid routing domain %q", {line});
    }
    std::string_view matcher = line.substr(0, colon);
    if (matcher == "full") t.exact.emplace_back(name);
    else if (matcher == "domain") t.suffix.emplace_back(name);
    else return errorf("unsupported routing matcher %q", {matcher});
  }
  // Binary search needs this order; the lines themselves may come in any order.
  std::sort(t.exact.begin(), t.exact.end());
  std::sort(t.suffix.begin(), t.suffix.end());
  return nullptr;
}

Error readPrefixes(const std::vector<std::string_view>& lines, bool v4, Table& t) {
  std::optional<Prefix> prev;
  for (std::string_view line : lines) {
    auto p = Prefix::parse(line);
    // A prefix of length 0 is refused, as it would match every address of its family, and so is a
    // prefix of the other family.
    if (!p || p->bits() < 1 || p->addr().is4() != v4) return errorf("invalid routing prefix %q", {line});
    // Looking at the previous prefix is enough: two prefixes either nest or lie apart, and with
    // rising start addresses a new one outside the previous also lies beyond all earlier ones. The
    // lines are not sorted here, so the file must already be in order.
    if (prev && (p->addr() <= prev->addr() || prev->contains(p->addr()))) {
      return errorf("unsorted/overlapping routing prefix %q", {line});
    }
    prev = p;
    int host = p->addr().bitLen() - p->bits();
    if (v4) {
      uint32_t first = p->addr().v4Value();
      uint32_t span = host == 32 ? ~uint32_t(0) : (uint32_t(1) << host) - 1;
      t.v4First.push_back(first);
      t.v4Last.push_back(first | span);
    } else {
      U128 first = Table::value6(p->addr());
      U128 span = host == 128 ? ~U128(0) : (U128(1) << host) - 1;
      t.v6First.push_back(first);
      t.v6Last.push_back(first | span);
    }
  }
  return nullptr;
}

// Opened on first use and kept for the life of the process. A failed open is remembered as null,
// and canonicalInto then rejects the labels that need ICU.
const UIDNA* uts46() {
  static const UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    // The lookup profile: non-transitional mapping, STD3 rules, bidi and joiner checks.
    UIDNA* p = uidna_openUTS46(UIDNA_USE_STD3_RULES | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                   UIDNA_NONTRANSITIONAL_TO_ASCII,
                               &status);
    return U_FAILURE(status) ? nullptr : p;
  }();
  return idna;
}

// Capitals fail here, so callers must lower the label first. Underscores are accepted, and 63 is
// the DNS limit for one label.
bool asciiLabel(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  for (char c : label) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Labels of Russian letters (either case), ASCII letters, digits and inner hyphens map under
// UTS #46 to their lower case alone, so they are encoded here without the cost of ICU; any
// other label goes to ICU. Returns false when the label is not of that kind.
bool russianToASCII(std::string_view label, char* out, size_t cap, size_t& len) {
  char32_t cps[64];
  size_t count = 0;
  for (size_t i = 0; i < label.size();) {
    if (count == 64) return false;
    uint8_t b = uint8_t(label[i]);
    if ((b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-') {
      cps[count++] = b;
      ++i;
      continue;
    }
    if (i + 1 >= label.size() || (b != 0xD0 && b != 0xD1)) return false;
    // Joins the five low bits of the lead byte with six from the next: D0 9F gives 0x41F, a
    // capital, which the next step lowers to 0x43F.
    char32_t cp = (char32_t(b & 0x1F) << 6) | (uint8_t(label[i + 1]) & 0x3F);
    if ((uint8_t(label[i + 1]) & 0xC0) != 0x80) return false;
    if (cp >= 0x410 && cp <= 0x42F) cp += 0x20;  // А-Я
    else if (cp == 0x401) cp = 0x451;            // Ё
    else if (!((cp >= 0x430 && cp <= 0x44F) || cp == 0x451)) return false;
    cps[count++] = cp;
    i += 2;
  }
  // Labels with a hyphen at either end, or with hyphens in both the third and fourth place, are
  // left for ICU to judge.
  if (count == 0 || cps[0] == '-' || cps[count - 1] == '-' || (count >= 4 && cps[2] == '-' && cps[3] == '-')) {
    return false;
  }

  // Punycode (RFC 3492) with its fixed parameters.
  constexpr uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
  auto adapt = [](uint32_t delta, uint32_t points, bool first) {
    delta = first ? delta / damp : delta / 2;
    delta += delta / points;
    uint32_t k = 0;
    while (delta > ((base - tmin) * tmax) / 2) {
      delta /= base - tmin;
      k += base;
    }
    return k + (base - tmin + 1) * delta / (delta + skew);
  };
  len = 0;
  auto put = [&](char c) {
    if (len == cap) return false;
    out[len++] = c;
    return true;
  };
  for (char c : std::string_view("xn--")) put(c);
  uint32_t basic = 0;
  for (size_t i = 0; i < count; ++i) {
    if (cps[i] < 0x80) {
      if (!put(char(cps[i]))) return false;
      ++basic;
    }
  }
  // The separating hyphen is written only when plain ASCII characters came before it.
  if (basic > 0 && !put('-')) return false;
  uint32_t n = 0x80, delta = 0, bias = 72, h = basic;
  while (h < count) {
    char32_t m = 0x10FFFF;
    for (size_t i = 0; i < count; ++i) {
      if (cps[i] >= n && cps[i] < m) m = cps[i];
    }
    // delta counts the steps a decoder must skip before the next insertion. With at most 64 code
    // points, none above 0x451, it cannot overflow 32 bits. For "рф" the first value is (0x440 -
    // 0x80) * 1 = 960.
    delta += (uint32_t(m) - n) * (h + 1);
    n = uint32_t(m);
    for (size_t i = 0; i < count; ++i) {
      if (cps[i] < n) ++delta;
      if (cps[i] != n) continue;
      // Writes delta as base-36 digits, lowest first, where a digit below its threshold t ends the
      // number. In the same example 960 becomes 15, 27 and 0, that is "p1a"; the second letter
      // adds 8, "i", which gives "xn--p1ai".
      uint32_t q = delta;
      for (uint32_t k = base;; k += base) {
        uint32_t t = k <= bias ? tmin : k >= bias + tmax ? tmax : k - bias;
        if (q < t) break;
        uint32_t d = t + (q - t) % (base - t);
        if (!put(char(d < 26 ? 'a' + d : '0' + d - 26))) return false;
        q = (q - t) / (base - t);
      }
      if (!put(char(q < 26 ? 'a' + q : '0' + q - 26))) return false;
      bias = adapt(delta, h + 1, h == basic);
      delta = 0;
      ++h;
    }
    ++delta;
    ++n;
  }
  return true;
}

// Writes the canonical name to `out` and returns its length, with no terminating zero. A return of
// 0 means the name was refused, and `out` may then hold part of it.
size_t canonicalInto(std::string_view name, std::array<char, kMaxName + 1>& out) {
  if (name.empty() || name.size() > 1024) return 0;
  // Full stops mapped and ASCII lowered; never longer than the input.
  char buf[1024];
  size_t len = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    std::string_view rest = name.substr(i);
    // U+3002, U+FF0E and U+FF61 are full stops too.
    if (rest.starts_with("\xE3\x80\x82") || rest.starts_with("\xEF\xBC\x8E") || rest.starts_with("\xEF\xBD\xA1")) {
      buf[len++] = '.';
      // Together with the loop's own step this passes the three bytes of the character.
      i += 2;
      continue;
    }
    buf[len++] = asciiLower(name[i]);
  }
  // Only one final dot is dropped. A second one leaves an empty last label, which asciiLabel
  // refuses.
  if (len > 0 && buf[len - 1] == '.') --len;
  if (len == 0) return 0;

  size_t n = 0;
  std::string_view rest(buf, len);
  for (;;) {
    size_t dot = rest.find('.');
    std::string_view label = rest.substr(0, dot);
    bool wide = std::any_of(label.begin(), label.end(), [](char c) { return uint8_t(c) >= 0x80; });
    if (wide) {
      char ascii[256];
      size_t got = 0;
      if (!russianToASCII(label, ascii, sizeof ascii, got)) {
        const UIDNA* idna = uts46();
        if (!idna) return 0;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        UErrorCode status = U_ZERO_ERROR;
        int32_t n32 = uidna_labelToASCII_UTF8(idna, label.data(), int32_t(label.size()), ascii, sizeof ascii, &info, &status);
        if (U_FAILURE(status) || info.errors != 0 || n32 < 0 || n32 > int32_t(sizeof ascii)) return 0;
        got = size_t(n32);
      }
      label = std::string_view(ascii, got);
      // The length limits apply to the encoded form, so they are checked after conversion. The
      // copy has to happen in this block because label now points into `ascii`, which ends with
      // it.
      if (!asciiLabel(label) || n + label.size() > kMaxName) return 0;
      std::copy(label.begin(), label.end(), out.begin() + n);
    } else {
      if (!asciiLabel(label) || n + label.size() > kMaxName) return 0;
      std::copy(label.begin(), label.end(), out.begin() + n);
    }
    n += label.size();
    if (dot == std::string_view::npos) break;
    if (n + 1 > kMaxName) return 0;
    out[n++] = '.';
    rest.remove_prefix(dot + 1);
  }
  return n;
}

}  // namespace

std::string canonical(std::string_view name) {
  std::array<char, kMaxName + 1> out;
  size_t n = canonicalInto(name, out);
  return std::string(out.data(), n);
}

Result<std::shared_ptr<const Policy>> readPolicy(const Sources& src) {
  auto manifest = decodeManifest(src.manifest);
  if (!manifest) return manifest.err;
  const Manifest& m = manifest.value;
  if (m.schema != 1 || m.fileCount != 3) return makeError("unsupported routing manifest");

  auto t = std::make_shared<Table>();
  const std::string_view contents[3] = {src.domains, src.ipv4, src.ipv6};
  std::string digests;
  for (size_t i = 0; i < 3; ++i) {
    std::string_view name = kFiles[i], content = contents[i];
    FileEntry e = m.entry(name);
    // The sign is tested before the cast to unsigned, and the size before the costlier hash.
    if (e.bytes < 0 || uint64_t(e.bytes) != content.size() || hexDigest(content) != e.sha256 || e.records < 1) {
      return errorf("routing data integrity check failed for %s", {name});
    }
    digests += e.sha256;
    auto lines = splitLines(content);
    if (!lines || int64_t(lines->size()) != e.records) return errorf("routing record count mismatch for %s", {name});
    Error err = i == 0 ? readDomains(*lines, *t) : readPrefixes(*lines, i == 1, *t);
    if (err) return err;
  }
  // The version is the first 20 hex digits of the hash over the three joined digests, so a change
  // in any data file calls for a new version in the manifest.
  std::string version = hexDigest(digests).substr(0, 20);
  if (m.version.size() != 20 || m.version != version) return makeError("routing policy version differs from content");
  t->version = std::move(version);
  return std::shared_ptr<const Policy>(std::move(t));
}

// The first call does the work and later calls return a copy of the same result, sharing one
// table. A failure is kept too and is not retried.
Result<std::shared_ptr<const Policy>> Load() {
  static const Result<std::shared_ptr<const Policy>> policy = readPolicy(embedded());
  return policy;
}

}  // namespace nv::rupolicy
