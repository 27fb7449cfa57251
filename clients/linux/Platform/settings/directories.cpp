/*
 * Works out where the process keeps its data and creates directories with exact modes. The lookups
 * build on each other: dataHome falls back to the home directory, and both the group container and
 * the application's own folder are appended to its result. Only applicationSupportDirectory and
 * makeDirectories touch the disk to create anything; the other lookups just form paths and return
 * nullopt when there is no base.
 */
#include "clients/linux/Platform/settings/directories.hpp"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <vector>

namespace nv::settings {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& p, int err) {
  throw fs::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

// A relative or empty HOME is ignored in favour of the password database, whose entry must be
// absolute too.
std::optional<fs::path> home() {
  if (const char* h = std::getenv("HOME"); h && *h == '/') return fs::path(h);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* out = nullptr;
  // getpwuid_r returns 0 with a null result when the user has no entry, so both are checked.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out && out->pw_dir && *out->pw_dir == '/')
    return fs::path(out->pw_dir);
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> dataHome() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') return fs::path(x);
  if (auto h = home()) return *h / ".local" / "share";
  return std::nullopt;
}

std::optional<fs::path> appGroupContainer(std::string_view group) {
  // The group becomes a single path step; a NUL would cut the path short at the system call.
  if (group.empty() || group == "." || group == ".." || group.find('/') != std::string_view::npos ||
      group.find('\0') != std::string_view::npos)
    return std::nullopt;
  auto base = dataHome();
  if (!base) return std::nullopt;
  return *base / std::string(group);
}

fs::path applicationSupportDirectory() {
  auto base = dataHome();
  if (!base) fail("no home directory", fs::path(), ENOENT);
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  // The folder is named after the running executable, with a fixed name if the link can't be read.
  auto dir = *base / (ec || exe.filename().empty() ? fs::path("neravel") : exe.filename());
  makeDirectories(dir, 0700);
  return dir;
}

void makeDirectories(const fs::path& path, mode_t mode) {
  fs::path p = path.lexically_normal();
  if (!p.empty() && !p.has_filename()) p = p.parent_path();  // trailing "/"
  std::vector<fs::path> missing;
  // Climbs until something exists. For /keep/a/b with only /keep present, missing becomes b, a;
  // the loop further down runs it backwards so that parents come first.
  for (fs::path q = p; !q.empty(); q = q.parent_path()) {
    struct stat st {};
    if (::stat(q.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) fail("not a directory", q, ENOTDIR);
      break;
    }
    // Only ENOENT means "to be created"; a file in the middle of the path gives ENOTDIR and ends
    // here.
    if (errno != ENOENT) fail("cannot inspect directory", q, errno);
    missing.push_back(q);
    if (q == q.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) != 0) {
      if (errno != EEXIST) fail("cannot create directory", *it, errno);
      struct stat st {};
      if (::stat(it->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) fail("not a directory", *it, ENOTDIR);
      continue;  // made by someone else meanwhile: keep its mode
    }
    // mkdir applies the umask; the new directory gets exactly the mode asked for.
    if (::chmod(it->c_str(), mode) != 0) fail("cannot set directory mode", *it, errno);
  }
}

}  // namespace nv::settings
