/*
 * Reads and writes the key=value config file and answers lookups from it, with the build's values
 * as fallback. The first get or set fills a process-wide cache guarded by a mutex, and later
 * lookups never reread the file. A set rewrites the file through a temporary and a rename, then
 * updates the cache, so memory changes only once the disk has.
 */
#include "clients/linux/Platform/settings/settings.hpp"

#include "clients/linux/Platform/settings/directories.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace nv::settings {
namespace {

// What the build puts into the property list.
const std::map<std::string, std::string, std::less<>>& builtIn() {
  static const std::map<std::string, std::string, std::less<>> values = {
      {"NeravelAppGroup", "neravel"},
      {"NeravelKeychainGroup", "group.app.neravel.vpn"},
      // The enrollment endpoint file among the application's data.
      {"NeravelEnrollmentBootstrap", NV_DATA_DIR "/bootstrap.json"},
  };
  return values;
}

// "\n" isn't in the set because callers split at it first; "\r" is, so files with CRLF line ends
// parse the same.
std::string_view trim(std::string_view s) {
  constexpr std::string_view space = " \t\r\f\v";
  auto b = s.find_first_not_of(space);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(space);
  return s.substr(b, e - b + 1);
}

// Treats an unset, empty or relative value alike, returning "" so that the caller moves on to its
// next choice.
std::string envPath(const char* name) {
  const char* v = std::getenv(name);
  return v && *v == '/' ? std::string(v) : std::string();
}

}  // namespace

Settings Settings::parse(std::string_view text) {
  Settings s;
  while (!text.empty()) {
    auto nl = text.find('\n');
    // On a last line without "\n", nl is npos and substr takes all that remains.
    auto line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    // The first "=" separates, so "k=a=b" gives the value "a=b".
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = trim(line.substr(0, eq));
    if (key.empty()) continue;
    s.values_[std::string(key)] = std::string(trim(line.substr(eq + 1)));
  }
  return s;
}

Settings Settings::load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream buf;
  buf << in.rdbuf();
  return parse(buf.str());
}

std::optional<std::string> Settings::get(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::string configPath() {
  // Unlike the two variables below, this one is taken as it stands, even when relative.
  if (const char* p = std::getenv("NERAVEL_CONFIG"); p && *p) return p;
  if (auto x = envPath("XDG_CONFIG_HOME"); !x.empty()) return x + "/neravel/neravel.conf";
  if (auto h = envPath("HOME"); !h.empty()) return h + "/.config/neravel/neravel.conf";
  return {};
}

namespace {

struct FileValues {
  std::mutex mu;
  std::optional<Settings> values;
};

FileValues& fileValues() {
  // Allocated once and never deleted, so lookups made while static objects are being destroyed
  // still find a live mutex.
  static FileValues* f = new FileValues;
  return *f;
}

}  // namespace

std::optional<std::string> get(std::string_view key) {
  auto& f = fileValues();
  {
    std::lock_guard lk(f.mu);
    if (!f.values) {
      auto path = configPath();
      // An empty Settings is stored even when there is no path or file, so the attempt isn't
      // repeated.
      f.values = path.empty() ? Settings() : Settings::load(path);
    }
    // A key present with an empty value counts as found and hides the built-in one.
    if (auto v = f.values->get(key)) return v;
  }
  auto it = builtIn().find(key);
  if (it == builtIn().end()) return std::nullopt;
  return it->second;
}

namespace {

bool oneLine(std::string_view s) { return s.find_first_of("\n\r") == std::string_view::npos; }

// The file's text with the key's line replaced (later lines of the same key dropped), or the
// line added at the end.
std::string withLine(std::string_view text, std::string_view key, const std::string& line) {
  // With text "a=1\n#c\na=2", key "a" and line "a = 3", the result is "a = 3\n#c\n": the first
  // match is replaced and the second dropped.
  std::string out;
  bool placed = false;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto raw = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    auto trimmed = trim(raw);
    auto eq = trimmed.find('=');
    // Must recognise a key just as Settings::parse does, or a stale line could survive and win on
    // the next read.
    bool ours = !trimmed.empty() && trimmed.front() != '#' && eq != std::string_view::npos && trim(trimmed.substr(0, eq)) == key;
    if (ours) {
      if (!placed) out += line + "\n";
      placed = true;
      continue;
    }
    // Appends the untrimmed text, so comments and indentation stay as they were.
    out.append(raw);
    out += '\n';
  }
  if (!placed) out += line + "\n";
  return out;
}

bool writeWhole(const std::filesystem::path& path, const std::string& text) {
  auto dir = path.parent_path();
  try {
    if (!dir.empty()) makeDirectories(dir, 0700);
  } catch (const std::filesystem::filesystem_error&) {
    return false;
  }
  // The temporary lies in the target's own directory because rename can't cross file systems;
  // readers see the old file or the new one, never a part.
  std::string temp = path.string() + ".new-" + std::to_string(::getpid());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  bool ok = true;
  while (ok && done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += size_t(n);
  }
  // The data is flushed before the rename, so the new name doesn't point at contents that failed
  // to reach the disk.
  ok = ok && ::fsync(fd) == 0;
  // close stands on the left so that it runs even after an earlier error.
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

}  // namespace

bool set(std::string_view key, std::string_view value) {
  key = trim(key);
  value = trim(value);
  // Refuses what parse would misread: "#k" would become a comment, and "a=b" would split at the
  // wrong place.
  if (key.empty() || key.front() == '#' || key.find('=') != std::string_view::npos || !oneLine(key) || !oneLine(value))
    return false;
  auto path = configPath();
  if (path.empty()) return false;
  std::string current;
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::ostringstream buf;
      buf << in.rdbuf();
      current = buf.str();
    }
  }
  auto& f = fileValues();
  std::lock_guard lk(f.mu);
  // If set comes before any get, the cache starts from the text just read, so the file's other
  // keys aren't lost to later lookups.
  if (!f.values) f.values = Settings::parse(current);
  if (!writeWhole(path, withLine(current, key, std::string(key) + " = " + std::string(value)))) return false;
  f.values->put(std::string(key), std::string(value));
  return true;
}

// Replaces the cache whole; once it holds a value, get no longer loads the file.
void testhooks::use(Settings values) {
  auto& f = fileValues();
  std::lock_guard lk(f.mu);
  f.values = std::move(values);
}

}  // namespace nv::settings
