// The settings opener's order and fallback, over the fake opener and over real opener processes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "clients/linux/App/vpnsettings/vpn_settings.hpp"
#include "clients/linux/Platform/settings/settings.hpp"

using namespace nv::app;
using namespace nv::platform;
namespace fs = std::filesystem;

TEST(SettingsOpener, PanesInOrderThenTheApplication) {
  // The middle entry is not a link, so it appears in none of the expected call lists below.
  MacVPNSettings::Choice choice{{"x-a:first", "not a link", "x-b:second"}, "org.example.Settings", ""};
  struct Case {
    std::vector<std::string> opens;
    std::map<std::string, fs::path> apps;
    std::vector<std::string> calls;
  } cases[] = {
      {{"x-a:first", "x-b:second"}, {}, {"open x-a:first"}},
      {{"x-b:second"}, {}, {"open x-a:first", "open x-b:second"}},
      {{}, {{"org.example.Settings", "/apps/s.desktop"}},
       {"open x-a:first", "open x-b:second", "locate org.example.Settings", "launch /apps/s.desktop"}},
      {{}, {}, {"open x-a:first", "open x-b:second", "locate org.example.Settings"}},
  };
  for (auto& c : cases) {
    FakeURLOpener fake;
    fake.opens = c.opens;
    fake.applications = c.apps;
    MacVPNSettings::openNetworkExtensions(fake, choice);
    // The call list proves the order as well as the result: the application is not even located
    // once a link has opened, and it is not launched when it cannot be located.
    EXPECT_EQ(fake.calls(), c.calls);
  }
}

TEST(SettingsOpener, SetsFromTheSettingsWithLinuxDefaults) {
  // Run before any settings are put in place, so these values are the built-in ones.
  auto d = MacVPNSettings::forSystem(true);
  EXPECT_EQ(d.panes, std::vector<std::string>{"http://localhost:9090/system/services#/neravel-tunnel.service"});
  EXPECT_EQ(d.application, "org.gnome.Settings");
  EXPECT_NE(d.instructions.find("systemctl enable --now neravel-tunnel"), std::string::npos);
  EXPECT_TRUE(MacVPNSettings::forSystem(false).panes.empty());

  // The two blanks between the first links check that a run of white space separates only once.
  nv::settings::testhooks::use(nv::settings::Settings::parse(
      "NeravelSettingsPanes = x-one:a  x-two:b\nNeravelSettingsPanesWithoutSystemd = x-three:c\n"
      "NeravelExtensionInstructionsWithoutSystemd = Запустите службу.\nNeravelSettingsApplication = kde.settings\n"));
  EXPECT_EQ(MacVPNSettings::forSystem(true).panes, (std::vector<std::string>{"x-one:a", "x-two:b"}));
  auto without = MacVPNSettings::forSystem(false);
  EXPECT_EQ(without.panes, std::vector<std::string>{"x-three:c"});
  EXPECT_EQ(without.instructions, "Запустите службу.");
  // Set once without a suffix, yet it applies on the side without systemd too.
  EXPECT_EQ(without.application, "kde.settings");
  // Replaces the settings parsed above, so their values do not reach tests that run later in this
  // process.
  nv::settings::testhooks::use({});
}

TEST(SettingsOpener, TheRealOpenerRunsItsCommandWithTheLinkAsOneArgument) {
  // The process id keeps runs that go on at the same time in separate directories.
  auto dir = fs::temp_directory_path() / ("nv-opener-" + std::to_string(::getpid()));
  fs::create_directories(dir / "apps");
  auto log = dir / "log";
  // Opens only links of the scheme "x-ok"; writes each argument it gets on a line.
  auto script = dir / "opener";
  // Streaming a path writes it in double quotes, which the shell script needs around the log's
  // name. The temporary stream closes at the end of the statement, so the script is complete
  // before it is run.
  std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do echo \"arg:$a\" >> " << log << "; done\n"
                        << "case \"$1\" in x-ok:*) exit 0;; *) exit 4;; esac\n";
  // The opener executes this file, and a newly written file has no execute permission.
  fs::permissions(script, fs::perms::owner_all);
  std::ofstream(dir / "apps" / "org.example.Settings.desktop") << "[Desktop Entry]\nName=S\nExec=true\n";

  XdgURLOpener::Options o;
  o.openCommand = script;
  // The desktop entry's path follows these words, so the script logs "arg:launched" and then the
  // path.
  o.launchCommand = {script.string(), "launched"};
  // The first directory does not exist; the lookup has to go on to the second.
  o.applicationDirs = {dir / "none", dir / "apps"};
  XdgURLOpener opener(o);
  // The first link reaches the script and is refused with exit code 4, "--help" is no link and
  // must not reach the command as an option, and the third succeeds and ends the search. Its
  // blanks, semicolon and $(...) would split it or run touch if a shell ever read the link.
  MacVPNSettings::Choice choice{{"x-no:1 2", "--help", "x-ok:a b;$(touch " + (dir / "pwned").string() + ")"},
                                "org.example.Settings", ""};
  MacVPNSettings::openNetworkExtensions(opener, choice);
  std::ifstream in(log);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // Two lines for two calls: each link arrived whole, as a single argument, although both contain
  // blanks.
  EXPECT_EQ(lines, (std::vector<std::string>{"arg:x-no:1 2", "arg:x-ok:a b;$(touch " + (dir / "pwned").string() + ")"}));
  EXPECT_FALSE(fs::exists(dir / "pwned"));

  EXPECT_EQ(opener.applicationLocation("org.example.Settings"), dir / "apps" / "org.example.Settings.desktop");
  // From the apps directory this path would lead to the existing entry, so the empty result shows
  // that an id with path parts is refused.
  EXPECT_FALSE(opener.applicationLocation("../apps/org.example.Settings"));
  opener.openApplication(dir / "apps" / "org.example.Settings.desktop");
  for (int i = 0; i < 200; ++i) {
    std::ifstream again(log);
    std::string all((std::istreambuf_iterator<char>(again)), {});
    if (all.find("arg:launched") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream again(log);
  std::string all((std::istreambuf_iterator<char>(again)), {});
  EXPECT_NE(all.find("arg:launched\narg:" + (dir / "apps" / "org.example.Settings.desktop").string()), std::string::npos);
  // Reached even when an expectation above fails, since EXPECT macros do not leave the test.
  fs::remove_all(dir);
}
