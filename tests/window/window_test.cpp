// The `neravel` program with its window on an Xvfb server of the test's own: the window's title
// and sizes as a window manager reads them, one window however often it is started, no OpenSSL
// in the process, a normal quit when the window is closed; and, with the real tunnel host, a
// tunnel that stays up when the application quits.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "clients/linux/App/window/x_display.hpp"
#include "tests/support/child_process.hpp"
#include "tests/tunnel_host/host_rig.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nv::app::testing::readFile;
using nv::app::testing::XDisplay;
using nv::app::testing::Xvfb;

constexpr const char* kTitle = "Neravel VPN";

fs::path workDir(const char* name) {
  auto p = fs::temp_directory_path() / (std::string("nv-window-") + name + "-" + std::to_string(getpid()));
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

// What a TLS stack of OpenSSL would leave in the process's memory map.
void expectNoOpenSSL(pid_t pid) {
  const std::string maps = readFile("/proc/" + std::to_string(pid) + "/maps");
  ASSERT_NE(maps.find("libQt6Quick.so"), std::string::npos);
  EXPECT_FALSE(std::regex_search(maps, std::regex("/lib(ssl|crypto)\\.so\\.3"))) << "OpenSSL mapped";
  EXPECT_EQ(maps.find("libqopensslbackend"), std::string::npos) << "Qt's OpenSSL TLS plugin loaded";
}

// The window's process leaves allocations of Qt's plugins and of D-Bus behind at exit, which
// LeakSanitizer would count; leaks of our own code are looked for by the in-process suites.
void noLeakCheckInChildren() {
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string options = asan ? std::string(asan) + ":detect_leaks=0" : "detect_leaks=0";
  setenv("ASAN_OPTIONS", options.c_str(), 1);
}

TEST(Window, OneWindowOfItsSizesWithoutOpenSSL) {
  ASSERT_TRUE(nv::testing::haveTool("Xvfb")) << "xvfb is installed by scripts/setup.sh";
  const fs::path work = workDir("once");
  Xvfb x(work);
  ASSERT_TRUE(x.ok()) << x.log();
  fs::create_directories(work / "run");
  fs::permissions(work / "run", fs::perms::owner_all);
  // Its own settings, home and runtime directory; a tunnel host socket that nobody serves.
  std::ofstream(work / "neravel.conf") << "NeravelTunnelSocket = " << (work / "no-host.sock").string() << "\n";
  noLeakCheckInChildren();
  setenv("DISPLAY", x.display().c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  setenv("HOME", work.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (work / "run").c_str(), 1);
  setenv("XDG_DATA_HOME", (work / "data").c_str(), 1);
  setenv("NERAVEL_CONFIG", (work / "neravel.conf").c_str(), 1);

  nv::testing::Child first({NV_NERAVEL}, work / "first.log");
  ASSERT_TRUE(first.started());
  XDisplay display(x.display());
  ASSERT_TRUE(display.ok());
  auto shown = display.waitFor(kTitle, 1, 60s);
  ASSERT_EQ(shown.size(), 1u) << readFile(work / "first.log");
  EXPECT_EQ(shown[0].width, 520);
  EXPECT_EQ(shown[0].height, 660);
  EXPECT_EQ(shown[0].minWidth, 375);
  EXPECT_EQ(shown[0].minHeight, 425);

  // Later starts ask the first one for its window and end; there is still one window.
  for (const char* name : {"second.log", "third.log"}) {
    nv::testing::Child again({NV_NERAVEL}, work / name);
    EXPECT_EQ(again.waitFor(20s), 0) << readFile(work / name);
  }
  EXPECT_EQ(display.waitFor(kTitle, 1, 2s).size(), 1u);
  EXPECT_TRUE(first.running());
  expectNoOpenSSL(first.pid());

  // Closing the window quits the program, which ends normally.
  display.close(shown[0].id);
  EXPECT_EQ(first.waitFor(20s), 0) << readFile(work / "first.log");
  EXPECT_EQ(display.waitFor(kTitle, 0, 5s).size(), 0u);
  fs::remove_all(work);
}

// "status-v1" once a second until the host reports the phase, or the time ends.
bool waitPhase(nv::testing::host::Client& c, const std::string& phase, std::chrono::seconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(1s)) {
    auto r = c.ask("status");
    if (r.is_object() && r["reply"].is_string() &&
        nv::testing::host::parse(r["reply"].get<std::string>()).value("phase", "") == phase)
      return true;
  }
  return false;
}

TEST(Window, QuittingWhileConnectedLeavesTheTunnelUp) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  using namespace nv::testing::host;
  constexpr uid_t kUser = 61002;
  HostRig rig;
  ASSERT_EQ(rig.error(), "");
  ASSERT_TRUE(rig.startHost()) << rig.error();
  auto client = rig.client(kUser);
  ASSERT_TRUE(client);
  const std::string launch = rig.dir() + "/h3.json";
  std::ofstream(launch) << rig.launch("h3");
  fs::permissions(launch, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(client->ask("connect " + launch).value("ok", false)) << client->log();
  ASSERT_TRUE(waitPhase(*client, "online", 60s)) << rig.host().output();

  // The application of the same user, in the same network namespace as the client.
  Xvfb x(rig.dir());
  ASSERT_TRUE(x.ok()) << x.log();
  const std::string ids = std::to_string(kUser);
  const std::string home = rig.dir() + "/home-" + ids, run = rig.dir() + "/run-" + ids;
  fs::create_directories(run);
  ASSERT_EQ(::chown(run.c_str(), kUser, kUser), 0);
  ::chmod(run.c_str(), 0700);
  const char* asan = std::getenv("ASAN_OPTIONS");
  auto app = rig.spawn(rig.os(),
                       {"/usr/bin/setpriv", "--reuid=" + ids, "--regid=" + ids, "--clear-groups", "--inh-caps=-all", "--",
                        NV_NERAVEL},
                       "neravel",
                       {"HOME=" + home, "NERAVEL_CONFIG=" + rig.dir() + "/client-" + ids + ".conf", "XDG_RUNTIME_DIR=" + run,
                        "XDG_DATA_HOME=" + home + "/.local/share", "DISPLAY=" + x.display(), "QT_QPA_PLATFORM=xcb",
                        std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "detect_leaks=0"});
  XDisplay display(x.display());
  ASSERT_TRUE(display.ok());
  auto shown = display.waitFor(kTitle, 1, 60s);
  ASSERT_EQ(shown.size(), 1u) << app.output();
  // Long enough for the heartbeat to have run a few times.
  std::this_thread::sleep_for(3s);
  display.close(shown[0].id);
  for (auto end = std::chrono::steady_clock::now() + 20s; app.running() && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(app.running()) << app.output();

  EXPECT_TRUE(waitPhase(*client, "online", 5s));
  EXPECT_EQ(client->ask("vpn").value("status", -1), 3);
  EXPECT_TRUE(client->ask("stop").value("ok", false));
}

}  // namespace
