/*
 * Hands links and desktop entries to external commands, and offers a fake that records what it was
 * asked. Opening a link checks its form, spawns the opener and polls for its exit status up to a
 * deadline. Launching an application spawns the launcher and leaves a detached thread to collect
 * it. Both go through one spawn helper, which puts the child in its own process group so that a
 * timeout can kill the opener together with the helpers still in its group.
 */
#include "clients/linux/Platform/opener/url_opener.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "clients/linux/Platform/settings/settings.hpp"

// Handed to posix_spawnp so that the child gets this process's environment.
extern char** environ;

namespace nv::platform {
namespace fs = std::filesystem;

namespace {

// Splits on white space alone, with no quoting: "gio launch" gives two words, and a path
// containing a space would be cut in two.
std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Starts argv with standard input and output on /dev/null, in a process group of its own;
// -1 when it cannot start.
pid_t spawn(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  // The pointers refer into argv, which outlives the spawn call. The array needs the closing null
  // that exec-style calls look for.
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose id is the child's pid; open() relies on this when it signals
  // -pid.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return pid;
}

}  // namespace

bool openableURL(const std::string& url) {
  auto colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  if (!std::isalpha(static_cast<unsigned char>(url[0]))) return false;
  for (size_t i = 0; i < colon; ++i) {
    char c = url[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return std::none_of(url.begin(), url.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

XdgURLOpener::Options XdgURLOpener::defaults() {
  Options o;
  o.openCommand = settings::get("NeravelOpenCommand").value_or("xdg-open");
  auto launch = words(settings::get("NeravelLaunchCommand").value_or("gio launch"));
  o.launchCommand = launch;
  // A relative or empty XDG_DATA_HOME is passed over in favour of HOME. The user's directory goes
  // in first, so its entries win over system ones in applicationLocation.
  if (const char* h = std::getenv("XDG_DATA_HOME"); h && *h == '/') o.applicationDirs.push_back(fs::path(h) / "applications");
  else if (const char* home = std::getenv("HOME"); home && *home == '/')
    o.applicationDirs.push_back(fs::path(home) / ".local/share/applications");
  std::string dirs = "/usr/local/share:/usr/share";
  // An empty XDG_DATA_DIRS counts as unset and keeps the two default directories.
  if (const char* d = std::getenv("XDG_DATA_DIRS"); d && *d) dirs = d;
  std::stringstream ss(dirs);
  for (std::string d; std::getline(ss, d, ':');)
    if (!d.empty() && d.front() == '/') o.applicationDirs.push_back(fs::path(d) / "applications");
  return o;
}

// Blocks the caller until the opener exits or the timeout passes. True means a normal exit with
// status 0; death by a signal counts as failure.
bool XdgURLOpener::open(const std::string& url) {
  if (!openableURL(url)) return false;
  pid_t pid = spawn({options_.openCommand, url});
  if (pid < 0) return false;
  int status = 0;
  for (auto until = std::chrono::steady_clock::now() + options_.timeout;;) {
    // WNOHANG returns 0 while the child runs, which leads to the deadline check and a 10 ms sleep.
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0) return false;
    if (std::chrono::steady_clock::now() > until) {
      // A handler that neither opens nor fails counts as a failure.
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::optional<fs::path> XdgURLOpener::applicationLocation(const std::string& id) {
  // The id becomes a file name, so a slash or a leading dot is refused to keep the lookup inside
  // the listed directories.
  if (id.empty() || id.find('/') != std::string::npos || id.front() == '.') return std::nullopt;
  for (const auto& d : options_.applicationDirs) {
    auto p = d / (id + ".desktop");
    if (::access(p.c_str(), R_OK) == 0) return p;
  }
  return std::nullopt;
}

void XdgURLOpener::openApplication(const fs::path& entry) {
  // The entry goes last: "gio launch" with /x/a.desktop runs as gio, launch, /x/a.desktop.
  auto argv = options_.launchCommand;
  argv.push_back(entry.string());
  pid_t pid = spawn(argv);
  if (pid < 0) return;
  // Nobody waits for the launcher; a thread of its own reaps it.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
}

// The call is recorded before the outcome is decided, so failed opens also show up in calls().
bool FakeURLOpener::open(const std::string& url) {
  std::lock_guard lk(mu_);
  calls_.push_back("open " + url);
  return std::find(opens.begin(), opens.end(), url) != opens.end();
}

std::optional<fs::path> FakeURLOpener::applicationLocation(const std::string& id) {
  std::lock_guard lk(mu_);
  calls_.push_back("locate " + id);
  auto it = applications.find(id);
  if (it == applications.end()) return std::nullopt;
  return it->second;
}

void FakeURLOpener::openApplication(const fs::path& entry) {
  std::lock_guard lk(mu_);
  calls_.push_back("launch " + entry.string());
}

std::vector<std::string> FakeURLOpener::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

}  // namespace nv::platform
