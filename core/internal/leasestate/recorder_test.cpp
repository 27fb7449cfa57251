#include "core/internal/leasestate/recorder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace nv::leasestate {
namespace {
namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(LeaseRecorder, WritesGlobalIPv4OnlyAndAtomically) {
  fs::path dir = fs::temp_directory_path() / ("nv-lease-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto rec = Recorder(dir.string());
  rec(*IPAddr::parse("10.20.30.40"));
  EXPECT_EQ(read(dir / kFileName), "10.20.30.40\n");
  for (const char* ignored : {"2001:db8::1", "127.0.0.1", "::ffff:1.2.3.4", "255.255.255.255"}) {
    rec(*IPAddr::parse(ignored));
    EXPECT_EQ(read(dir / kFileName), "10.20.30.40\n") << ignored;
  }
  rec(*IPAddr::parse("100.64.7.9"));
  EXPECT_EQ(read(dir / kFileName), "100.64.7.9\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << "no temporary file left";

  if (::geteuid() != 0) {  // root writes anywhere
    ::chmod(dir.c_str(), 0500);
    rec(*IPAddr::parse("1.2.3.4"));
    EXPECT_EQ(read(dir / kFileName), "100.64.7.9\n");
    ::chmod(dir.c_str(), 0700);
  }
  Recorder((dir / "missing").string())(*IPAddr::parse("1.2.3.4"));
  EXPECT_FALSE(fs::exists(dir / "missing"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace nv::leasestate
