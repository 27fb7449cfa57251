// Application settings in place of the information property list: built-in values of the build,
// overridden by a key=value config file that is read once per process. Keys keep the property
// list's names ("NeravelAppGroup", "NeravelSiteAPI", ...).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace nv::settings {

class Settings {
 public:
  // Lines of "key = value"; blank lines and lines starting with "#" are skipped, as are lines
  // without "=". Spaces around key and value are trimmed; a later key replaces an earlier one.
  static Settings parse(std::string_view text);
  // A missing or unreadable file gives no values.
  static Settings load(const std::string& path);

  std::optional<std::string> get(std::string_view key) const;
  void put(std::string key, std::string value) { values_[std::move(key)] = std::move(value); }
  const std::map<std::string, std::string, std::less<>>& values() const { return values_; }

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

// $NERAVEL_CONFIG, else $XDG_CONFIG_HOME/neravel/neravel.conf, else ~/.config/neravel/neravel.conf;
// empty when none of them can be formed.
std::string configPath();

// The process's value for key: the config file's (read at first call), else the build's own.
std::optional<std::string> get(std::string_view key);

// Writes "key = value" into the config file at once, in place of the key's line (the other lines
// stay as they are) or as a new last line, and makes it the process's value. The file is
// replaced whole (mode 0600), its directory made (0700) when missing. False when the file cannot
// be written, or for a key or value that would not read back as one line.
bool set(std::string_view key, std::string_view value);

namespace testhooks {
// Puts these values in place of the config file's for the rest of the process.
void use(Settings values);
}  // namespace testhooks

}  // namespace nv::settings
