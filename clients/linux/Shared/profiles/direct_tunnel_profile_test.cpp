// Sealed start options: what the application seals opens only in a tunnel host of this key,
// with the same binding and scope, also in another process; every refusal in its order.
#include "clients/linux/Shared/profiles/direct_tunnel_profile.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "clients/linux/Shared/common/json_decode.hpp"
#include "clients/linux/Shared/profiles/automatic_binding.hpp"
#include "clients/linux/Shared/profiles/options_testing.hpp"
#include "clients/linux/Shared/profiles/start_options.hpp"
#include "clients/linux/Shared/profiles/tunnel_status.hpp"
#include "core/net/aead.hpp"
#include "core/net/crypto.hpp"
#include "tests/support/child_process.hpp"

namespace nv::app {
namespace {

using C = ProfileIssue::Case;
using D = DirectTunnelProfile;

Bytes random(size_t n) {
  Bytes b(n);
  net::randomBytes(b);
  return b;
}

// Catches ProfileIssue alone. A cipher or property-list error escapes and fails the test, so
// nullopt means that the call returned normally.
template <class F>
std::optional<C> issue(F&& f) {
  try {
    f();
  } catch (const ProfileIssue& e) {
    return e.kind();
  }
  return std::nullopt;
}

// The same for cipher errors: a ProfileIssue thrown by an earlier check escapes, so a result here
// proves that the call got as far as the cipher.
template <class F>
std::optional<net::CipherError::Case> cipher(F&& f) {
  try {
    f();
  } catch (const net::CipherError& e) {
    return e.kind();
  }
  return std::nullopt;
}

// Members are initialized in the order they are declared, so key must stay above config, and
// profile above binding, which reads its fingerprint. Each test gets a new fixture with a new key
// and owner token.
class Sealing : public ::testing::Test {
 protected:
  Bytes key = random(32);
  Bytes owner = random(32);
  SavedProfile profile = test::profile();
  platform::ProviderConfiguration config = D::settings(key);
  Bytes binding = AutomaticBinding{*UUID::parse(test::kServer),
                                   test::kName,
                                   {profile.keyFingerprint().begin(), profile.keyFingerprint().end()},
                                   2,
                                   false}
                      .json();
  std::string scope = "42/5f1b0c8e-2a3d-4e6f-8b9a-0c1d2e3f4a5b/" + std::string(test::kServer);

