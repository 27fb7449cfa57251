// The profile store over the real file store in a fresh directory per test, and over the
// scripted fake for the outcomes a file system does not give on demand.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <barrier>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "clients/linux/Platform/secrets/secrets_testing.hpp"
#include "clients/linux/Shared/profiles/profiles_testing.hpp"
#include "core/base/base64.hpp"
#include "core/net/crypto.hpp"
#include "tests/support/child_process.hpp"

namespace nv::app {
namespace {

using namespace testing;
using platform::testing::TempDir;
using P = platform::SecretPrimitive;
using S = platform::SecretStatus;
using Json = nlohmann::json;
using C = ProfileIssue::Case;
namespace fs = std::filesystem;

// A group name the store accepts: it is not empty and holds no '$', unlike the names that the
// StoreGroup test expects to be refused.
constexpr const char* kGroup = "group.test";

// Gives the case of the ProfileIssue that f throws, or nullopt when f returns normally. An
// exception of another type, such as DecodeError, passes through and fails the test, so it can't
// be mistaken for an expected issue.
template <class F>
std::optional<C> issueOf(F&& f) {
  try {
    f();
  } catch (const ProfileIssue& e) {
    return e.kind();
  }
  return std::nullopt;
}

// Only the token varies between these profiles. The key fingerprint is the digest of the token
// alone, so comparing fingerprints tells which profile came back.
SavedProfile profile(std::string token = std::string(kToken)) {
  Json j = launch();
  j["profile"]["token"] = token;
  return SavedProfile(doc(j));
}

// The store and the helpers below share one FileSecretStore, so raw and plant see the same items
// as the store while bypassing its checks. The members must stay in this order, because each
// initializer uses the one before it: root needs tmp, files needs root and store needs files.
class Store : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string root = (tmp.path / "secrets").string();
  std::shared_ptr<platform::FileSecretStore> files = std::make_shared<platform::FileSecretStore>(root);
  ProfileStore store{files, kGroup};

