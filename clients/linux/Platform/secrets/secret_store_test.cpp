// The file store's primitives, its names and its refusals, against a fresh directory per test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "clients/linux/Platform/secrets/secret_store.hpp"
#include "clients/linux/Platform/secrets/secrets_testing.hpp"

namespace nv::platform {
namespace {

using testing::modeOf;
using testing::TempDir;
namespace fs = std::filesystem;
using S = SecretStatus;

// Copies exactly the characters of the view, without a terminator, so an embedded NUL survives and
// "" gives empty Bytes.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
// Names one item in the group shared by these tests. A query for a whole service can't be made
// here, since an account is always given; tests write that one out with std::nullopt.
SecretQuery item(std::string account, std::string service = "svc") { return {"group.test", service, account}; }

// Reads the file to its end, following links. A file that can't be opened gives "", so comparing
// with "untouched" also fails if the target has vanished.
std::string contents(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Walks one store through its life: absent root, first items, replacement, removal by service,
// then the modes of whatever is left. The steps build on each other, so their order matters.
TEST(FileSecretStore, PrimitivesAndTheirOutcomes) {
  TempDir tmp;
  FileSecretStore store((tmp.path / "root").string());
  // The root doesn't exist yet, and that counts as "no such item" rather than as a failure.
  // Callers can therefore query a store that was never written to.
  EXPECT_EQ(store.read(item("a")).status, S::notFound);
  EXPECT_EQ(store.update(item("a"), bytes("x")), S::notFound);
  EXPECT_EQ(store.remove(item("a")), S::notFound);
  // A query without an account addresses every item of the service; finding none is notFound here
  // too.
  EXPECT_EQ(store.remove({"group.test", "svc", std::nullopt}), S::notFound);
  EXPECT_FALSE(fs::exists(tmp.path / "root")) << "reading and removing create nothing";

  EXPECT_EQ(store.add(item("a"), bytes("one")), S::success);
  // add never overwrites: "one" must survive this call, and only update may replace it.
  EXPECT_EQ(store.add(item("a"), bytes("two")), S::duplicate);
  EXPECT_EQ(store.read(item("a")).data, bytes("one")) << "a duplicate add leaves the item";
  EXPECT_EQ(store.update(item("a"), bytes("three")), S::success);
  EXPECT_EQ(store.read(item("a")).data, bytes("three"));
  EXPECT_EQ(store.add(item("b"), bytes("b")), S::success);
  // Same group but a different service, to show below that removing "svc" as a whole stops at the
  // service's edge.
  EXPECT_EQ(store.add(item("c", "other"), bytes("c")), S::success);

  EXPECT_EQ(store.remove({"group.test", "svc", std::nullopt}), S::success);
  EXPECT_EQ(store.read(item("a")).status, S::notFound);
  EXPECT_EQ(store.read(item("b")).status, S::notFound);
  EXPECT_EQ(store.read(item("c", "other")).data, bytes("c")) << "only the one service";
  EXPECT_EQ(store.remove(item("c", "other")), S::success);
  // Without an account a read has no single answer, so it is a failure even though the service is
  // empty by now; notFound would suggest that the query was valid.
  EXPECT_EQ(store.read({"group.test", "svc", std::nullopt}).status, S::failure) << "reads name one item";

  // The recursive walk below doesn't yield its own starting directory, so the root's mode needs a
  // separate check.
  EXPECT_EQ(modeOf(tmp.path / "root"), 0700u);
  for (auto& e : fs::recursive_directory_iterator(tmp.path / "root"))
    EXPECT_EQ(modeOf(e.path()), e.is_directory() ? 0700u : 0600u) << e.path();
}

// Account texts are arbitrary bytes, and none of them may steer the file path. The test stores
// hostile and awkward texts, reads them back, then inspects the names really present on disk.
TEST(FileSecretStore, AccountTextsNameNoOtherPath) {
  TempDir tmp;
  FileSecretStore store((tmp.path / "root").string());
  // The last text needs its explicit length of 5: built from the literal alone, the string would
  // end at the NUL and become "nul".
  const std::string accounts[] = {"", ".", "..", "../escape", "5/../../escape/x", "/etc/passwd",
                                  "enrollment.v1.q+/8=", "a\nb", std::string("nul\0x", 5)};
  // All items are added before any is read, each with its own value (".." holds "..!"), so two
  // accounts sharing a file would show up as a duplicate add or a wrong value.
  for (const auto& a : accounts) ASSERT_EQ(store.add(item(a), bytes(a + "!")), S::success) << a;
  for (const auto& a : accounts) EXPECT_EQ(store.read(item(a)).data, bytes(a + "!")) << a;
  size_t files = 0;
  // The walk starts at the temporary directory, not at the root, so files that landed beside the
  // root are seen as well.
  for (auto& e : fs::recursive_directory_iterator(tmp.path)) {
    auto name = e.path().filename().string();
    EXPECT_EQ(name.find("escape"), std::string::npos) << e.path();
    // The store's ".lock" files hold no item and would upset the count.
    if (e.is_regular_file() && name != ".lock") {
      ++files;
      // Names made only of lowercase hex digits and "-" can hold neither a "/" nor a ".", so no
      // account can form a path step.
      EXPECT_EQ(name.find_first_not_of("0123456789abcdef-"), std::string::npos) << name;
    }
  }
  // Nine accounts must give nine files: fewer would mean that two share one, more that something
  // was left over.
  EXPECT_EQ(files, std::size(accounts));
  EXPECT_FALSE(fs::exists(tmp.path / "escape"));
}

// Success with no data is a valid answer, distinct from notFound. Callers must look at the status
// to tell whether an item exists, not at the data.
TEST(FileSecretStore, AnEmptyFileIsAnItemWithoutData) {
  TempDir tmp;
  FileSecretStore store((tmp.path / "root").string());
  ASSERT_EQ(store.add(item("a"), Bytes{}), S::success);
  auto r = store.read(item("a"));
  EXPECT_EQ(r.status, S::success);
  EXPECT_FALSE(r.data);
}

// Where the store must not go: each root is refused by every primitive and nothing is made there.
TEST(FileSecretStore, RefusedRoots) {
  // One way to set up a bad root. make prepares the given directory and returns a store aimed at
  // it; the loop below then runs the same checks on each.
  struct Case {
    const char* name;
    std::function<std::optional<FileSecretStore>(const fs::path&)> make;  // none: not possible here
  } cases[] = {
      {"group may write", [](const fs::path& t) {
         // create_directory is subject to the umask, so the chmod that follows fixes the mode
         // under test exactly.
         fs::create_directory(t / "root");
         ::chmod((t / "root").c_str(), 0770);
         return FileSecretStore((t / "root").string());
       }},
      {"others may look in", [](const fs::path& t) {
         // 0701 gives others only the search bit; even that much access is enough for a refusal.
         fs::create_directory(t / "root");
         ::chmod((t / "root").c_str(), 0701);
         return FileSecretStore((t / "root").string());
       }},
      {"owned by another user", [](const fs::path& t) -> std::optional<FileSecretStore> {
         // Giving a directory away normally takes root's rights, so an ordinary user skips this
         // case.
         if (::geteuid() != 0) return std::nullopt;
         fs::create_directory(t / "root");
         ::chmod((t / "root").c_str(), 0700);
         if (::chown((t / "root").c_str(), 65534, 65534) != 0) return std::nullopt;
         return FileSecretStore((t / "root").string());
       }},
      {"root is a symbolic link", [](const fs::path& t) {
         // The link's target has the right owner and mode 0700, which leaves the link itself as
         // the only ground for refusal.
         fs::create_directory(t / "real");
         ::chmod((t / "real").c_str(), 0700);
         fs::create_directory_symlink(t / "real", t / "root");
         return FileSecretStore((t / "root").string());
       }},
      {"a step on the way is a symbolic link", [](const fs::path& t) {
         // Here the root itself is absent and the link is its parent, so add would have to create
         // "root" inside "real" if it followed the link.
         fs::create_directory(t / "real");
         fs::create_directory_symlink(t / "real", t / "link");
         return FileSecretStore((t / "link" / "root").string());
       }},
      {"a link below home", [](const fs::path& t) {
         // The link sits at ".local/share", below the home directory, where forHome must not pass
         // through it.
         fs::create_directories(t / "elsewhere");
         fs::create_directories(t / "home" / ".local");
         fs::create_directory_symlink(t / "elsewhere", t / "home" / ".local" / "share");
         return FileSecretStore::forHome((t / "home").string());
       }},
      {"root is a file", [](const fs::path& t) {
         // This "root" is a regular file the case makes itself, which is why the check at the end
         // of the loop exempts that name.
         std::ofstream(t / "root") << "x";
         return FileSecretStore((t / "root").string());
       }},
      {"relative root", [](const fs::path&) { return FileSecretStore("relative/root"); }},
      {"no HOME", [](const fs::path&) {
         ::unsetenv("HOME");
         return FileSecretStore();
       }},
      {"relative HOME", [](const fs::path&) {
         ::setenv("HOME", "home", 1);
         return FileSecretStore();
       }},
  };
  // The HOME cases change the process's environment, so the value is copied into a string first:
  // the pointer from getenv may not outlive a setenv.
  const char* home = std::getenv("HOME");
  std::string savedHome = home ? home : "";
  for (const auto& c : cases) {
    TempDir tmp;
    auto store = c.make(tmp.path);
    if (!store) continue;
    // A refused root reports failure, not notFound, so a caller can't mistake it for an empty
    // store and go on to add.
    EXPECT_EQ(store->read(item("a")).status, S::failure) << c.name;
    EXPECT_EQ(store->add(item("a"), bytes("secret")), S::failure) << c.name;
    EXPECT_EQ(store->update(item("a"), bytes("secret")), S::failure) << c.name;
    EXPECT_EQ(store->remove(item("a")), S::failure) << c.name;
    // Catches secrets written anywhere in the case's directory, including the targets of the
    // links, which lie inside it too.
    for (auto& e : fs::recursive_directory_iterator(tmp.path))
      EXPECT_FALSE(e.is_regular_file() && e.path().filename() != "root") << c.name << ": " << e.path();
  }
  ::setenv("HOME", savedHome.c_str(), 1);
}

// Covers the default constructor, which takes its root from HOME, and checks that forHome reaches
// the same items through the real path.
TEST(FileSecretStore, UserStoreLivesBelowHome) {
  TempDir tmp;
  fs::create_directories(tmp.path / "real-home");
  // Home itself may be reached through a link; only the steps below it may not.
  fs::create_directory_symlink(tmp.path / "real-home", tmp.path / "home");
  // HOME is changed only around the construction. The store is used after the old value is back,
  // so it must have settled its root when it was built.
  const char* home = std::getenv("HOME");
  std::string saved = home ? home : "";
  ::setenv("HOME", (tmp.path / "home").c_str(), 1);
  FileSecretStore store;
  ::setenv("HOME", saved.c_str(), 1);
  // root() keeps the path as HOME spells it, with the link unresolved.
  EXPECT_EQ(store.root(), (tmp.path / "home" / ".local/share/neravel/secrets").string());
  ASSERT_EQ(store.add(item("a"), bytes("x")), S::success);
  EXPECT_EQ(modeOf(tmp.path / "real-home" / ".local/share/neravel/secrets"), 0700u);
  EXPECT_EQ(FileSecretStore::forHome((tmp.path / "real-home").string()).read(item("a")).data, bytes("x"));
}

// Puts links and a FIFO where the store expects its own files and directories, then checks that
// the link targets stay unchanged.
TEST(FileSecretStore, PlantedLinksAndFilesAreNeverFollowed) {
  TempDir tmp;
  FileSecretStore store((tmp.path / "root").string());
  // The seed item makes the store create its group and service directories, so the links can be
  // planted inside them.
  ASSERT_EQ(store.add(item("seed"), bytes("seed")), S::success);
  // Directory names are the hex bytes of the group and of the service, just as "61" below stands
  // for account "a". The assertion guards this assumption: with another naming, the links would be
  // planted where the store never looks.
  fs::path svc = tmp.path / "root" / "67726f75702e74657374" / "737663";
  ASSERT_TRUE(fs::is_directory(svc));
  fs::path target = tmp.path / "target";
  std::ofstream(target) << "untouched";

  // An item name that is a link: never read through, never written through.
  fs::create_symlink(target, svc / "61");  // "a"
  EXPECT_EQ(store.read(item("a")).status, S::failure);
  // The name is taken, whatever kind of entry holds it, so add reports a duplicate.
  EXPECT_EQ(store.add(item("a"), bytes("secret")), S::duplicate);
  // Update succeeds because it puts a new file in the name's place instead of opening what is
  // there.
  EXPECT_EQ(store.update(item("a"), bytes("secret")), S::success);
  EXPECT_EQ(contents(target), "untouched");
  EXPECT_EQ(store.read(item("a")).data, bytes("secret")) << "the link itself was replaced";

  // The temporary names of earlier builds, planted as links, receive nothing.
  for (auto account : {"62", "63"}) {
    fs::create_symlink(target, svc / (std::string(account) + ".tmp" + std::to_string(::getpid())));
  }
  EXPECT_EQ(store.add(item("b"), bytes("secret")), S::success);
  EXPECT_EQ(store.add(item("c"), bytes("secret")), S::success);
  EXPECT_EQ(store.update(item("c"), bytes("secret2")), S::success);
  EXPECT_EQ(contents(target), "untouched");

  // A FIFO in an item's place does not hold the reader.
  ASSERT_EQ(::mkfifo((svc / "64").c_str(), 0600), 0);
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here; a blocking
  // open would hang the test.
  EXPECT_EQ(store.read(item("d")).status, S::failure);

  // A service directory that is a link is refused.
  fs::path real = tmp.path / "realsvc";
  // Owner and mode are made acceptable, so the refusal can only come from the link.
  fs::create_directory(real);
  ::chmod(real.c_str(), 0700);
  fs::create_directory_symlink(real, tmp.path / "root" / "67726f75702e74657374" / "6f74686572");  // "other"
  EXPECT_EQ(store.add(item("a", "other"), bytes("secret")), S::failure);
  EXPECT_TRUE(fs::is_empty(real));
}

// A writer killed midway leaves its temporary file behind; the next update in that service
// directory must clear it away.
TEST(FileSecretStore, TemporariesOfDeadWritersAreSwept) {
  TempDir tmp;
  FileSecretStore store((tmp.path / "root").string());
  ASSERT_EQ(store.add(item("a"), bytes("x")), S::success);
  fs::path svc = tmp.path / "root" / "67726f75702e74657374" / "737663";
  // The name has to start with ".tmp-" to count as a temporary.
  std::ofstream(svc / ".tmp-0123456789abcdef01234567") << "left by a killed writer";
  EXPECT_EQ(store.update(item("a"), bytes("y")), S::success);
  // rfind with position 0 matches only at the start of the name, so this reads as "does not begin
  // with .tmp-".
  for (auto& e : fs::directory_iterator(svc)) EXPECT_NE(e.path().filename().string().rfind(".tmp-", 0), 0u) << e.path();
}

// Checks the in-memory fake that other code can be tested against: scripted outcomes, a hook that
// runs before a primitive, the failing switch and the call log.
TEST(MemorySecretStore, ScriptedOutcomes) {
  MemorySecretStore fake;
  fake.script(SecretPrimitive::add, S::duplicate);
  fake.script(SecretPrimitive::read, S::success);
  // The hook stores an item just before the update runs, which imitates another writer getting in
  // between two calls.
  fake.before(SecretPrimitive::update, [](MemorySecretStore& s) { s.put("g", "s", "a", bytes("other")); });
  EXPECT_EQ(fake.add({"g", "s", "a"}, bytes("x")), S::duplicate);
  EXPECT_FALSE(fake.peek("g", "s", "a")) << "a scripted outcome touches nothing";
  // A scripted success carries no data, the same shape as an empty item in the file store.
  auto r = fake.read({"g", "s", "a"});
  EXPECT_EQ(r.status, S::success);
  EXPECT_FALSE(r.data);
  // The update isn't scripted, so it really runs: the hook has put "other" there, and "mine"
  // replaces it.
  EXPECT_EQ(fake.update({"g", "s", "a"}, bytes("mine")), S::success);
  EXPECT_EQ(fake.peek("g", "s", "a"), bytes("mine"));
  fake.failing = true;
  EXPECT_EQ(fake.remove({"g", "s", std::nullopt}), S::failure);
  // Scripted and failing calls are logged in order as well; the hook's put and the test's peek are
  // not.
  EXPECT_EQ(fake.calls(), (std::vector<SecretPrimitive>{SecretPrimitive::add, SecretPrimitive::read,
                                                        SecretPrimitive::update, SecretPrimitive::remove}));
}

}  // namespace
}  // namespace nv::platform
