#include "clients/linux/Platform/settings/settings.hpp"

#include <cstdlib>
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

std::string_view trim(std::string_view s) {
  constexpr std::string_view space = " \t\r\f\v";
  auto b = s.find_first_not_of(space);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(space);
  return s.substr(b, e - b + 1);
}

std::string envPath(const char* name) {
  const char* v = std::getenv(name);
  return v && *v == '/' ? std::string(v) : std::string();
}

}  // namespace

Settings Settings::parse(std::string_view text) {
  Settings s;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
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
      f.values = path.empty() ? Settings() : Settings::load(path);
    }
    if (auto v = f.values->get(key)) return v;
  }
  auto it = builtIn().find(key);
  if (it == builtIn().end()) return std::nullopt;
  return it->second;
}

void testhooks::use(Settings values) {
  auto& f = fileValues();
  std::lock_guard lk(f.mu);
  f.values = std::move(values);
}

}  // namespace nv::settings