  // A missing item and a failed read both give nullopt here. A test that has to tell them apart
  // must go through the store.
  std::optional<Bytes> raw(const std::string& service, const std::string& account) {
    auto r = files->read({kGroup, service, account});
    return r.status == S::success ? r.data : std::nullopt;
  }
  // This adds and never replaces, so an account that already has an item fails the assertion.
  // ASSERT_EQ leaves only this helper; the calling test carries on.
  void plant(const std::string& service, const std::string& account, const Bytes& data) {
    ASSERT_EQ(files->add({kGroup, service, account}, data), S::success);
  }
};

// The last four calls have no expectation of their own: the test fails if one throws, so removing
// what is absent must count as success.
TEST_F(Store, EmptyStoreHasNothingAndRemovesNothing) {
  EXPECT_FALSE(store.load());
  EXPECT_FALSE(store.accountSession());
  EXPECT_FALSE(store.paidProfile("1/a/b"));
  store.remove();
  store.discardPaid("1/a/b");
  store.clearPaid();
  store.clearAccount();
}

TEST_F(Store, ProfilesSessionAndScopesRoundTrip) {
  store.write(profile("first"));
  store.write(profile("second"));
  EXPECT_EQ(store.load()->keyFingerprint(), profile("second").keyFingerprint()) << "write replaces";
  // installIfMissing keeps what is there and returns it.
  auto kept = store.installIfMissing(profile("third"));
  EXPECT_EQ(kept.keyFingerprint(), profile("second").keyFingerprint());
  EXPECT_EQ(store.load()->keyFingerprint(), profile("second").keyFingerprint());
  store.remove();
  EXPECT_EQ(store.installIfMissing(profile("third")).keyFingerprint(), profile("third").keyFingerprint());
  EXPECT_EQ(store.load()->keyFingerprint(), profile("third").keyFingerprint());

  store.saveSession(bytes(R"({"token":"t"})"));
  store.saveSession(bytes(R"({"token":"u"})"));
  EXPECT_EQ(store.accountSession(), bytes(R"({"token":"u"})"));

  // The scope also serves as the token, so each paid profile has its own fingerprint and reading
  // "1/a/c" back shows that scopes do not mix.
  for (auto scope : {"1/a/b", "1/a/c", "2/x/y"}) store.savePaid(profile(scope), scope);
  EXPECT_EQ(store.paidProfile("1/a/c")->keyFingerprint(), profile("1/a/c").keyFingerprint());
  store.discardPaid("1/a/c");
  EXPECT_FALSE(store.paidProfile("1/a/c"));
  // Made before clearPaid on purpose. Had clearPaid removed it, the later call would make a new
  // random secret and the comparison would fail.
  auto secret = store.deviceSecret("direct-journal-v1");

  store.clearPaid();
  EXPECT_FALSE(store.paidProfile("1/a/b"));
  EXPECT_FALSE(store.paidProfile("2/x/y"));
  EXPECT_TRUE(store.load()) << "the profile service keeps its items";
  EXPECT_TRUE(store.accountSession());
  EXPECT_EQ(store.deviceSecret("direct-journal-v1"), secret);

  // clearAccount removes every paid profile even with no session stored.
  store.savePaid(profile(), "1/a/b");
  // This call still finds the session saved above and deletes it. The second clearAccount
  // therefore runs with no session and must go on to the paid profiles all the same.
  store.clearAccount();
  EXPECT_FALSE(store.accountSession());
  store.savePaid(profile(), "1/a/b");
  store.clearAccount();
  EXPECT_FALSE(store.paidProfile("1/a/b"));
  EXPECT_TRUE(store.load());
}

TEST_F(Store, DeviceSecrets) {
  auto a = store.deviceSecret("direct-profile-wrap.v1");
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(store.deviceSecret("direct-profile-wrap.v1"), a);
  // A new store over its own FileSecretStore can know the secret only from the directory, so this
  // shows that it was saved and not just remembered in memory.
  EXPECT_EQ(ProfileStore(std::make_shared<platform::FileSecretStore>(root), kGroup).deviceSecret("direct-profile-wrap.v1"), a);
  EXPECT_NE(store.deviceSecret("direct-journal-v1"), a);

  // A secret of the wrong length is refused every time and never replaced.
  Bytes short16(16, 7);
  // Sixteen bytes instead of 32. The call is made twice because a first refusal that quietly
  // replaced the item would let the second one succeed.
  plant(store.profileService(), "short", short16);
  EXPECT_EQ(issueOf([&] { store.deviceSecret("short"); }), C::storage);
  EXPECT_EQ(issueOf([&] { store.deviceSecret("short"); }), C::storage);
  EXPECT_EQ(raw(store.profileService(), "short"), short16);
}

TEST_F(Store, EnrollmentIdentity) {
  std::string url = "https://enroll.example.net/v1/device";
  auto token = store.enrollmentIdentity(url);
  // 32 bytes are 256 bits, which take 43 base64 characters of 6 bits each when the padding is left
  // off.
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  std::string account = "enrollment.v1." + base64::encode(net::sha256(bytes(url)));
  // The prefix has 14 characters, and the 32 digest bytes take 44 in padded base64, the last of
  // them '='. The account uses the standard alphabet, while the token uses the URL-safe one.
  EXPECT_EQ(account.size(), 14u + 44u);
  EXPECT_EQ(account.back(), '=');
  auto stored = raw(store.profileService(), account);
  ASSERT_TRUE(stored);
  EXPECT_EQ(base64::encodeURL(*stored), token);
  EXPECT_EQ(store.enrollmentIdentity(url), token);
  // The account comes from the digest of the exact URL text, so a single trailing slash already
  // gives a different identity.
  EXPECT_NE(store.enrollmentIdentity(url + "/"), token);
}

// The two planted texts fail at different steps. "{not json" does not parse, so the reader's
// DecodeError comes through; "[]" parses but is not an object, so it is ProfileIssue::invalid.
TEST_F(Store, StoredBytesThatNoLongerValidateRaiseAndStay) {
  plant(store.profileService(), "current", bytes("{not json"));
  EXPECT_THROW(store.load(), DecodeError);
  plant(store.subscriptionService(), "1/a/b", bytes("[]"));
  EXPECT_EQ(issueOf([&] { store.paidProfile("1/a/b"); }), C::invalid);
  // A broken item still counts as present: installIfMissing throws instead of storing the new
  // profile over it.
  EXPECT_THROW(store.installIfMissing(profile()), DecodeError);
  EXPECT_EQ(raw(store.profileService(), "current"), bytes("{not json"));
  EXPECT_EQ(raw(store.subscriptionService(), "1/a/b"), bytes("[]"));
}

// An item of zero bytes is neither missing nor invalid. Validating empty bytes would throw
// DecodeError, so the storage case shows that the store turns them away before validation.
TEST_F(Store, AnItemWithoutDataIsAStorageFailure) {
  plant(store.profileService(), "current", Bytes{});
  plant(store.profileService(), "account-session.v1", Bytes{});
  plant(store.profileService(), "direct-journal-v1", Bytes{});
  EXPECT_EQ(issueOf([&] { store.load(); }), C::storage);
  EXPECT_EQ(issueOf([&] { store.accountSession(); }), C::storage);
  EXPECT_EQ(issueOf([&] { store.deviceSecret("direct-journal-v1"); }), C::storage);
  EXPECT_EQ(issueOf([&] { store.installIfMissing(profile()); }), C::storage);
}

TEST_F(Store, RefusedRootIsAStorageFailure) {
  fs::create_directories(root);
  // This replaces the whole mode with 0720, so write access for the group is what makes the file
  // store refuse the directory.
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_write);
  EXPECT_EQ(issueOf([&] { store.load(); }), C::storage);
  EXPECT_EQ(issueOf([&] { store.deviceSecret("direct-journal-v1"); }), C::storage);
  EXPECT_EQ(issueOf([&] { store.clearPaid(); }), C::storage);
  // Nothing was written before the refusal, not even by deviceSecret, which would otherwise have
  // made a new item.
  EXPECT_TRUE(fs::is_empty(root));
}

