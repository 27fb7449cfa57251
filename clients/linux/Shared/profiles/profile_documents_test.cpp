// Inspection of profile documents, the text rule, and preparation through the real engine.
#include <gtest/gtest.h>

#include <functional>

#include "clients/linux/Shared/profiles/profiles_testing.hpp"

namespace nv::app {
namespace {

using namespace testing;
using Json = nlohmann::json;
using C = ProfileIssue::Case;

// The comma expression runs useTestManagedServer() while this file's statics are initialised and
// throws its result away. The constant exists only to carry that call.
const bool kManaged = (useTestManagedServer(), true);

// Runs f and gives the case of the ProfileIssue it raised, or nothing when it returned normally.
// Exceptions of other types, such as DecodeError, pass through and fail the test.
template <class F>
std::optional<C> issueOf(F&& f) {
  try {
    f();
  } catch (const ProfileIssue& e) {
    return e.kind();
  }
  return std::nullopt;
}

// A bare profile without a dial address or trust file, with this origin.
Json bare(std::string origin) {
  Json p = client(std::move(origin));
  // Without these two keys the dial address has to come from the origin, and no certificate is
  // asked for.
  p.erase("dial_address");
  p.erase("trust_file");
  return p;
}

std::string flags(const ImportDraft& d) {
  std::string s;
  if (d.needsCertificate) s += "cert ";
  if (d.needsDialAddress) s += "dial ";
  if (d.embeddedCertificate) s += "embedded ";
  return s + "[" + d.defaultDialAddress + "] [" + d.defaultDNS + "]";
}

// Each row pairs a document with the folded draft or the refusal it must give. The number in
// "issue N" is the position in ProfileIssue::Case, so "issue 1" is invalid; a case inserted before
// it would shift the number.
TEST(Inspect, Table) {
  auto withAddresses = [](std::vector<std::string> a) {
    Json p = client();
    p["addresses"] = a;
    return p;
  };
  // This document has trust_pem beside the profile's own keys but no format, so it is neither a
  // bare profile nor a wrapper.
  Json onlyPEM = {{"trust_pem", std::string(kPEM)}, {"origin", "https://exit.example.net"}, {"addresses", {"10.8.0.2"}}};
  Json emptyPEM = wrapper(client(), "");
  Json named = client();
  // An empty file name counts as no trust file, so this profile needs no certificate.
  named["trust_file"] = "";
  Json ws = wrapper();
  ws["format"] = "neravel-client-v2";
  struct Case {
    const char* name;
    Json document;
    std::string want;  // flags and defaults, or "issue N"
  } cases[] = {
      {"IPv4 origin with port", bare("https://203.0.113.5:8443"), "[203.0.113.5:8443] [1.1.1.1]"},
      {"IPv4 origin without port", bare("https://203.0.113.5"), "[203.0.113.5:443] [1.1.1.1]"},
      {"port with a leading zero", bare("https://203.0.113.5:0443/"), "[203.0.113.5:443] [1.1.1.1]"},
      {"bracketed IPv6 without port", bare("https://[2001:db8::5]"), "[[2001:db8::5]:443] [1.1.1.1]"},
      {"bracketed IPv6 with port", bare("https://[2001:db8::5]:9443"), "[[2001:db8::5]:9443] [1.1.1.1]"},
      {"host name", bare("https://exit.example.net"), "dial [] [1.1.1.1]"},
      {"host that looks like an address", bare("https://203.0.113"), "dial [] [1.1.1.1]"},
      {"profile's own dial address", client(), "cert [203.0.113.5:443] [1.1.1.1]"},
      {"trust file named", client(), "cert [203.0.113.5:443] [1.1.1.1]"},
      {"empty trust file", named, "[203.0.113.5:443] [1.1.1.1]"},
      {"IPv6 addresses only", withAddresses({"2001:db8:8::2"}), "cert [203.0.113.5:443] [2606:4700:4700::1111]"},
      {"both families", withAddresses({"2001:db8:8::2", "10.8.0.2"}),
       "cert [203.0.113.5:443] [1.1.1.1, 2606:4700:4700::1111]"},
      {"neither family", withAddresses({"10.8.0.2/32", "10.8.0.256"}), "cert [203.0.113.5:443] []"},
      {"wrapper", wrapper(), "embedded [203.0.113.5:443] [1.1.1.1]"},
      {"wrapper with empty PEM", emptyPEM, "[203.0.113.5:443] [1.1.1.1]"},
      {"trust_pem alone", onlyPEM, "issue 1"},
      {"wrapper of another format", ws, "issue 1"},
      {"wrapper without PEM", Json{{"format", "neravel-client-v1"}, {"profile", client()}}, "issue 1"},
      {"wrapper's profile not an object", Json{{"format", "neravel-client-v1"}, {"profile", "x"}, {"trust_pem", ""}},
       "issue 1"},
      {"http origin", bare("http://203.0.113.5"), "issue 1"},
      {"HTTPS written in capitals", bare("HTTPS://203.0.113.5"), "issue 1"},
      {"no host", bare("https:///v1"), "issue 1"},
      {"no authority", bare("https:exit.example.net"), "issue 1"},
      {"not a URL", bare("https://exit example.net"), "issue 1"},
      {"no origin", [] { Json p = bare(""); p.erase("origin"); return p; }(), "issue 1"},
      {"no addresses", [] { Json p = client(); p.erase("addresses"); return p; }(), "issue 1"},
      {"empty addresses", withAddresses({}), "issue 1"},
      {"address not a text", [] { Json p = client(); p["addresses"] = {1}; return p; }(), "issue 1"},
      {"top-level array", Json::array({client()}), "issue 1"},
  };
  for (const auto& c : cases) {
    // A draft and a refusal end up in the same string, so one comparison covers both kinds of row.
    std::string got;
    try {
      got = flags(ProfileStore::inspect(doc(c.document)));
    } catch (const ProfileIssue& e) {
      got = "issue " + std::to_string(int(e.kind()));
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
  // Not JSON is refused as a profile, without the reader's own error.
  EXPECT_EQ(issueOf([] { ProfileStore::inspect(bytes("{\"origin\":")); }), C::invalid);
}

TEST(Inspect, DraftCarriesTheDocumentAndANewIdentity) {
  auto d = doc(wrapper());
  // Both drafts come from the same bytes, so a differing id can only come from the inspection
  // itself.
  auto a = ProfileStore::inspect(d), b = ProfileStore::inspect(d);
  EXPECT_EQ(a.document, str(d));
  EXPECT_NE(a.id, b.id);
}

TEST(TextRule, SizeNulAndUTF8) {
  // The text is written out here again on purpose of the comparison below: as a std::string it is
  // compared with what() by content, not by pointer.
  const std::string message = "Не удалось прочитать выбранный файл. Допустимый размер — до 1 МиБ.";
  auto sized = [](size_t n) {
    // Pads a valid document with trailing spaces, which JSON permits, so only the size can decide.
    // n must not be below the length of the document, or the subtraction wraps around.
    std::string s = bare("https://203.0.113.5").dump();
    return bytes(s + std::string(n - s.size(), ' '));
  };
  EXPECT_FALSE(issueOf([&] { ProfileStore::inspect(sized(1'048'576)); }));
  // The bad bytes go in just before the closing brace. 0xC0 can never occur in UTF-8, and ED A0 80
  // would encode the surrogate U+D800. All rows must be unreadable rather than invalid, so the
  // text rule has to come before JSON parsing.
  struct Case {
    const char* name;
    Bytes bytes;
  } unreadable[] = {
      {"one byte over", sized(1'048'577)},
      {"NUL", [] { auto b = bytes(bare("https://203.0.113.5").dump()); b.insert(b.end() - 1, 0); return b; }()},
      {"invalid UTF-8", [] { auto b = bytes(bare("https://203.0.113.5").dump()); b.insert(b.end() - 1, 0xC0); return b; }()},
      {"surrogate", [] { auto b = bytes(bare("https://203.0.113.5").dump()); b.insert(b.end() - 1, {0xED, 0xA0, 0x80}); return b; }()},
      {"empty", Bytes{}},
  };
  for (const auto& c : unreadable) {
    try {
      ProfileStore::inspect(c.bytes);
      // Reached only if inspect accepted the bytes; without it such a row would pass silently.
      ADD_FAILURE() << c.name;
    } catch (const ProfileIssue& e) {
      EXPECT_EQ(e.kind(), C::unreadable) << c.name;
      EXPECT_EQ(e.what(), message);
    }
  }
  // The same rule for a PEM file.
  auto needsPEM = ProfileStore::inspect(doc(client()));
  Bytes pemNUL = bytes(kPEM);
  pemNUL.push_back(0);
  // A PEM that is present but empty is an unreadable file. A PEM that is absent is a different
  // matter and gives the certificate case, as CertificateRules checks.
  EXPECT_EQ(issueOf([&] { ProfileStore::prepare(needsPEM, "", Bytes{}, ""); }), C::unreadable);
  EXPECT_EQ(issueOf([&] { ProfileStore::prepare(needsPEM, "", pemNUL, ""); }), C::unreadable);
}

TEST(Prepare, DNSReachesTheEngineJoinedByCommas) {
  auto draft = ProfileStore::inspect(doc(bare("https://203.0.113.5")));
  // Runs of separators collapse and leave no empty entries, and a text of separators alone is sent
  // as "". The engine then picks its own default resolver.
  struct Case {
    std::string typed, sent;
  } cases[] = {
      {"198.51.100.1  203.0.113.7,,", "198.51.100.1,203.0.113.7"},
      {" ,\t,\n ", ""},
      {"", ""},
      // Unicode spaces separate as well as ASCII ones.
      {"198.51.100.1\u00a0203.0.113.7\u3000", "198.51.100.1,203.0.113.7"},
  };
  for (const auto& c : cases) {
    // A new engine for each row, so the count of one call belongs to that row alone.
    CountingEngine engine;
    auto p = ProfileStore::prepare(draft, c.typed, std::nullopt, "", engine.call());
    EXPECT_EQ(engine.dns, c.sent) << c.typed;
    EXPECT_EQ(engine.calls, 1);
    if (c.sent.empty()) EXPECT_EQ(p.dnsServers(), std::vector<std::string>{"1.1.1.1"});
    else EXPECT_EQ(p.dnsServers(), (std::vector<std::string>{"198.51.100.1", "203.0.113.7"}));
  }
}

TEST(Prepare, DialAddressLimitAndTrim) {
  auto needsDial = ProfileStore::inspect(doc(bare("https://exit.example.net")));
  ASSERT_TRUE(needsDial.needsDialAddress);
  // The address is 15 bytes long, so 113 zeros bring it to exactly 128, the limit. The port is
  // then far out of range and the engine answers endpoint, while one more zero gives invalid
  // without a call. The case thus shows who refused the text.
  std::string long128 = "203.0.113.5:443" + std::string(128 - 15, '0');
  CountingEngine engine;
  EXPECT_EQ(issueOf([&] { ProfileStore::prepare(needsDial, "", std::nullopt, long128, engine.call()); }), C::endpoint);
  EXPECT_EQ(engine.calls, 1) << "128 bytes reach the engine";
  EXPECT_EQ(engine.dial, long128);
  EXPECT_EQ(issueOf([&] { ProfileStore::prepare(needsDial, "", std::nullopt, long128 + "0", engine.call()); }),
            C::invalid);
  EXPECT_EQ(engine.calls, 1) << "129 bytes never do";
  // The lengths are explicit because a string_view built from the bare literal would stop at the
  // NUL and lose the byte under test.
  for (std::string_view bad : {std::string_view("203.0.113.5:443\0", 16)}) {
    EXPECT_EQ(issueOf([&] { ProfileStore::prepare(needsDial, "", std::nullopt, bad, engine.call()); }), C::invalid);
    EXPECT_EQ(issueOf([&] { ProfileStore::prepare(needsDial, std::string_view("1.1.1.1\0", 8), std::nullopt,
                                                  "203.0.113.5:443", engine.call()); }),
              C::invalid);
  }
  // Each piece has 12 characters, so the loop stops at 43 pieces or 516 bytes, and the cut to 513
  // leaves the text one byte over dnsTextLimit.
  std::string dns513;
  while (dns513.size() < 513) dns513 += "203.0.113.7,";
  dns513.resize(513);
  EXPECT_EQ(issueOf([&] { ProfileStore::prepare(needsDial, dns513, std::nullopt, "203.0.113.5:443", engine.call()); }),
            C::invalid);
  EXPECT_EQ(engine.calls, 1) << "NULs and over-long DNS texts never reach the engine";

  auto p = ProfileStore::prepare(needsDial, "", std::nullopt, " \t203.0.113.5:443\r\n", engine.call());
  EXPECT_EQ(engine.dial, "203.0.113.5:443");
  EXPECT_EQ(p.dialAddress(), "203.0.113.5:443");
  // A typed address is ignored when the draft has its own.
  auto own = ProfileStore::inspect(doc(bare("https://203.0.113.5:8443")));
  auto q = ProfileStore::prepare(own, "", std::nullopt, "198.51.100.7:1", engine.call());
  // The engine gets an empty dial text, and the address with port 8443 comes from the document's
  // origin.
  EXPECT_EQ(engine.dial, "");
  EXPECT_EQ(q.dialAddress(), "203.0.113.5:8443");
}

TEST(Prepare, CertificateRules) {
  auto wrapped = ProfileStore::inspect(doc(wrapper()));
  auto needsPEM = ProfileStore::inspect(doc(client()));
  CountingEngine engine;
  // Giving a PEM to a wrapper and giving none to a profile that names a trust file are both
  // certificate errors. Both are found before the engine is called, which the count of zero below
  // confirms.
  EXPECT_EQ(issueOf([&] { ProfileStore::prepare(wrapped, "", bytes(kPEM), "", engine.call()); }), C::certificate)
      << "a valid PEM still does not belong to a wrapper";
  EXPECT_EQ(issueOf([&] { ProfileStore::prepare(needsPEM, "", std::nullopt, "", engine.call()); }), C::certificate);
  EXPECT_EQ(engine.calls, 0);
  // This call uses the default engine, so it does not touch the counters of the local one.
  EXPECT_EQ(ProfileStore::prepare(wrapped, "", std::nullopt, "").dialAddress(), "203.0.113.5:443");
  auto p = ProfileStore::prepare(needsPEM, "", bytes(kPEM), "", engine.call());
  EXPECT_EQ(engine.pem, kPEM);
  EXPECT_EQ(p.transport(), "h2");
}

// The first half provokes each refusal in the real engine; the second half feeds prepare canned
// replies, including ones the engine does not give.
TEST(Prepare, EngineWordsBecomeCases) {
  auto needsPEM = ProfileStore::inspect(doc(client()));
  auto needsDial = ProfileStore::inspect(doc(bare("https://exit.example.net")));
  Json badToken = client();
  badToken["token"] = "short";
  // Inspection accepts the short token. Only preparation, through the engine, refuses it.
  auto refused = ProfileStore::inspect(doc(badToken));
  std::string keyAndCert = std::string(kPEM) + std::string(net::testdata::kKeyA);
  EXPECT_EQ(issueOf([&] { ProfileStore::prepare(needsPEM, "", bytes(keyAndCert), ""); }), C::certificate);
  EXPECT_EQ(issueOf([&] { ProfileStore::prepare(needsDial, "", std::nullopt, "exit.example.net:443"); }), C::endpoint);
  // The client() profile gets only an IPv4 resolver by default, so an IPv6 resolver is of the
  // wrong family for it.
  EXPECT_EQ(issueOf([&] { ProfileStore::prepare(needsPEM, "2001:db8::53", bytes(kPEM), ""); }), C::dns);
  EXPECT_EQ(issueOf([&] { ProfileStore::prepare(refused, "", bytes(kPEM), ""); }), C::invalid);

  auto answering = [](const char* text) -> ProfileStore::PrepareCall {
    // prepare releases the reply, so the literal must be copied to the heap first. A null text is
    // passed on as a null reply.
    return [text](const char*, const char*, const char*, const char*) { return text ? strdup(text) : nullptr; };
  };
  auto draft = ProfileStore::inspect(doc(wrapper()));
  struct Case {
    const char* reply;
    std::optional<C> want;
  } cases[] = {
      {R"({"error":"profile"})", C::invalid},  {R"({"error":"trust"})", C::certificate},
      {R"({"error":"dial"})", C::endpoint},    {R"({"error":"dns"})", C::dns},
      {R"({"error":"other"})", C::invalid},    {R"({"error":5})", C::invalid},
      {nullptr, C::invalid},                   {"[]", C::invalid},
  };
  // Only the three words trust, dial and dns have cases of their own. The word profile, an unknown
  // word, an error that is not a string, a null reply and a JSON value that is not an object all
  // become invalid.
  for (const auto& c : cases)
    EXPECT_EQ(issueOf([&] { ProfileStore::prepare(draft, "", std::nullopt, "", answering(c.reply)); }), c.want)
        << (c.reply ? c.reply : "null");
  // A reply that is not JSON at all fails with the reader's error, as any launch request would.
  EXPECT_THROW(ProfileStore::prepare(draft, "", std::nullopt, "", answering("{")), DecodeError);
}

TEST(PrepareIssued, OnlyTheCompleteWrapper) {
  Json profile = client();
  // With no trust file named, nothing is left to supply, so prepareIssued can refuse this document
  // only for lacking the wrapper.
  profile.erase("trust_file");
  auto bareDoc = doc(profile);
  // prepare takes the bare profile (system roots) ...
  EXPECT_EQ(ProfileStore::prepare(ProfileStore::inspect(bareDoc), "", std::nullopt, "").dialAddress(),
            "203.0.113.5:443");
  // ... an issued profile must be the wrapper.
  EXPECT_EQ(issueOf([&] { ProfileStore::prepareIssued(bareDoc); }), C::invalid);
  // The right wrapper is not enough: a host-name origin without a dial address leaves something
  // for a user to type, and an issued profile has no user to ask.
  EXPECT_EQ(issueOf([&] { ProfileStore::prepareIssued(doc(wrapper(bare("https://exit.example.net")))); }), C::invalid);
  EXPECT_EQ(issueOf([&] { ProfileStore::prepareIssued(Bytes{}); }), C::unreadable);
  Json v6 = client();
  // Nobody types DNS servers for an issued profile, so both families must get their default
  // resolver, IPv4 first.
  v6["addresses"] = {"10.8.0.2", "2001:db8:8::2"};
  auto p = ProfileStore::prepareIssued(doc(wrapper(v6)));
  EXPECT_EQ(p.dnsServers(), (std::vector<std::string>{"1.1.1.1", "2606:4700:4700::1111"}));
}

}  // namespace
}  // namespace nv::app
