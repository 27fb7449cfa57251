// Opening links and applications, in place of the platform's shared workspace: each open runs
// in a process of its own, so that no TLS stack of a browser or a desktop library comes near
// this one.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace nv::platform {

class URLOpener {
 public:
  virtual ~URLOpener() = default;
  // Opens the link with the desktop's handler; true when the handler took it.
  virtual bool open(const std::string& url) = 0;
  // The desktop entry of an application, by its id ("org.gnome.Settings"), or none.
  virtual std::optional<std::filesystem::path> applicationLocation(const std::string& id) = 0;
  // Launches the application of the desktop entry; nothing is reported.
  virtual void openApplication(const std::filesystem::path& entry) = 0;
};

// A link for an opener: a scheme of letters, digits, "+", "-" and "." after a letter, then ":",
// and no control characters, so that it can never read as an option of the opener's command.
bool openableURL(const std::string& url);

class XdgURLOpener final : public URLOpener {
 public:
  struct Options {
    // The opener: the setting "NeravelOpenCommand", else xdg-open.
    std::string openCommand;
    // The launcher of desktop entries: the setting "NeravelLaunchCommand", else "gio launch".
    std::vector<std::string> launchCommand;
    // Where desktop entries are looked for: $XDG_DATA_HOME and $XDG_DATA_DIRS, "applications".
    std::vector<std::filesystem::path> applicationDirs;
    // How long the opener may take to say whether it took the link.
    std::chrono::milliseconds timeout = std::chrono::seconds(15);
  };
  static Options defaults();

  explicit XdgURLOpener(Options options = defaults()) : options_(std::move(options)) {}

  bool open(const std::string& url) override;
  std::optional<std::filesystem::path> applicationLocation(const std::string& id) override;
  void openApplication(const std::filesystem::path& entry) override;

 private:
  Options options_;
};

class FakeURLOpener final : public URLOpener {
 public:
  // Links that open; every other link fails.
  std::vector<std::string> opens;
  std::map<std::string, std::filesystem::path> applications;

  bool open(const std::string& url) override;
  std::optional<std::filesystem::path> applicationLocation(const std::string& id) override;
  void openApplication(const std::filesystem::path& entry) override;

  // Everything asked, in order: "open <url>", "locate <id>", "launch <entry>".
  std::vector<std::string> calls() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace nv::platform
