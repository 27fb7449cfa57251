// The gallery in a real X window under Xvfb: it shows every scene, writes the screenshots, and
// while it runs no OpenSSL library nor Qt's OpenSSL TLS plugin is mapped into it.
#include "tests/support/child_process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

// A file that can't be opened reads as empty, so waitFor can poll a log before it exists.
std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits until the file holds a match of pattern; its first group, or empty after the time.
std::string waitFor(const fs::path& file, const std::regex& pattern, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::smatch m;
    // The match points into text, so its group is turned into a string of its own before text goes
    // out of scope.
    const std::string text = readFile(file);
    if (std::regex_search(text, m, pattern)) return m[1];
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "";
}

TEST(Gallery, ShowsUnderXvfbWithoutOpenSSL) {
  ASSERT_TRUE(nv::testing::haveTool("Xvfb")) << "xvfb is installed by scripts/setup.sh";
  // The process id keeps the logs of runs side by side apart.
  const fs::path work = fs::temp_directory_path() / ("nv-gallery-" + std::to_string(getpid()));
  fs::create_directories(work);
  const fs::path shots = NV_SHOTS_DIR;
  // Pictures of an earlier run would otherwise be counted below.
  fs::remove_all(shots);

  // With -displayfd 1 Xvfb picks a free display itself and writes its number to stdout. The test
  // reads it from the log: a line "99" becomes DISPLAY ":99".
  nv::testing::Child xvfb({"Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"},
                          work / "xvfb.log");
  ASSERT_TRUE(xvfb.started());
  const std::string display = waitFor(work / "xvfb.log", std::regex("^([0-9]+)\\s*$", std::regex::multiline),
                                      std::chrono::seconds(20));
  ASSERT_FALSE(display.empty()) << readFile(work / "xvfb.log");

  // Set in this process before the gallery starts, for the child to inherit; the software backend
  // draws Qt Quick without a GPU.
  setenv("DISPLAY", (":" + display).c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  setenv("QT_QUICK_BACKEND", "software", 1);
  setenv("NERAVEL_CONFIG", (work / "none.conf").c_str(), 1);
  nv::testing::Child gallery({NV_GALLERY, "--shots", shots.string()}, work / "gallery.log");
  ASSERT_TRUE(gallery.started());
  // The gallery prints this after its last picture, so the limit has to cover drawing all of them.
  // It then stays open for a minute, which leaves time to read its maps.
  const std::string pid = waitFor(work / "gallery.log", std::regex("ready ([0-9]+)"), std::chrono::seconds(120));
  ASSERT_FALSE(pid.empty()) << readFile(work / "gallery.log");

  const std::string maps = readFile("/proc/" + pid + "/maps");
  // Guards the checks for absence below: an empty or unreadable maps file would pass them all.
  ASSERT_NE(maps.find("libQt6Quick.so"), std::string::npos);
  EXPECT_NE(maps.find("libxcb"), std::string::npos) << "a real X window";
  EXPECT_FALSE(std::regex_search(maps, std::regex("/lib(ssl|crypto)\\.so"))) << "OpenSSL mapped";
  EXPECT_EQ(maps.find("libqopensslbackend"), std::string::npos) << "Qt's OpenSSL TLS plugin loaded";

  int pictures = 0;
  for (const auto& e : fs::directory_iterator(shots)) {
    if (e.path().extension() != ".png") continue;
    ++pictures;
    EXPECT_GT(fs::file_size(e.path()), 1000u) << e.path();
  }
  // Each scene gives a light and a dark picture, so 16 stands for eight scenes.
  EXPECT_GE(pictures, 16);
  for (const char* name : {"buttons-light.png", "buttons-dark.png", "sheet-scrolling-dark.png", "badges-light.png"})
    EXPECT_TRUE(fs::exists(shots / name)) << name;
  fs::remove_all(work);
}

}  // namespace
