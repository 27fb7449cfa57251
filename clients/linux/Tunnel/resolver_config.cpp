/*
 * Switches the system's name lookup to the tunnel's servers and back, in three steps that share
 * one ResolverChange. planResolver picks systemd-resolved or the file and captures the file's
 * bytes, applyResolver carries the plan out, and restoreResolver undoes it. The plan has to be
 * made before applying, because the rewrite leaves the earlier bytes nowhere but in the plan.
 */
#include "clients/linux/Tunnel/resolver_config.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "clients/linux/Platform/settings/settings.hpp"

extern char** environ;

namespace nv::tunnel {

namespace {

constexpr size_t kResolvConfLimit = 1 << 16;

// Gives the command's exit code, or -1 when it could not be spawned or a signal ended it. No shell
// is involved, so each argument reaches the program unchanged; stderr stays the caller's.
int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  // A signal can interrupt the wait before the child has ended, and status would then be read too
  // early.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Bytes readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
  Bytes out;
  uint8_t buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the read's error is kept first.
      int e = errno;
      ::close(fd);
      throw std::system_error(e, std::generic_category(), "read " + path);
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
    // Checked after each chunk: exactly 65536 bytes pass, one more is refused.
    if (out.size() > kResolvConfLimit) {
      ::close(fd);
      throw std::system_error(EFBIG, std::generic_category(), path);
    }
  }
  ::close(fd);
  return out;
}

// Without O_CREAT a missing file is an error, not a new file.
void writeInPlace(const std::string& path, const Bytes& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      throw std::system_error(e, std::generic_category(), "write " + path);
    }
    // write may take only part: if 60 of 100 bytes went out, the next call starts at 60.
    off += size_t(n);
  }
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

ResolverOptions resolverOptions() {
  ResolverOptions o;
  // An unset or unknown value leaves the mode automatic.
  auto mode = settings::get("NeravelTunnelDNS").value_or("auto");
  if (mode == "resolved") o.mode = ResolverOptions::Mode::resolved;
  else if (mode == "file") o.mode = ResolverOptions::Mode::file;
  // A relative or empty path is ignored and the default stays.
  if (auto p = settings::get("NeravelTunnelResolvConf"); p && !p->empty() && p->front() == '/') o.resolvConf = *p;
  return o;
}

// Tests that the socket's path exists; nothing connects to it.
bool resolvedRuns() { return ::access("/run/systemd/resolve/io.systemd.Resolve", F_OK) == 0; }

ResolverChange planResolver(const ResolverOptions& o, const std::string& link, const std::vector<std::string>& servers) {
  ResolverChange c;
  // An explicit mode skips the probe; only automatic depends on what runs now.
  bool resolved = o.mode == ResolverOptions::Mode::resolved || (o.mode == ResolverOptions::Mode::automatic && resolvedRuns());
  if (resolved) {
    c.mode = ResolverChange::Mode::resolved;
    c.link = link;
    return c;
  }
  c.mode = ResolverChange::Mode::file;
  c.path = o.resolvConf;
  c.original = readFile(c.path);
  std::string text = "# neravel-tunnel: the tunnel's resolver while it is up; the earlier content returns when it ends\n";
  for (const auto& s : servers) text += "nameserver " + s + "\n";
  c.written.assign(text.begin(), text.end());
  return c;
}

void applyResolver(const ResolverChange& c, const ResolverOptions& o, const std::vector<std::string>& servers) {
  if (c.mode == ResolverChange::Mode::resolved) {
    std::vector<std::string> dns = {o.resolvectl, "dns", c.link};
    dns.insert(dns.end(), servers.begin(), servers.end());
    // If "dns" fails, "domain" is not run; a failure of either one reverts the link, so half a
    // setup does not stay.
    if (run(dns) != 0 || run({o.resolvectl, "domain", c.link, "~."}) != 0) {
      run({o.resolvectl, "revert", c.link});
      throw std::runtime_error("resolvectl refused the link's DNS servers");
    }
  } else if (c.mode == ResolverChange::Mode::file) {
    writeInPlace(c.path, c.written);
  }
}

bool restoreResolver(const ResolverChange& c, const ResolverOptions& o) {
  try {
    switch (c.mode) {
      case ResolverChange::Mode::none: return true;
      case ResolverChange::Mode::resolved: return run({o.resolvectl, "revert", c.link}) == 0;
      case ResolverChange::Mode::file:
        // The comparison is byte for byte, so even a single changed byte leaves the file alone.
        if (readFile(c.path) != c.written) return false;
        writeInPlace(c.path, c.original);
        return true;
    }
  } catch (...) {
  }
  return false;
}

}  // namespace nv::tunnel
