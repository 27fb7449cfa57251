/*
 * Checks how launch requests are read and refused, together with the origin, object, PEM and ECH
 * helpers around them. Most request tests start from base(), a request that parses as it stands,
 * change a little of it and send the dumped text through parseLaunch, so a refusal can be put down
 * to that change. The helper tests call their functions directly with literals that sit on either
 * side of a rule.
 */
#include "core/internal/mobileprofile/launch.hpp"

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/errors.hpp"
#include "core/internal/config/settings.hpp"
#include "core/internal/mobileprofile/origin.hpp"
#include "core/net/pem_testdata.hpp"

namespace nv::mobileprofile {
namespace {
using nlohmann::ordered_json;

// Has the form the token check accepts, unlike the short words used in the refusal cases.
const char* kToken = "3f2b8c1e-4d5a-4b6c-8d7e-9f0a1b2c3d4e";

// Names no transport and no resolvers, so the defaults apply: h2 and a resolver chosen by address
// family. Both dial addresses are equal, and a test that moves one must move the other or the
// comparison refuses the request.
ordered_json base() {
  return {{"profile",
           {{"interface", "nv0"},
            {"mtu", 1280},
            {"origin", "https://exit.example.net"},
            {"token", kToken},
            {"dial_address", "203.0.113.5:443"},
            {"addresses", {"10.8.0.2"}}}},
          {"trust_pem", std::string(net::testdata::kCertA)},
          {"dial_address", "203.0.113.5:443"}};
}

// Goes through dump, so the text decoder is tested along with the checks. By default system roots
// are allowed and a token is required.
Result<Launch> parse(const ordered_json& j, bool systemRoots = true, bool tokenOptional = false) {
  return parseLaunch(j.dump(), systemRoots, tokenOptional);
}

TEST(ParseLaunch, ProducesOptions) {
  auto j = base();
  j["profile"]["addresses"] = {"10.8.0.2", "2001:db8::2"};
  // Spelled differently from the profile's copy on purpose: the two must compare equal as
  // addresses, and the options must carry the shorter form.
  j["dial_address"] = "[2001:0db8::5]:443";
  j["profile"]["dial_address"] = "[2001:db8::5]:443";
  auto r = parse(j);
  ASSERT_TRUE(r) << errorText(r.err);
  const auto& o = r.value.launch.options;
  EXPECT_EQ(r.value.mtu, 1280);
  EXPECT_EQ(o.Transport, core::TransportChoice::h2);
  EXPECT_EQ(o.DialAddress, "[2001:db8::5]:443") << "written back in canonical form";
  EXPECT_EQ(o.TrustPEM, net::testdata::kCertA);
  EXPECT_EQ(o.Token, kToken);
  ASSERT_EQ(o.Assigned.size(), 2u);
  ASSERT_EQ(r.value.launch.DNS.size(), 1u);
  EXPECT_EQ(r.value.launch.DNS[0], config::settings().resolver4) << "any IPv4 address: the IPv4 default";

  // With the IPv4 address gone, the default resolver changes to the IPv6 one.
  j["profile"]["addresses"] = {"2001:db8::2"};
  EXPECT_EQ(parse(j).value.launch.DNS, std::vector<IPAddr>{config::settings().resolver6});
}

TEST(ParseLaunch, ReadsLikeTheStandardDecoder) {
  std::string text = base().dump();
  auto upper = text;
  // The 9 is the length of the quoted name, seven letters and two quotes.
  upper.replace(upper.find("\"profile\""), 9, "\"Profile\"");
  EXPECT_TRUE(parseLaunch(upper, true, false)) << "member names match without regard to case";
  auto note = base();
  note["note"] = "x";
  EXPECT_EQ(parse(note).err, ErrProfile) << "unknown member";
  auto inner = base();
  inner["profile"]["note"] = "x";
  EXPECT_EQ(parse(inner).err, ErrProfile) << "unknown member of the profile";
  EXPECT_EQ(parseLaunch(text + text, true, false).err, ErrProfile) << "two objects";
  // Whitespace after the value is fine, while the second object just above is not.
  EXPECT_TRUE(parseLaunch(text + " \n", true, false));
  auto nulls = base();
  // Null leaves the list empty, so the default resolver steps in, and a null transport reads as
  // the empty word, which means h2.
  nulls["dns"] = nullptr;
  nulls["profile"]["transport"] = nullptr;
  EXPECT_TRUE(parse(nulls)) << "null leaves a field empty";
}

// Each row makes one change to a fresh base() and says whether the result still parses. Accepted
// rows sit beside refused ones to pin the limits, such as 15 and 16 bytes for the interface name.
TEST(ParseLaunch, Refusals) {
  using Change = std::function<void(ordered_json&)>;
  struct Case {
    const char* what;
    Change change;
    bool ok;
  };
  // p sets a member of the profile and top one of the request itself. The returned closures copy
  // the key and value, because the parameters are gone by the time the row runs.
  auto p = [](const char* k, ordered_json v) -> Change { return [=](ordered_json& j) { j["profile"][k] = v; }; };
  auto top = [](const char* k, ordered_json v) -> Change { return [=](ordered_json& j) { j[k] = v; }; };
  std::vector<std::string> many;
  for (int i = 0; i < 65; ++i) many.push_back("10.8.1." + std::to_string(i + 1));
  // Rows about the dial address itself set both copies, so they test the address rule and not the
  // mismatch rule. The row with port 444 changes one copy to test exactly that mismatch.
  const Case cases[] = {
      {"transport H2", p("transport", "H2"), false},
      {"transport h3-h2", p("transport", "h3-h2"), true},
      {"interface of 16 bytes", p("interface", "abcdefghijklmnop"), false},
      {"interface of 15 bytes", p("interface", "abcdefghijklmno"), true},
      {"empty interface", p("interface", ""), false},
      {"mtu 1279", p("mtu", 1279), false},
      {"mtu 65536", p("mtu", 65536), false},
      {"mtu 65535", p("mtu", 65535), true},
      {"h3 with mtu 1400", [](ordered_json& j) { j["profile"]["transport"] = "h3"; j["profile"]["mtu"] = 1400; }, false},
      {"h3 with 65 addresses", [&](ordered_json& j) { j["profile"]["transport"] = "h3"; j["profile"]["addresses"] = many; }, false},
      {"h2 with mtu 1400 and 65 addresses", [&](ordered_json& j) { j["profile"]["mtu"] = 1400; j["profile"]["addresses"] = many; }, true},
      {"bad token", p("token", "abc"), false},
      {"empty token", p("token", ""), false},
      {"origin port 0", p("origin", "https://exit.example.net:0"), false},
      {"origin port 65536", p("origin", "https://exit.example.net:65536"), false},
      {"origin port 8443", p("origin", "https://exit.example.net:8443/"), true},
      {"origin http", p("origin", "http://exit.example.net"), false},
      {"origin with path", p("origin", "https://exit.example.net/x"), false},
      {"origin with query", p("origin", "https://exit.example.net/?"), false},
      {"origin with user", p("origin", "https://u@exit.example.net"), false},
      {"dial loopback", [](ordered_json& j) { j["dial_address"] = j["profile"]["dial_address"] = "127.0.0.1:8443"; }, true},
      {"dial link-local", [](ordered_json& j) { j["dial_address"] = j["profile"]["dial_address"] = "[fe80::1]:443"; }, true},
      {"dial port 0", [](ordered_json& j) { j["dial_address"] = j["profile"]["dial_address"] = "10.0.0.1:0"; }, false},
      {"dial mapped", [](ordered_json& j) { j["dial_address"] = j["profile"]["dial_address"] = "[::ffff:203.0.113.5]:443"; }, false},
      {"dial multicast", [](ordered_json& j) { j["dial_address"] = j["profile"]["dial_address"] = "224.0.0.1:443"; }, false},
      {"profile dial on another port", p("dial_address", "203.0.113.5:444"), false},
      {"no profile dial, h2", [](ordered_json& j) { j["profile"].erase("dial_address"); }, true},
      {"no profile dial, h3", [](ordered_json& j) { j["profile"].erase("dial_address"); j["profile"]["transport"] = "h3"; }, false},
      {"no profile dial, ech", [](ordered_json& j) { j["profile"].erase("dial_address"); j["profile"]["require_ech"] = true; }, false},
      {"require ech without list", p("require_ech", true), false},
      {"require ech with list", [](ordered_json& j) { j["profile"]["require_ech"] = true; j["profile"]["ech_config_list"] = "AAT+DQAA"; }, false},
      {"ech list framed", p("ech_config_list", "AAb+DQACAQI="), true},
      {"ech list present but empty", p("ech_config_list", ""), false},
      {"ech list null", p("ech_config_list", nullptr), true},
      {"dynamic with IPv6", [](ordered_json& j) { j["profile"]["dynamic_address"] = true; j["profile"]["addresses"] = {"2001:db8::2"}; }, false},
      {"dynamic with two", [](ordered_json& j) { j["profile"]["dynamic_address"] = true; j["profile"]["addresses"] = {"10.8.0.2", "10.8.0.3"}; }, false},
      {"dynamic with one IPv4", p("dynamic_address", true), true},
      {"no addresses", p("addresses", ordered_json::array()), false},
      {"repeated address", p("addresses", {"10.8.0.2", "10.8.0.2"}), false},
      {"loopback address", p("addresses", {"127.0.0.2"}), false},
      {"mapped address", p("addresses", {"::ffff:10.8.0.2"}), false},
      {"empty address", p("addresses", {""}), false},
      {"alias address", p("addresses", {"198.18.0.5"}), false},
      {"four resolvers", top("dns", {"9.9.9.9", "9.9.9.10", "9.9.9.11", "9.9.9.12"}), true},
      {"five resolvers", top("dns", {"9.9.9.9", "9.9.9.10", "9.9.9.11", "9.9.9.12", "9.9.9.13"}), false},
      {"resolver 0.0.0.0", top("dns", {"0.0.0.0"}), false},
      {"resolver multicast", top("dns", {"ff02::1"}), false},
      {"resolver virtual", top("dns", {"192.0.2.53"}), false},
      {"resolver empty", top("dns", {""}), false},
      {"trust pem key only", top("trust_pem", std::string(net::testdata::kKeyA)), false},
      {"trust pem with text around", top("trust_pem", "x\n" + std::string(net::testdata::kCertA) + "y"), true},
      {"no pem, trust file named", [](ordered_json& j) { j["trust_pem"] = ""; j["profile"]["trust_file"] = "ca.pem"; }, false},
      {"mtu as float", p("mtu", 1280.0), false},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so no change leaks into the next.
    auto j = base();
    c.change(j);
    auto r = parse(j);
    // The message prints the whole request, since the rows share one assertion.
    EXPECT_EQ(bool(r), c.ok) << c.what << ": " << j.dump();
    if (!c.ok) {
      // Whatever rule was broken, the caller sees the same error.
      EXPECT_EQ(r.err, ErrProfile) << c.what;
    }
  }
}

// The transport word is parsed here, where it enters: the options carry the choice it names; a
// word that names none is refused, as a policy fault by the parser and as a profile fault here.
TEST(ParseLaunch, TransportWords) {
  using core::TransportChoice;
  // An empty want means the word must be refused. The match is exact, so H2 and h3h2 fail, while
  // the empty word selects h2.
  const struct {
    const char* word;
    std::optional<TransportChoice> want;
  } cases[] = {
      {"", TransportChoice::h2},       {"h2", TransportChoice::h2}, {"h3", TransportChoice::h3},
      {"h3-h2", TransportChoice::h3h2}, {"H2", std::nullopt},       {"h4", std::nullopt},
      {"h3h2", std::nullopt},
  };
  for (const auto& c : cases) {
    auto j = base();
    j["profile"]["transport"] = c.word;
    auto r = parse(j);
    // The parser is also called directly, because parseLaunch replaces its error and the wording
    // could not be seen through it.
    auto parsed = core::parseTransport(c.word);
    if (c.want) {
      ASSERT_TRUE(r) << c.word;
      EXPECT_EQ(r.value.launch.options.Transport, *c.want) << c.word;
      EXPECT_EQ(parsed.value, *c.want) << c.word;
    } else {
      EXPECT_EQ(r.err, ErrProfile) << c.word;
      EXPECT_TRUE(is(parsed.err, ErrPolicy)) << c.word;
      EXPECT_NE(errorText(parsed.err).find("transport must be h2, h3 or h3-h2"), std::string::npos)
          << errorText(parsed.err);
    }
  }
}

TEST(ParseLaunch, TrustAndTokenFlags) {
  auto j = base();
  j["trust_pem"] = "";
  auto sys = parse(j, true, false);
  ASSERT_TRUE(sys);
  EXPECT_EQ(sys.value.launch.options.TrustPEM, "") << "system roots";
  // Without system roots the empty PEM text has to supply a certificate, and it counts none.
  EXPECT_EQ(parse(j, false, false).err, ErrProfile) << "system roots withheld";
  j["profile"]["token"] = "";
  // The third argument is tokenOptional, which lets the empty token through.
  EXPECT_TRUE(parse(j, true, true));
  j["profile"]["token"] = "nope";
  EXPECT_FALSE(parse(j, true, true)) << "a non-empty token is still checked";
}

// parseOrigin splits the text and keeps what it finds, even a lone slash as the path.
// checkedOrigin is stricter, and parseLaunch relies on it, with originPort for the number.
TEST(Origin, Parts) {
  auto dotted = parseOrigin("https://203.0.113.5.");
  ASSERT_TRUE(dotted);
  EXPECT_EQ(dotted->host, "203.0.113.5.") << "a trailing dot makes it a name";
  // No IP value is set, even though the text without the dot would be an address.
  EXPECT_FALSE(dotted->ip);
  EXPECT_EQ(dotted->path, "");
  auto withPort = parseOrigin("https://203.0.113.5.:8443/");
  ASSERT_TRUE(withPort);
  EXPECT_EQ(withPort->port, "8443");
  EXPECT_EQ(withPort->path, "/");
  auto v6 = parseOrigin("HTTPS://[2001:db8::1]:443");
  ASSERT_TRUE(v6);
  // The scheme is compared in lower case although it was written in capitals.
  EXPECT_EQ(v6->scheme, "https");
  EXPECT_EQ(v6->ip, IPAddr::parse("2001:db8::1"));
  auto name = parseOrigin("https://exit.example.net.");
  ASSERT_TRUE(name);
  EXPECT_EQ(name->host, "exit.example.net.");
  EXPECT_FALSE(parseOrigin("exit.example.net"));
  // An empty host is refused here, and so is the path /a/ on the next line.
  EXPECT_FALSE(checkedOrigin("https://"));
  EXPECT_FALSE(checkedOrigin("https://x:443/a/"));
  EXPECT_FALSE(originPort(""));
  EXPECT_FALSE(originPort("0443x"));
  // The highest port that fits; the refusal table covers 65536 and 0.
  EXPECT_EQ(originPort("65535"), 65535);
}

TEST(CheckedObject, StrictReading) {
  std::vector<std::string_view> allowed = {"a", "b"};
  auto ok = checkedObject(R"( {"a":{"x":1} ,"b":"s"} )", allowed);
  ASSERT_TRUE(ok);
  // Values come back as raw text, so the nested object is returned as written and a string would
  // keep its quotes.
  EXPECT_EQ(ok.value.at("a"), R"({"x":1})");
  // Each text breaks a rule: empty input, not an object, wrong letter case, a repeat, a null, a
  // name not allowed, trailing text, bytes that are not UTF-8, or a second object. The letter case
  // matters here, unlike in the request decoder.
  for (std::string_view bad : {"", "[]", R"({"A":1})", R"({"a":1,"a":2})", R"({"a":null})", R"({"c":1})",
                               R"({"a":1} x)", "{\"a\":\"\xff\"}", R"({"a":1}{"b":2})"})
    EXPECT_EQ(checkedObject(bad, allowed).err, ErrProfile) << bad;
}

TEST(ValidPEM, CertificatesAndNothingElse) {
  std::string a(net::testdata::kCertA), b(net::testdata::kCertB), key(net::testdata::kKeyA);
  EXPECT_TRUE(validPEM(a));
  // Whitespace before, between and after the blocks is trimmed away.
  EXPECT_TRUE(validPEM("\n  " + a + "\n" + b + "  \n"));
  // The certificate passes on the first round; the second round then finds a different BEGIN line
  // and refuses.
  EXPECT_FALSE(validPEM(a + key)) << "a private key after the certificate";
  // Trimming leaves nothing, so no block is counted, and zero is not enough.
  EXPECT_FALSE(validPEM("  \n\t"));
  EXPECT_FALSE(validPEM("x" + a));
  EXPECT_FALSE(validPEM(a + "trailing"));
  std::string headers = a;
  // Placed right after the BEGIN line, where PEM keeps its header lines, with a blank line to end
  // them.
  headers.insert(headers.find('\n') + 1, "Proc-Type: 4,ENCRYPTED\n\n");
  EXPECT_FALSE(validPEM(headers)) << "header lines";
  std::string broken = a;
  // Index 40 lies beyond the 27-character BEGIN line, in the Base64 body. Swapping in A or B keeps
  // the text decodable, so the refusal comes from parsing the certificate.
  broken[40] = broken[40] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(validPEM(broken)) << "bytes that are no certificate";
}

TEST(FramedECHConfigs, Framing) {
  using B = std::vector<uint8_t>;
  EXPECT_TRUE(framedECHConfigs(B{0, 6, 0xfe, 0x0d, 0, 2, 1, 2}));
  // The total of 8 is right and the first entry may be empty, but a 0xfe0d entry may not.
  EXPECT_TRUE(framedECHConfigs(B{0, 8, 0xaa, 0xaa, 0, 0, 0xfe, 0x0d, 0, 0}) == false) << "a v0xfe0d entry of length 0";
  // The same empty first entry is accepted here because the one after it carries two bytes.
  EXPECT_TRUE(framedECHConfigs(B{0, 10, 0xaa, 0xaa, 0, 0, 0xfe, 0x0d, 0, 2, 1, 2}));
  // Five bytes are too few for the total and one entry header, which take six.
  EXPECT_FALSE(framedECHConfigs(B{0, 3, 0xfe, 0x0d, 0}));
  EXPECT_FALSE(framedECHConfigs(B{0, 7, 0xfe, 0x0d, 0, 2, 1, 2})) << "total length does not match";
  EXPECT_FALSE(framedECHConfigs(B{0, 4, 0xfe, 0x0d, 0, 0})) << "only entry empty";
  EXPECT_FALSE(framedECHConfigs(B{0, 4, 0xaa, 0xaa, 0, 0})) << "no non-empty entry";
  // The entry claims three bytes and two are left, though the total of 6 is correct.
  EXPECT_FALSE(framedECHConfigs(B{0, 6, 0xfe, 0x0d, 0, 3, 1, 2})) << "entry does not fit";
}

}  // namespace
}  // namespace nv::mobileprofile