// Every operation of the store, for the checks that apply to all of them.
std::vector<std::pair<const char*, std::function<void(const ProfileStore&)>>> everyOperation() {
  // The arguments are valid ones, so an issue thrown here comes from the store's state and not
  // from the input. Results are dropped, since the callers look only at what is thrown. A new
  // store method is covered by the StoreGroup tests only once it is added to this list.
  return {
      {"load", [](const ProfileStore& s) { s.load(); }},
      {"write", [](const ProfileStore& s) { s.write(profile()); }},
      {"remove", [](const ProfileStore& s) { s.remove(); }},
      {"installIfMissing", [](const ProfileStore& s) { s.installIfMissing(profile()); }},
      {"accountSession", [](const ProfileStore& s) { s.accountSession(); }},
      {"saveSession", [](const ProfileStore& s) { s.saveSession(bytes("{}")); }},
      {"clearAccount", [](const ProfileStore& s) { s.clearAccount(); }},
      {"paidProfile", [](const ProfileStore& s) { s.paidProfile("1/a/b"); }},
      {"savePaid", [](const ProfileStore& s) { s.savePaid(profile(), "1/a/b"); }},
      {"discardPaid", [](const ProfileStore& s) { s.discardPaid("1/a/b"); }},
      {"clearPaid", [](const ProfileStore& s) { s.clearPaid(); }},
      {"deviceSecret", [](const ProfileStore& s) { s.deviceSecret("direct-journal-v1"); }},
      {"enrollmentIdentity", [](const ProfileStore& s) { s.enrollmentIdentity("https://e.example/x"); }},
  };
}

TEST(StoreGroup, MissingEmptyOrUnexpandedGroupTouchesNothing) {
  // The last name has a lone '$' at its end, so it is the character itself that is refused and not
  // just the "$(" form.
  for (std::string group : {"", "$(AppIdentifierPrefix)group.app", "group$"}) {
    auto fake = std::make_shared<platform::MemorySecretStore>();
    ProfileStore store(fake, group);
    for (auto& [name, op] : everyOperation()) EXPECT_EQ(issueOf([&] { op(store); }), C::storage) << group << " " << name;
    // The group is checked before the secret store is asked, so no call at all may reach the fake.
    EXPECT_TRUE(fake->calls().empty()) << group;
  }
}

TEST(StoreGroup, EveryStoreFailureIsStorage) {
  auto fake = std::make_shared<platform::MemorySecretStore>();
  // Removing and clearing accept an absent item, yet with this flag they too must report the
  // failure instead of taking it for absence.
  fake->failing = true;
  ProfileStore store(fake, kGroup);
  for (auto& [name, op] : everyOperation()) EXPECT_EQ(issueOf([&] { op(store); }), C::storage) << name;
}

