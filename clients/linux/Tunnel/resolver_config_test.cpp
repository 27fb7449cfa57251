// The resolver while a tunnel is up: resolv.conf rewritten in place and put back, and
// systemd-resolved's link settings through resolvectl (a script in its place here).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "clients/linux/Tunnel/resolver_config.hpp"
#include "tests/support/temp_dir.hpp"

using namespace nv::tunnel;
namespace fs = std::filesystem;

namespace {

// One IPv4 and one IPv6 address; the tests also check that their order is kept.
const std::vector<std::string> kServers = {"192.0.2.53", "fd4e:6572:6176::53"};

using nv::testing::TempDir;

std::string read(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// stat follows links, so this is the inode of the file finally reached.
ino_t inode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_ino;
}

}  // namespace

// Runs the file mode twice with one plan: first undisturbed, then with a foreign write between
// applying and restoring.
TEST(Resolver, TheFileIsRewrittenInPlaceAndPutBackUnlessSomebodyElseChangedIt) {
  TempDir tmp;
  auto file = tmp.path / "resolv.conf";
  // The temporary stream closes at the end of the statement, so the bytes are on file before
  // planResolver reads them.
  std::ofstream(file) << "nameserver 10.0.0.1\nsearch lan\n";
  auto before = inode(file);
  ResolverOptions o{.mode = ResolverOptions::Mode::file, .resolvConf = file.string()};
  auto change = planResolver(o, "nvtun0", kServers);
  EXPECT_EQ(read(file), "nameserver 10.0.0.1\nsearch lan\n");  // planning changes nothing
  applyResolver(change, o, kServers);
  auto during = read(file);
  EXPECT_NE(during.find("nameserver 192.0.2.53\nnameserver fd4e:6572:6176::53\n"), std::string::npos);
  EXPECT_EQ(during.find("10.0.0.1"), std::string::npos);
  // The same inode shows that the file was rewritten, not replaced by a new one under its name.
  EXPECT_EQ(inode(file), before);
  EXPECT_TRUE(restoreResolver(change, o));
  EXPECT_EQ(read(file), "nameserver 10.0.0.1\nsearch lan\n");

  // The plan still holds both the earlier and the written bytes, so it can be applied again.
  applyResolver(change, o, kServers);
  std::ofstream(file) << "nameserver 10.9.9.9\n";  // a network manager wrote its own meanwhile
  EXPECT_FALSE(restoreResolver(change, o));
  EXPECT_EQ(read(file), "nameserver 10.9.9.9\n");
}

// Checks the exact commands and their order through a script that logs its arguments.
TEST(Resolver, SystemdResolvedGetsTheLinksServersAndRoutingDomain) {
  TempDir tmp;
  auto log = tmp.path / "log";
  auto script = tmp.path / "resolvectl";
  // Streaming a path puts it in quotes, which the shell then reads as one word. With FAIL set, the
  // script logs "domain" and then exits with 1.
  std::ofstream(script) << "#!/bin/sh\necho \"$*\" >> " << log << "\n[ \"$1\" != fail ] || exit 1\n"
                        << "[ -z \"$FAIL\" ] || [ \"$1\" != domain ] || exit 1\n";
  fs::permissions(script, fs::perms::owner_all);
  ResolverOptions o{.mode = ResolverOptions::Mode::resolved, .resolvectl = script.string()};
  auto change = planResolver(o, "nvtun0", kServers);
  EXPECT_EQ(change.mode, ResolverChange::Mode::resolved);
  applyResolver(change, o, kServers);
  EXPECT_TRUE(restoreResolver(change, o));
  EXPECT_EQ(read(log), "dns nvtun0 192.0.2.53 fd4e:6572:6176::53\ndomain nvtun0 ~.\nrevert nvtun0\n");

  // A refusal undoes what was set and fails the start.
  fs::remove(log);
  // The script sees this variable because the child is spawned with the test's own environment.
  setenv("FAIL", "1", 1);
  EXPECT_THROW(applyResolver(change, o, kServers), std::runtime_error);
  unsetenv("FAIL");
  // The log reads as before, but here the revert comes from applyResolver itself, since
  // restoreResolver was not called.
  EXPECT_EQ(read(log), "dns nvtun0 192.0.2.53 fd4e:6572:6176::53\ndomain nvtun0 ~.\nrevert nvtun0\n");
}