  // Start options as the application assembles them around the two sealed entries.
  platform::StartOptions options(const std::optional<Bytes>& b, const std::optional<std::string>& s) {
    // seal returns just the two sealed entries. The plain binding and scope are added here from
    // the same arguments, so the comparison in open succeeds unless a test changes one side.
    auto o = D::seal(profile, owner, key, b, s);
    o.emplace(TunnelStatus::accountStart, true);
    if (b) o.emplace(TunnelStatus::automatic, *b);
    if (s) o.emplace(TunnelStatus::paidScope, *s);
    return o;
  }
  // A box of arbitrary plaintext under this key and label.
  platform::StartOptions withPayload(const plist::Dictionary& payload) {
    // Goes round seal, so that a payload can lack a key, hold a wrong kind or carry an owner of
    // the wrong length. The box still authenticates, which puts the failure in the steps of open
    // that follow decryption.
    return {{D::openKey, key}, {D::sealedProfile, net::sealAES256GCM(key, plist::encode(payload), D::context())}};
  }
};

TEST_F(Sealing, TwoSealsDifferAndBothOpen) {
  auto a = options(binding, scope), b = options(binding, scope);
  const Bytes& boxA = std::get<Bytes>(a.at(D::sealedProfile));
  EXPECT_NE(boxA, std::get<Bytes>(b.at(D::sealedProfile))) << "a fresh nonce each time";
  EXPECT_EQ(std::get<Bytes>(a.at(D::openKey)), key);
  // With no binding and no scope there are still two entries: the key and the box.
  EXPECT_EQ(D::seal(profile, owner, key, std::nullopt, std::nullopt).size(), 2u);
  for (const auto& o : {a, b}) {
    auto opened = D::open(config, o);
    EXPECT_EQ(opened.profile.envelope(), profile.envelope());
    EXPECT_EQ(opened.profile.keyFingerprint(), profile.keyFingerprint());
    EXPECT_EQ(opened.journalOwner, owner);
  }
}

TEST_F(Sealing, SealRefusesBadLengthsBeforeEncoding) {
  // A scope the property-list writer cannot carry shows the length checks come first.
  std::string unwritable("a\0b", 3);
  EXPECT_EQ(issue([&] { D::seal(profile, owner, random(31), std::nullopt, unwritable); }), C::storage);
  EXPECT_EQ(issue([&] { D::seal(profile, random(33), key, std::nullopt, unwritable); }), C::storage);
  // The counterpart of the two checks above: with correct lengths the same scope does reach the
  // encoder, and its error comes through unchanged.
  EXPECT_THROW(D::seal(profile, owner, key, std::nullopt, unwritable), plist::PropertyListError);
}

TEST_F(Sealing, OpenChecksInOrder) {
  auto good = options(binding, scope);
  // Both helpers change a copy, so good stays valid for the rows that follow.
  auto with = [&](const char* k, platform::ProviderValue v) {
    auto o = good;
    o[k] = std::move(v);
    return o;
  };
  auto without = [&](const char* k) {
    auto o = good;
    o.erase(k);
    return o;
  };
  // A row may hold two reasons for refusal to show which check runs first. The oversized box comes
  // without a configuration, and accountRequired rather than invalid proves that size is checked
  // before ownership. In the 16-byte row the configuration holds the digest of that very key, so
  // only the length rule can refuse it.
  struct Row {
    const char* what;
    std::optional<platform::ProviderConfiguration> config;
    std::optional<platform::StartOptions> options;
    std::optional<C> issue;
  } rows[] = {
      {"no options", config, std::nullopt, C::accountRequired},
      {"empty options", config, platform::StartOptions{}, C::accountRequired},
      {"no open key", config, without(D::openKey), C::accountRequired},
      {"open key as text", config, with(D::openKey, std::string(key.begin(), key.end())), C::accountRequired},
      {"no box", config, without(D::sealedProfile), C::accountRequired},
      {"box as text", config, with(D::sealedProfile, std::string("box")), C::accountRequired},
      {"box over the limit, no configuration", std::nullopt, with(D::sealedProfile, Bytes(D::boxLimit + 1)),
       C::accountRequired},
      {"no configuration", std::nullopt, good, C::invalid},
      {"configuration of another device key", D::settings(random(32)), good, C::invalid},
      {"key id as text", platform::ProviderConfiguration{{D::keyID, std::string(32, 'k')}}, good, C::invalid},
      {"open key of 16 bytes", D::settings(Bytes(key.begin(), key.begin() + 16)),
       with(D::openKey, Bytes(key.begin(), key.begin() + 16)), C::invalid},
      {"accepted", config, good, std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(issue([&] { D::open(r.config, r.options); }), r.issue) << r.what;

  // At the limit the box passes the size check and reaches the cipher.
  EXPECT_EQ(cipher([&] { D::open(config, with(D::sealedProfile, Bytes(D::boxLimit))); }),
            net::CipherError::Case::authenticationFailure);
  // The usual 12-byte GCM nonce and 16-byte tag make 28 bytes the least a box can have, so 27
  // fails on its size before any authentication.
  EXPECT_EQ(cipher([&] { D::open(config, with(D::sealedProfile, Bytes(27))); }),
            net::CipherError::Case::incorrectParameterSize);
}

TEST_F(Sealing, ATamperedBoxFailsInTheCipher) {
  auto o = options(binding, scope);
  Bytes& box = std::get<Bytes>(o.at(D::sealedProfile));
  // One flipped bit at the start, at offset 12, in the middle and at the end. GCM authentication
  // covers the whole box, so the place does not change the error. Each round starts from a fresh
  // copy, so flips never add up.
  for (size_t at : {size_t(0), size_t(12), box.size() / 2, box.size() - 1}) {
    auto t = o;
    std::get<Bytes>(t.at(D::sealedProfile))[at] ^= 0x01;
    EXPECT_EQ(cipher([&] { D::open(config, t); }), net::CipherError::Case::authenticationFailure) << at;
  }
  // The same key and payload under another label do not open either.
  plist::Dictionary payload{{"envelope", profile.envelope()}, {"journalOwner", owner}};
  // As long as the real label, so that only its content differs.
  std::string other(37, 'x');
  o[D::sealedProfile] =
      net::sealAES256GCM(key, plist::encode(payload), {reinterpret_cast<const uint8_t*>(other.data()), 37});
  EXPECT_EQ(cipher([&] { D::open(config, o); }), net::CipherError::Case::authenticationFailure);
  EXPECT_EQ(D::context().size(), 37u);
}

TEST_F(Sealing, BindingAndScopeMustEqualThePlainOptions) {
  Bytes other = binding;
  // The length stays the same, so only a comparison of the contents can tell the two bindings
  // apart.
  other.back() = ' ';
  // The sealed columns have the exact types seal takes, while the plain ones are ProviderValue, so
  // a row can also place a value of the wrong kind in the options.
  struct Row {
    const char* what;
    std::optional<Bytes> sealedBinding;
    std::optional<platform::ProviderValue> plainBinding;
    std::optional<std::string> sealedScope;
    std::optional<platform::ProviderValue> plainScope;
    bool opens;
  } rows[] = {
      {"both none", std::nullopt, std::nullopt, std::nullopt, std::nullopt, true},
      {"both equal", binding, binding, scope, scope, true},
      {"plain binding only", std::nullopt, binding, std::nullopt, std::nullopt, false},
      {"sealed binding only", binding, std::nullopt, std::nullopt, std::nullopt, false},
      {"bindings differ", binding, other, std::nullopt, std::nullopt, false},
      {"plain binding as text counts as none", binding, std::string(binding.begin(), binding.end()), std::nullopt,
       std::nullopt, false},
      {"plain scope only", std::nullopt, std::nullopt, std::nullopt, scope, false},
      {"sealed scope only", std::nullopt, std::nullopt, scope, std::nullopt, false},
      {"scopes differ", std::nullopt, std::nullopt, scope, scope + "0", false},
      {"plain scope as data counts as none", std::nullopt, std::nullopt, scope, Bytes(scope.begin(), scope.end()),
       false},
  };
  for (const auto& r : rows) {
    // The fixture's options() would put equal values on both sides; calling seal directly lets
    // each row choose them separately.
    auto o = D::seal(profile, owner, key, r.sealedBinding, r.sealedScope);
    if (r.plainBinding) o.emplace(TunnelStatus::automatic, *r.plainBinding);
    if (r.plainScope) o.emplace(TunnelStatus::paidScope, *r.plainScope);
    EXPECT_EQ(issue([&] { D::open(config, o); }), r.opens ? std::nullopt : std::optional(C::invalid)) << r.what;
  }
}

TEST_F(Sealing, PayloadErrorsPassOnAsTheyAre) {
  using P = plist::PropertyListError::Case;
  // Returns nullopt when open succeeds and lets other exception types escape, so a refusal from
  // another stage cannot pass for a property-list error.
  auto listError = [&](const platform::StartOptions& o) -> std::optional<P> {
    try {
      D::open(config, o);
    } catch (const plist::PropertyListError& e) {
      return e.kind();
    }
    return std::nullopt;
  };
  EXPECT_EQ(listError(withPayload({{"envelope", profile.envelope()}})), P::keyNotFound);
  EXPECT_EQ(listError(withPayload({{"journalOwner", owner}})), P::keyNotFound);
  EXPECT_EQ(listError(withPayload({{"envelope", std::string(profile.envelope().begin(), profile.envelope().end())},
                                   {"journalOwner", owner}})),
            P::typeMismatch)
      << "the envelope is data, not text";
  // Inside the box a scope of the wrong kind is an error, whereas a plain option of the wrong kind
  // merely counts as absent.
  EXPECT_EQ(listError(withPayload({{"envelope", profile.envelope()}, {"journalOwner", owner}, {"scope", Bytes{1}}})),
            P::typeMismatch);
  // The two bytes decrypt correctly but are no property list, so the failure comes from the
  // decoder and not from the cipher.
  platform::StartOptions notList{{D::openKey, key},
                                 {D::sealedProfile, net::sealAES256GCM(key, Bytes{'{', '}'}, D::context())}};
  EXPECT_EQ(listError(notList), P::malformed);

  // The owner is data, as required, but has 16 bytes; the length check in open refuses it, not the
  // property-list reader.
  EXPECT_EQ(issue([&] {
              D::open(config, withPayload({{"envelope", profile.envelope()}, {"journalOwner", random(16)}}));
            }),
            C::invalid);
  // "[]" is valid JSON of the wrong shape and gives invalid; "no" below is not JSON at all and
  // gives the reader's DecodeError.
  EXPECT_EQ(issue([&] {
              D::open(config, withPayload({{"envelope", Bytes{'[', ']'}}, {"journalOwner", owner}}));
            }),
            C::invalid);
  EXPECT_THROW(D::open(config, withPayload({{"envelope", Bytes{'n', 'o'}}, {"journalOwner", owner}})), DecodeError)
      << "the JSON reader's own error";
}

TEST(DeviceKeyMark, SettingsAndBelongsToUser) {
  // settings does not check the key's length, so even an empty key yields one entry with a digest.
  // The length rule is kept by belongsToUser.
  auto empty = D::settings({});
  ASSERT_EQ(empty.size(), 1u);
  auto digest = net::sha256({});
  EXPECT_EQ(std::get<Bytes>(empty.at(D::keyID)), Bytes(digest.begin(), digest.end()));
  // SHA-256 of empty input is a published value starting with e3, which ties the result to the
  // standard and not just to a second call of the same function.
  EXPECT_EQ(std::get<Bytes>(empty.at(D::keyID))[0], 0xe3);

  Bytes key = random(32), shortKey = random(16);
  EXPECT_TRUE(D::belongsToUser(D::settings(key), key));
  EXPECT_FALSE(D::belongsToUser(std::nullopt, key));
  EXPECT_FALSE(D::belongsToUser(platform::ProviderConfiguration{{"other", Bytes{1}}}, key));
  // The stored digest does match this key; the result is false only because the key has 16 bytes.
  EXPECT_FALSE(D::belongsToUser(D::settings(shortKey), shortKey));
  EXPECT_FALSE(D::belongsToUser(D::settings(random(32)), key));
}

// The helper program, fed one property list on stdin; its stdout and exit status.
std::pair<int, Bytes> helper(const std::string& mode, const Bytes& input) {
  nv::testing::Child child({NV_SEALED_OPTIONS_HELPER, mode}, nv::testing::Child::Piped{});
  if (!child.started()) throw std::runtime_error("spawn");
  child.sendBytes(std::string_view(reinterpret_cast<const char*>(input.data()), input.size()));
  // The helper reads to the end of its input before it writes anything, so the input must be
  // closed before rest() waits for output; otherwise both processes would wait for each other.
  child.closeInput();
  std::string got = child.rest().value_or("");
  return {child.wait(), Bytes(got.begin(), got.end())};
}

TEST_F(Sealing, AnotherProcessOpensWhatThisOneSealed) {
  // Configuration and options are each encoded to a property list and then nested as data, the
  // form the helper's open mode decodes again.
  auto request = [&](const platform::ProviderConfiguration& c) {
    return plist::encode(
        plist::Dictionary{{"configuration", encodeOptions(c)}, {"options", encodeOptions(options(binding, scope))}});
  };
  auto [status, out] = helper("open", request(config));
  ASSERT_EQ(status, 0);
  auto opened = plist::decodeDictionary(out);
  EXPECT_EQ(plist::requireData(opened, "envelope"), profile.envelope());
  EXPECT_EQ(plist::requireData(opened, "journalOwner"), owner);
  // The options carry the fixture's key while the configuration holds the digest of another, so
  // open throws in the child, which turns the exception into exit status 1.
  EXPECT_EQ(helper("open", request(D::settings(random(32)))).first, 1) << "another device key";
}

TEST_F(Sealing, ThisProcessOpensWhatAnotherSealed) {
  // The helper validates the request itself, seals it, and adds the account-start flag and the
  // plain binding and scope, so everything open compares here was assembled in the other process.
  auto [status, out] = helper("seal", plist::encode(plist::Dictionary{
                                          {"request", profile.envelope()},
                                          {"owner", owner},
                                          {"key", key},
                                          {"binding", binding},
                                          {"scope", scope},
                                      }));
  ASSERT_EQ(status, 0);
  auto o = decodeOptions(out);
  // Comparing whole ProviderValues checks the kind as well: an integer 1 would not equal true.
  EXPECT_EQ(o.at(TunnelStatus::accountStart), platform::ProviderValue(true));
  auto opened = D::open(config, o);
  EXPECT_EQ(opened.profile.envelope(), profile.envelope());
  EXPECT_EQ(opened.journalOwner, owner);
}

TEST(StartOptions, PropertyListKeepsKinds) {
  // Pairs that a loose encoding could merge: true beside the integer 1, and text beginning with 42
  // beside the data bytes '4' and '2'. The empty data must come back as data and not vanish.
  platform::StartOptions o{{"flag", true},
                           {"number", int64_t(1)},
                           {"negative", int64_t(-429)},
                           {"text", std::string("42/a/b")},
                           {"data", Bytes{'4', '2'}},
                           {"empty", Bytes{}}};
  EXPECT_EQ(decodeOptions(encodeOptions(o)), o);
  using P = plist::PropertyListError::Case;
  auto failure = [](const plist::Value& v) -> std::optional<P> {
    try {
      decodeOptions(plist::encode(v));
    } catch (const plist::PropertyListError& e) {
      return e.kind();
    }
    return std::nullopt;
  };
  // A property list can hold reals and arrays, but start options cannot, so as entries they are
  // unsupported. An array in place of the outer dictionary is a type mismatch instead.
  EXPECT_EQ(failure(plist::Dictionary{{"real", 1.5}}), P::unsupported);
  EXPECT_EQ(failure(plist::Dictionary{{"list", plist::Array{}}}), P::unsupported);
  EXPECT_EQ(failure(plist::Array{}), P::typeMismatch);
}

}  // namespace
}  // namespace nv::app