// Each case prepares the fake in script, then runs one store operation in check. A scripted status
// replaces the outcome of a call to that primitive, and a before hook acts just ahead of the call,
// as another process would.
TEST(StoreOutcomes, ScriptedByTheFake) {
  // The service names are read from stores without a secret store behind them, so the constructor
  // and these two getters must not touch the pointer.
  auto service = ProfileStore(nullptr, kGroup).profileService();
  auto subscriptions = ProfileStore(nullptr, kGroup).subscriptionService();
  Bytes secret(32, 5);
  struct Case {
    const char* name;
    std::function<void(platform::MemorySecretStore&)> script;
    std::function<void(const ProfileStore&, platform::MemorySecretStore&)> check;
  } cases[] = {
      {"write: another writer adds between update and add",
       [&](auto& f) {
         // The update finds nothing, the hook then stores "theirs", so the add meets a duplicate
         // and a second update puts "mine" over it. That gives the three calls expected below.
         f.script(P::update, S::notFound);
         f.before(P::add, [&](auto& g) { g.put(kGroup, service, "account-session.v1", bytes("theirs")); });
       },
       [&](auto& s, auto& f) {
         s.saveSession(bytes("mine"));
         EXPECT_EQ(f.peek(kGroup, service, "account-session.v1"), bytes("mine"));
         EXPECT_EQ(f.calls(), (std::vector<P>{P::update, P::add, P::update}));
       }},
      {"write: the second update fails",
       [&](auto& f) {
         // Both updates say the item is missing although the add found it in between. The write
         // gives up with a storage issue instead of trying again without end.
         f.script(P::update, S::notFound);
         f.script(P::add, S::duplicate);
         f.script(P::update, S::notFound);
       },
       [&](auto& s, auto&) { EXPECT_EQ(issueOf([&] { s.saveSession(bytes("x")); }), C::storage); }},
      {"write: the add fails", [&](auto& f) { f.script(P::update, S::notFound), f.script(P::add, S::failure); },
       [&](auto& s, auto&) { EXPECT_EQ(issueOf([&] { s.savePaid(profile(), "1/a/b"); }), C::storage); }},
      {"read: a status other than found or not found",
       [&](auto& f) { f.script(P::read, S::duplicate); },
       [&](auto& s, auto&) { EXPECT_EQ(issueOf([&] { s.accountSession(); }), C::storage); }},
      {"read: found without data", [&](auto& f) { f.script(P::read, S::success); },
       [&](auto& s, auto&) { EXPECT_EQ(issueOf([&] { s.paidProfile("1/a/b"); }), C::storage); }},
      {"device secret: made elsewhere at the same moment",
       [&](auto& f) { f.before(P::add, [&](auto& g) { g.put(kGroup, service, "k", secret); }); },
       [&](auto& s, auto&) { EXPECT_EQ(s.deviceSecret("k"), secret); }},
      {"device secret: duplicate, then nothing to read",
       [&](auto& f) { f.script(P::add, S::duplicate); },
       [&](auto& s, auto&) { EXPECT_EQ(issueOf([&] { s.deviceSecret("k"); }), C::storage); }},
      {"device secret: duplicate of the wrong length",
       [&](auto& f) { f.before(P::add, [&](auto& g) { g.put(kGroup, service, "k", Bytes(31, 1)); }); },
       [&](auto& s, auto&) { EXPECT_EQ(issueOf([&] { s.deviceSecret("k"); }), C::storage); }},
      {"device secret: the add fails", [&](auto& f) { f.script(P::add, S::failure); },
       [&](auto& s, auto& f) {
         EXPECT_EQ(issueOf([&] { s.deviceSecret("k"); }), C::storage);
         // A secret that could not be saved is not returned, and no part of it stays behind.
         EXPECT_FALSE(f.peek(kGroup, service, "k"));
       }},
      {"install: duplicate, then nothing to read", [&](auto& f) { f.script(P::add, S::duplicate); },
       [&](auto& s, auto&) { EXPECT_EQ(issueOf([&] { s.installIfMissing(profile()); }), C::storage); }},
      {"install: the add fails", [&](auto& f) { f.script(P::add, S::failure); },
       [&](auto& s, auto&) { EXPECT_EQ(issueOf([&] { s.installIfMissing(profile()); }), C::storage); }},
      {"clear account: the session cannot be deleted",
       [&](auto& f) {
         f.put(kGroup, subscriptions, "1/a/b", profile().envelope());
         // The session is deleted first, so its failure ends clearAccount before the paid profiles
         // are touched. The expected call list of one remove pins that order.
         f.script(P::remove, S::failure);
       },
       [&](auto& s, auto& f) {
         EXPECT_EQ(issueOf([&] { s.clearAccount(); }), C::storage);
         EXPECT_TRUE(f.peek(kGroup, subscriptions, "1/a/b")) << "the paid profiles stay";
         EXPECT_EQ(f.calls(), std::vector<P>{P::remove});
       }},
      {"delete: a failure", [&](auto& f) { f.script(P::remove, S::failure); },
       [&](auto& s, auto&) { EXPECT_EQ(issueOf([&] { s.discardPaid("1/a/b"); }), C::storage); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake per case keeps unused scripted statuses and recorded calls from leaking into
    // the next one.
    auto fake = std::make_shared<platform::MemorySecretStore>();
    c.script(*fake);
    c.check(ProfileStore(fake, kGroup), *fake);
  }
}

TEST_F(Store, TwoStoresInOneProcessMakeOneSecret) {
  constexpr int rounds = 300;
  std::vector<Bytes> got[2];
  std::barrier sync(2);
  auto run = [&](int side) {
    // Each thread has its own file store, so the two can agree only through the directory and not
    // through shared memory.
    ProfileStore mine(std::make_shared<platform::FileSecretStore>(root), kGroup);
    for (int i = 0; i < rounds; ++i) {
      // Both threads are released together for every round, and each round uses a new account, so
      // creation is raced 300 times rather than once.
      sync.arrive_and_wait();
      try {
        got[side].push_back(mine.deviceSecret("race-" + std::to_string(i)));
      } catch (const ProfileIssue&) {
        // An exception must not leave the thread, as that would end the process. The empty entry
        // keeps both lists in step and fails the length check below.
        got[side].push_back({});
      }
    }
  };
  std::thread a(run, 0), b(run, 1);
  a.join();
  b.join();
  for (int i = 0; i < rounds; ++i) {
    ASSERT_EQ(got[0][size_t(i)].size(), 32u) << i;
    ASSERT_EQ(got[0][size_t(i)], got[1][size_t(i)]) << i;
  }
}

// The secret helper with its standard output on a pipe.
struct Helper : nv::testing::Child {
  explicit Helper(std::vector<std::string> args) : Child(withHelper(std::move(args)), Piped{}) {}
  // Static because it runs while the base class is still being built, before the object can be
  // used.
  static std::vector<std::string> withHelper(std::vector<std::string> args) {
    args.insert(args.begin(), NV_SECRET_HELPER);
    return args;
  }
  // A failed ASSERT returns early from the test, and this still ends the process and waits for it.
  // After an explicit kill(), the destructor calls it a second time.
  ~Helper() { kill(); }
  // A helper that ends without a line gives an empty text, which the callers' checks then reject.
  std::string line() { return Child::line().value_or(""); }
  void kill() {
    sendSignal(SIGKILL);
    wait();
  }
};

TEST_F(Store, EightProcessesMakeOneSecret) {
  for (int round = 0; round < 3; ++round) {
    std::string account = "direct-profile-wrap.v" + std::to_string(round);
    fs::path go = tmp.path / ("go" + std::to_string(round));
    std::vector<std::unique_ptr<Helper>> helpers;
    for (int i = 0; i < 8; ++i)
      helpers.push_back(std::make_unique<Helper>(std::vector<std::string>{"secret", root, kGroup, account, go.string()}));
    // The pause gives all eight processes time to start before the file they were told about
    // appears, so that they ask for the secret at nearly the same moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ofstream(go) << "";
    std::set<std::string> secrets;
    for (auto& h : helpers) secrets.insert(h->line());
    ASSERT_EQ(secrets.size(), 1u) << round;
    // 32 bytes at two hex digits each. This also catches eight helpers that all failed, whose
    // empty lines would have passed as one shared value.
    EXPECT_EQ(secrets.begin()->size(), 64u) << *secrets.begin();
  }
}

TEST_F(Store, WriterKilledMidWriteLeavesOldOrNewBytes) {
  constexpr size_t size = 1 << 20;
  std::mt19937 rng(std::random_device{}());
  for (int round = 0; round < 15; ++round) {
    {
      Helper writer({"churn", root, kGroup, std::to_string(size)});
      ASSERT_EQ(writer.line(), "ready");
      // A random delay of 0 to 29,999 microseconds makes the kill land at different points of a
      // write from round to round.
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30000));
      writer.kill();
    }
    auto data = store.accountSession();
    ASSERT_TRUE(data);
    ASSERT_EQ(data->size(), size) << round;
    // The item must be one letter from end to end. A mix of 'a' and 'b' would mean that a
    // half-finished write became visible.
    bool whole = std::all_of(data->begin(), data->end(), [&](uint8_t c) { return c == data->front(); });
    ASSERT_TRUE(whole && (data->front() == 'a' || data->front() == 'b')) << round;
  }
  // What killed writers left behind goes with the next write.
  store.saveSession(bytes("{}"));
  // rfind with position 0 looks only at the start of the name, so it returns 0 exactly for names
  // that begin with ".tmp-".
  for (auto& e : fs::recursive_directory_iterator(root))
    EXPECT_NE(e.path().filename().string().rfind(".tmp-", 0), 0u) << e.path();
}

}  // namespace
}  // namespace nv::app
