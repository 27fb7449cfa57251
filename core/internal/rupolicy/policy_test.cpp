/*
 * Checks the routing list from two sides: spoiled copies that must be refused, and verified
 * policies that must answer correctly for names and addresses. Copy carries the three list texts
 * beside a manifest, and seal() makes the two agree, so a case picks the check it reaches by
 * spoiling before or after sealing. A small list with known edges gives the worked cases, while
 * the embedded data, reached through Load(), is tried with real names and at the ends of its
 * prefixes. The last tests hold canonical() against fixed answers and against ICU.
 */
#include "core/internal/rupolicy/policy.hpp"

#include <unicode/uidna.h>

#include <cctype>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/hex.hpp"
#include "core/net/crypto.hpp"

namespace nv::rupolicy {
namespace {

using Json = nlohmann::ordered_json;

std::string hexDigest(std::string_view s) {
  return hexEncode(net::sha256({reinterpret_cast<const uint8_t*>(s.data()), s.size()}));
}

// Counts line feeds rather than lines, so text without a final line feed comes out one short. The
// record count cases below depend on that difference.
size_t lineCount(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

// A copy of the data with a manifest that matches it, which a case then spoils.
struct Copy {
  // The lists and the manifest change independently: editing a list leaves the old size, count and
  // digest in place until seal() runs.
  std::string domains, ipv4, ipv6;
  Json manifest;

  static Copy of(std::string d, std::string v4, std::string v6) {
    Copy c{std::move(d), std::move(v4), std::move(v6), {}};
    c.seal();
    return c;
  }
  static Copy real() {
    const Sources& e = embedded();
    return of(std::string(e.domains), std::string(e.ipv4), std::string(e.ipv6));
  }
  // Rewrites the manifest for the current contents.
  void seal() {
    Json files = Json::object();
    std::string digests;
    // The version is the first 20 hex characters of the digest over the three hex digests, joined
    // in the order domains, ipv4, ipv6. Another order here would give a version that readPolicy
    // refuses.
    for (auto [name, body] : {std::pair<const char*, std::string*>{"domains.txt", &domains},
                              {"ipv4.txt", &ipv4}, {"ipv6.txt", &ipv6}}) {
      files[name] = {{"bytes", body->size()}, {"records", lineCount(*body)}, {"sha256", hexDigest(*body)}};
      digests += files[name]["sha256"].get<std::string>();
    }
    manifest = {{"schema", 1}, {"version", hexDigest(digests).substr(0, 20)}, {"files", files},
                {"source", {{"note", "test copy"}}}};
  }
  Result<std::shared_ptr<const Policy>> read() const {
    // Sources holds only views, so the manifest text needs a local that lives through the call.
    // DomainRules and AddressRules use the returned policy after their temporary Copy is gone, so
    // the policy must not point back into these strings.
    std::string m = manifest.dump();
    return readPolicy({m, domains, ipv4, ipv6});
  }
  std::string error() const { return errorText(read().err); }
};

Copy small() {
  return Copy::of("domain:example.ru\nfull:exact.example.com\ndomain:xn--p1ai\ndomain:_svc.test\n",
                  "10.0.0.0/8\n11.0.0.0/16\n11.1.0.0/24\n192.0.2.128/25\n",
                  "2001:db8::/32\n2001:db9::/48\n");
}

TEST(RoutingPolicy, EmbeddedCopyVerifiesOnceForTheProcess) {
  auto first = Load();
  ASSERT_TRUE(first) << errorText(first.err);
  auto manifest = Json::parse(embedded().manifest);
  EXPECT_EQ(first.value->Version(), manifest["version"].get<std::string>());
  EXPECT_EQ(first.value->Version().size(), 20u);
  EXPECT_THAT(licenseText(), testing::HasSubstr("CC BY-SA 4.0"));

  std::vector<std::thread> threads;
  // The vector has its full size before the threads start, so each thread writes its own element
  // and needs no lock. Equal pointers show that all of them got the one shared policy, which first
  // keeps alive during the comparison.
  std::vector<const Policy*> seen(8);
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = Load().value.get(); });
  for (auto& t : threads) t.join();
  for (const Policy* p : seen) EXPECT_EQ(p, first.value.get());
}

TEST(RoutingPolicy, RefusesCorruptedCopies) {
  struct Case {
    const char* what;
    std::function<void(Copy&)> spoil;
    std::string want;
  };
  // Cases that do not seal leave the manifest at odds with the lists or with what is supported.
  // Cases that seal repair size, digest and version first, so the refusal has to come from the
  // record count or from reading the lines.
  const std::vector<Case> cases = {
      {"file one byte short", [](Copy& c) { c.ipv4.pop_back(); },
       "routing data integrity check failed for ipv4.txt"},
      {"upper-case digest", [](Copy& c) {
         auto& s = c.manifest["files"]["ipv6.txt"]["sha256"];
         std::string up = s.get<std::string>();
         for (char& ch : up) ch = char(std::toupper(ch));
         s = up;
       }, "routing data integrity check failed for ipv6.txt"},
      {"zero records", [](Copy& c) { c.manifest["files"]["domains.txt"]["records"] = 0; },
       "routing data integrity check failed for domains.txt"},
      {"missing file entry", [](Copy& c) {
         // The number of entries stays at three, so this is not the "fourth file" kind of error.
         // File names must match in exact case, unlike the top-level keys in ManifestDecoding.
         Json f = c.manifest["files"];
         f.erase("ipv4.txt");
         f["IPV4.TXT"] = c.manifest["files"]["ipv4.txt"];
         c.manifest["files"] = f;
       }, "routing data integrity check failed for ipv4.txt"},
      {"no final line feed", [](Copy& c) {
         // The count is taken before the last byte goes and put back after sealing. Size and
         // digest then fit the shortened text, and only the record count, now one too high, can
         // refuse it.
         size_t records = lineCount(c.ipv6);
         c.ipv6.pop_back();
         c.seal();
         c.manifest["files"]["ipv6.txt"]["records"] = records;
       }, "routing record count mismatch for ipv6.txt"},
      {"one line more than records", [](Copy& c) {
         size_t records = lineCount(c.domains);
         c.domains += "domain:extra.example\n";
         c.seal();
         c.manifest["files"]["domains.txt"]["records"] = records;
       }, "routing record count mismatch for domains.txt"},
      {"domain line not canonical", [](Copy& c) {
         c.domains += "domain:Bad.ru\n";
         c.seal();
       }, R"(invalid routing domain "domain:Bad.ru")"},
      {"prefix with host bits", [](Copy& c) {
         c.ipv4 = "1.0.0.1/8\n" + c.ipv4;
         c.seal();
       }, R"(invalid routing prefix "1.0.0.1/8")"},
      {"prefix out of order", [](Copy& c) {
         c.ipv6 += "2001:db8::/32\n";
         c.seal();
       }, R"(unsorted/overlapping routing prefix "2001:db8::/32")"},
      {"schema 2", [](Copy& c) { c.manifest["schema"] = 2; }, "unsupported routing manifest"},
      {"fourth file", [](Copy& c) { c.manifest["files"]["extra.txt"] = c.manifest["files"]["ipv4.txt"]; },
       "unsupported routing manifest"},
      {"wrong version", [](Copy& c) { c.manifest["version"] = "00000000000000000000"; },
       "routing policy version differs from content"},
      {"version with a suffix", [](Copy& c) {
         c.manifest["version"] = c.manifest["version"].get<std::string>() + "0";
       }, "routing policy version differs from content"},
  };
  // The untouched base must verify first, or a refusal would prove nothing about the damage. Each
  // case then spoils its own copy, so damage does not add up.
  for (const Copy& base : {small(), Copy::real()}) {
    ASSERT_TRUE(base.read()) << base.error();
    for (const auto& tc : cases) {
      Copy c = base;
      tc.spoil(c);
      EXPECT_EQ(c.error(), tc.want) << tc.what;
    }
  }
}

TEST(RoutingPolicy, RefusesBadLines) {
  struct Case {
    std::string domains, ipv4, ipv6, want;
  };
  const std::string d = "domain:example.ru\n", v4 = "10.0.0.0/8\n", v6 = "2001:db8::/32\n";
  const std::vector<Case> cases = {
      {"domain:Example.ru\n", v4, v6, R"(invalid routing domain "domain:Example.ru")"},
      {"example.ru\n", v4, v6, R"(invalid routing domain "example.ru")"},
      {"domain:\n", v4, v6, R"(invalid routing domain "domain:")"},
      {"domain:example.ru.\n", v4, v6, R"(invalid routing domain "domain:example.ru.")"},
      {"domain:\xd1\x80\xd1\x84\n", v4, v6, "invalid routing domain \"domain:\xd1\x80\xd1\x84\""},
      {"suffix:example.ru\n", v4, v6, R"(unsupported routing matcher "suffix")"},
      {d + "\n", v4, v6, R"(invalid routing domain "")"},
      {d, "10.0.0.1/8\n", v6, R"(invalid routing prefix "10.0.0.1/8")"},
      {d, "0.0.0.0/0\n", v6, R"(invalid routing prefix "0.0.0.0/0")"},
      {d, "10.0.0.0\n", v6, R"(invalid routing prefix "10.0.0.0")"},
      {d, "10.0.0.0/8 \n", v6, R"(invalid routing prefix "10.0.0.0/8 ")"},
      {d, "2001:db8::/32\n", v6, R"(invalid routing prefix "2001:db8::/32")"},
      {d, v4, "10.0.0.0/8\n", R"(invalid routing prefix "10.0.0.0/8")"},
      {d, "10.0.0.0/8\n10.1.0.0/16\n", v6, R"(unsorted/overlapping routing prefix "10.1.0.0/16")"},
      {d, "11.0.0.0/8\n10.0.0.0/8\n", v6, R"(unsorted/overlapping routing prefix "10.0.0.0/8")"},
      {d, "10.0.0.0/8\n10.0.0.0/8\n", v6, R"(unsorted/overlapping routing prefix "10.0.0.0/8")"},
      {d, v4, "2001:db8::/32\n2001:db8:1::/48\n", R"(unsorted/overlapping routing prefix "2001:db8:1::/48")"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(Copy::of(tc.domains, tc.ipv4, tc.ipv6).error(), tc.want) << tc.domains << tc.ipv4 << tc.ipv6;
  }
}

TEST(RoutingPolicy, ManifestDecoding) {
  Copy c = small();
  // Rebuilds the manifest with capitalised top-level keys and one unknown key, and both must be
  // accepted.
  Json m = Json::object();
  for (auto it = c.manifest.begin(); it != c.manifest.end(); ++it) {
    std::string k = it.key();
    k[0] = char(std::toupper(k[0]));  // "Schema", "Version", "Files"
    m[k] = it.value();
  }
  m["unused"] = 7;
  c.manifest = m;
  EXPECT_TRUE(c.read()) << c.error();

  // A wrong JSON type is a decoding failure: the string "1" and the number 1.5 must not be
  // converted to schema 1, nor get as far as the schema check.
  for (std::string bad : {"", "{", "[1]", R"({"schema":"1"})", R"({"schema":1.5})"}) {
    auto r = readPolicy({bad, c.domains, c.ipv4, c.ipv6});
    EXPECT_TRUE(r.err) << bad;
    EXPECT_NE(errorText(r.err), "unsupported routing manifest") << "decoding fails first: " << bad;
  }
}

// A "domain:" rule covers the name itself and the names below it, but only at a label boundary:
// a.b.example.ru matches and notexample.ru does not. Capitals, a final dot and other full stops
// must not change the answer, and the Cyrillic name matches through domain:xn--p1ai.
TEST(RoutingPolicy, DomainRules) {
  auto p = small().read();
  ASSERT_TRUE(p) << errorText(p.err);
  const Policy& policy = *p.value;
  struct Case {
    const char* name;
    bool want;
  } cases[] = {
      {"example.ru", true},
      {"a.b.example.ru", true},
      {"EXAMPLE.RU.", true},
      {"www.example\xe3\x80\x82ru", true},       // ideographic full stop
      {"www.example\xef\xbc\x8eru", true},       // fullwidth full stop
      {"notexample.ru", false},
      {"example.ru.evil", false},
      {"exact.example.com", true},
      {"www.exact.example.com", false},          // "full:" covers that one name only
      {"example.com", false},
      {"\xd0\xbf\xd1\x80\xd0\xb8\xd0\xbc\xd0\xb5\xd1\x80.\xd1\x80\xd1\x84", true},  // пример.рф
      {"_svc.test", true},
      {"", false},
      {"example..ru", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(policy.Domain(tc.name), tc.want) << tc.name;
}

TEST(RoutingPolicy, AddressRules) {
  auto p = small().read();
  ASSERT_TRUE(p) << errorText(p.err);
  const Policy& policy = *p.value;
  struct Case {
    const char* addr;
    bool want;
  } cases[] = {
      {"9.255.255.255", false}, {"10.0.0.0", true},        {"10.255.255.255", true},
      {"11.0.0.0", true},       {"11.0.255.255", true},    {"11.1.0.255", true},
      {"11.1.1.0", false},      {"192.0.2.127", false},    {"192.0.2.128", true},
      {"192.0.2.255", true},    {"192.0.3.0", false},      {"::ffff:10.1.2.3", true},
      {"::ffff:9.1.2.3", false}, {"2001:db8::", true},     {"2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"2001:db9::1", true},    {"2001:db9:1::", false},   {"2001:db7:ffff::", false},
      {"::a00:1", false},       // IPv4-compatible, not mapped
  };
  for (const auto& tc : cases) EXPECT_EQ(policy.IP(*IPAddr::parse(tc.addr)), tc.want) << tc.addr;
  EXPECT_FALSE(policy.IP(IPAddr()));
}

TEST(RoutingPolicy, RealRussianNamesAndAddresses) {
  auto p = Load();
  ASSERT_TRUE(p) << errorText(p.err);
  const Policy& policy = *p.value;
  for (const char* name : {"yandex.ru", "mail.ru", "www.gosuslugi.ru", "vk.com", "m.vk.com", "yandex.net",
                           "kremlin.ru.", "SBERBANK.RU", "spb.ru", "shop.msk.ru", "example.su",
                           "\xd0\xba\xd1\x80\xd0\xb5\xd0\xbc\xd0\xbb\xd1\x8c.\xd1\x80\xd1\x84",  // кремль.рф
                           "\xd0\x9a\xd0\xa0\xd0\x95\xd0\x9c\xd0\x9b\xd0\xac.\xd0\xa0\xd0\xa4",  // КРЕМЛЬ.РФ
                           "xn--p1ai"}) {
    EXPECT_TRUE(policy.Domain(name)) << name;
  }
  // Near misses: a listed name at the front of a longer one, a listed name as the tail of another
  // label, and a Cyrillic name under a different top-level domain.
  for (const char* name : {"example.com", "google.com", "ru.wikipedia.org", "notvk.com", "yandex.ru.example.org",
                           "\xd0\xbf\xd1\x80\xd0\xb8\xd0\xbc\xd0\xb5\xd1\x80.\xd0\xb8\xd1\x81\xd0\xbf\xd1\x8b\xd1\x82"
                           "\xd0\xb0\xd0\xbd\xd0\xb8\xd0\xb5"}) {  // пример.испытание
    EXPECT_FALSE(policy.Domain(name)) << name;
  }
  // Yandex's public resolver, a Yandex and a VK range; public resolvers abroad are not listed.
  for (const char* a : {"77.88.8.8", "::ffff:77.88.8.8", "87.250.250.242", "95.163.0.1", "2a02:6b8::1", "2a00:1148::1"}) {
    EXPECT_TRUE(policy.IP(*IPAddr::parse(a))) << a;
  }
  for (const char* a : {"8.8.8.8", "1.1.1.1", "2001:4860:4860::8888", "::ffff:8.8.8.8", "127.0.0.1"}) {
    EXPECT_FALSE(policy.IP(*IPAddr::parse(a))) << a;
  }
}

// Every listed prefix of the real data answers at both edges, and a gap before it stays out.
TEST(RoutingPolicy, RealPrefixEdges) {
  auto p = Load();
  ASSERT_TRUE(p) << errorText(p.err);
  const Policy& policy = *p.value;
  for (std::string_view file : {embedded().ipv4, embedded().ipv6}) {
    // Starts empty for each file, so the first prefix has no gap test and IPv6 is not compared
    // with the end of IPv4.
    std::optional<IPAddr> prevLast;
    size_t checked = 0;
    while (!file.empty()) {
      size_t nl = file.find('\n');
      auto prefix = Prefix::parse(file.substr(0, nl));
      // Relies on the final line feed that verification demands. Without one, nl + 1 would wrap to
      // zero and the loop would not advance.
      file.remove_prefix(nl + 1);
      ASSERT_TRUE(prefix);
      auto first = prefix->addr().bytes16();
      auto last = first;
      int offset = prefix->addr().is4() ? 12 : 0;
      for (int bit = prefix->bits(); bit < prefix->addr().bitLen(); ++bit) {
        last[offset + bit / 8] |= uint8_t(0x80 >> (bit % 8));
      }
      auto make = [&](std::array<uint8_t, 16> b) {
        return prefix->addr().is4() ? IPAddr::v4({b[12], b[13], b[14], b[15]}) : IPAddr::v6(b);
      };
      IPAddr lo = make(first), hi = make(last);
      ASSERT_TRUE(policy.IP(lo)) << lo.str();
      ASSERT_TRUE(policy.IP(hi)) << hi.str();
      if (lo.is4()) {
        std::array<uint8_t, 16> mapped{};
        mapped[10] = mapped[11] = 0xff;
        std::copy(first.begin() + 12, first.end(), mapped.begin() + 12);
        ASSERT_TRUE(policy.IP(IPAddr::v6(mapped))) << "mapped " << lo.str();
      }
      // The address just before this prefix, when the previous one does not end there.
      auto before = first;
      for (int i = 15; i >= offset; --i) {
        if (before[i]-- != 0) break;
      }
      if (prevLast && make(before) != *prevLast) {
        ASSERT_FALSE(policy.IP(make(before))) << make(before).str();
      }
      prevLast = hi;
      ++checked;
    }
    // Guards against a nearly empty list, which would pass the loop without testing much.
    EXPECT_GT(checked, 1000u);
  }
}

TEST(RoutingPolicy, CanonicalNames) {
  const std::string label63(63, 'a'), label64(64, 'a');
  // Three labels of 63, three dots and 61 more make 253. Adding one "b" below leaves the last
  // label at 62, so only the total length can refuse that name.
  std::string long253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(long253.size(), 253u);
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Example.RU.", "example.ru"},
      {"_dmarc.example.ru", "_dmarc.example.ru"},
      {"\xd0\xbf\xd1\x80\xd0\xb8\xd0\xbc\xd0\xb5\xd1\x80.\xd1\x80\xd1\x84", "xn--e1afmkfd.xn--p1ai"},
      {"\xd0\x9f\xd0\xa0\xd0\x98\xd0\x9c\xd0\x95\xd0\xa0.\xd0\xa0\xd0\xa4", "xn--e1afmkfd.xn--p1ai"},
      {"a\xef\xbd\xa1" "b", "a.b"},  // halfwidth ideographic full stop
      {label63 + ".ru", label63 + ".ru"},
      {long253, long253},
      {label64 + ".ru", ""},
      {"a..ru", ""},
      {".", ""},
      {"", ""},
      {"a b.ru", ""},
      {"a+b.ru", ""},
      {long253 + "b", ""},
      {"x\xff.ru", ""},                          // not UTF-8
      {"xn--a.ru", "xn--a.ru"},                  // ASCII labels are taken as they are
      {"\xe2\x80\x8d" "a.ru", ""},               // a joiner outside its context
      {std::string(1025, 'a'), ""},
  };
  for (const auto& tc : cases) EXPECT_EQ(canonical(tc.in), tc.want) << tc.in;
}

// Russian labels take a shorter road than ICU; both must give the same answer.
TEST(RoutingPolicy, RussianLabelsMatchICU) {
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(UIDNA_USE_STD3_RULES | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                    UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
  ASSERT_TRUE(U_SUCCESS(status));
  std::vector<std::string> alphabet;
  // These code points take two bytes in UTF-8: 0x410 becomes 0xD0 0x90. The capital and small
  // letter io lie outside this run and are added below, and the hyphen is listed twice to be drawn
  // more often.
  for (char32_t cp = 0x410; cp <= 0x44F; ++cp) {
    alphabet.push_back({char(0xC0 | (cp >> 6)), char(0x80 | (cp & 0x3F))});
  }
  for (const char* extra : {"\xd0\x81", "\xd1\x91", "a", "z", "0", "9", "-", "-"}) alphabet.push_back(extra);
  // The fixed seed repeats the same labels on each run, so a failure can be reproduced.
  std::mt19937 rng(20240601);
  for (int round = 0; round < 3000; ++round) {
    std::string label;
    // Every tenth round allows up to 40 characters, so that some encoded labels can pass the
    // 63-byte limit.
    size_t len = 1 + rng() % (round % 10 == 0 ? 40 : 12);
    for (size_t i = 0; i < len; ++i) label += alphabet[rng() % alphabet.size()];
    // canonical() takes ASCII labels as they are, so ICU's stricter answer is no measure for them.
    if (std::none_of(label.begin(), label.end(), [](char c) { return uint8_t(c) >= 0x80; })) continue;
    char out[512];
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    // ICU calls return at once when handed a failed status, so one refused label would spoil the
    // rest without this reset.
    status = U_ZERO_ERROR;
    int32_t n = uidna_labelToASCII_UTF8(idna, label.data(), int32_t(label.size()), out, sizeof out, &info, &status);
    // Stays empty when ICU refuses the label or its encoded form is over 63 bytes, which is also
    // how canonical() reports a refusal.
    std::string want;
    if (U_SUCCESS(status) && info.errors == 0 && n <= 63) want = std::string(out, size_t(n)) + ".ru";
    EXPECT_EQ(canonical(label + ".ru"), want) << label;
  }
  uidna_close(idna);
}

}  // namespace
}  // namespace nv::rupolicy
