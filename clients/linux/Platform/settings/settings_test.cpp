/*
 * Tests the settings parser, the choice of config path, process-wide lookups and the directory
 * helpers. The tests steer the code through environment variables and don't restore them, so each
 * sets or clears what it relies on. Since get() keeps the first file it loads for the life of the
 * process, the tests that give it their own config file each need a fresh process.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "clients/linux/Platform/settings/directories.hpp"
#include "clients/linux/Platform/settings/settings.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace nv::settings;
using nv::testing::TempDir;

namespace {

// Uses stat, so a link reports its target's mode; the mask drops the file type and keeps the
// permission and special bits.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

}  // namespace

TEST(Settings, ParsesKeyValueLines) {
  auto s = Settings::parse(
      "# comment\n"
      "\n"
      "NeravelAppGroup = group.one\r\n"
      "  NeravelSiteAPI=https://a.example/x=y  \n"
      "no equals sign\n"
      "=value without key\n"
      "Empty=\n"
      "NeravelAppGroup=group.two");
  EXPECT_EQ(s.get("NeravelAppGroup"), "group.two");
  EXPECT_EQ(s.get("NeravelSiteAPI"), "https://a.example/x=y");
  EXPECT_EQ(s.get("Empty"), "");
  EXPECT_EQ(s.get("Missing"), std::nullopt);
  // Three keys remain: the repeated NeravelAppGroup counts once, "Empty" is kept with an empty
  // value, and the line without a key is dropped.
  EXPECT_EQ(s.values().size(), 3u);
}

// Each step adds a variable of higher rank while the lower ones stay set, so every result shows
// precedence and not mere presence.
TEST(Settings, ConfigPathPrecedence) {
  setenv("HOME", "/home/u", 1);
  unsetenv("NERAVEL_CONFIG");
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(configPath(), "/home/u/.config/neravel/neravel.conf");
  setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored
  EXPECT_EQ(configPath(), "/home/u/.config/neravel/neravel.conf");
  setenv("XDG_CONFIG_HOME", "/xdg", 1);
  EXPECT_EQ(configPath(), "/xdg/neravel/neravel.conf");
  setenv("NERAVEL_CONFIG", "/etc/n.conf", 1);
  EXPECT_EQ(configPath(), "/etc/n.conf");
}

TEST(Settings, FileOverridesBuiltInAndIsReadOnce) {
  TempDir dir;
  auto conf = dir.path / "n.conf";
  std::ofstream(conf) << "NeravelSiteAPI=https://portal.test/\n";
  setenv("NERAVEL_CONFIG", conf.c_str(), 1);
  EXPECT_EQ(get("NeravelSiteAPI"), "https://portal.test/");
  EXPECT_EQ(get("NeravelAppGroup"), "neravel");  // the build's own value
  EXPECT_EQ(get("NoSuchKey"), std::nullopt);
  // The second write would change both answers if the file were read again.
  std::ofstream(conf) << "NeravelSiteAPI=https://changed.test/\nNeravelAppGroup=\n";
  EXPECT_EQ(get("NeravelSiteAPI"), "https://portal.test/");
  EXPECT_EQ(get("NeravelAppGroup"), "neravel");
}

// An empty value is an answer of its own, unlike a missing key, which falls through to the build's
// value.
TEST(Settings, EmptyValueInFileHidesBuiltIn) {
  TempDir dir;
  auto conf = dir.path / "n.conf";
  std::ofstream(conf) << "NeravelAppGroup=\n";
  setenv("NERAVEL_CONFIG", conf.c_str(), 1);
  EXPECT_EQ(get("NeravelAppGroup"), "");
}

TEST(Directories, GroupContainerUnderDataHome) {
  setenv("HOME", "/home/u", 1);
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(appGroupContainer("g"), fs::path("/home/u/.local/share/g"));
  setenv("XDG_DATA_HOME", "/data", 1);
  EXPECT_EQ(appGroupContainer("group.x"), fs::path("/data/group.x"));
  // These would name the data directory itself, its parent or a path of several steps instead of
  // one folder; "/abs" fails for its slash.
  for (const char* bad : {"", ".", "..", "a/b", "/abs"}) EXPECT_EQ(appGroupContainer(bad), std::nullopt) << bad;
}

TEST(Directories, MakeDirectoriesSetsModeOnNewOnly) {
  TempDir dir;
  auto old = umask(022);
  fs::create_directory(dir.path / "keep");
  // Starts at 0755, different from the 0700 asked for below, so a changed mode on the existing
  // directory would be noticed.
  fs::permissions(dir.path / "keep", fs::perms(0755));
  auto leaf = dir.path / "keep" / "a" / "b";
  makeDirectories(leaf, 0700);
  umask(old);
  EXPECT_EQ(modeOf(dir.path / "keep"), 0755u);
  EXPECT_EQ(modeOf(dir.path / "keep" / "a"), 0700u);
  EXPECT_EQ(modeOf(leaf), 0700u);
  EXPECT_NO_THROW(makeDirectories(leaf, 0700));
  std::ofstream(dir.path / "file") << "x";
  EXPECT_THROW(makeDirectories(dir.path / "file", 0700), fs::filesystem_error);
  // Here the file is a parent: stat on "file/sub" gives ENOTDIR, a different branch from the line
  // above, where the path itself is the file.
  EXPECT_THROW(makeDirectories(dir.path / "file" / "sub", 0700), fs::filesystem_error);
}

TEST(Directories, ApplicationSupportIsCreated) {
  TempDir dir;
  setenv("XDG_DATA_HOME", dir.path.c_str(), 1);
  auto p = applicationSupportDirectory();
  EXPECT_EQ(p.parent_path(), dir.path);
  // The folder takes its name from the running executable, so this test's binary has to be called
  // that.
  EXPECT_EQ(p.filename(), "nv_settings_test");
  EXPECT_EQ(modeOf(p), 0700u);
}
