// Test aid: network namespaces that a test makes for itself, the veth links and TUN devices in
// them, and the processes and threads that run inside them. Names carry the process id, so runs
// side by side never meet, and namespaces left by a run that died are removed by the next one.
// Needs root.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace nv::testing::netns {

// The whole file, or empty.
inline std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Runs a shell command line with its output discarded (its errors too unless `showErrors`);
// true when it exited with 0.
inline bool shell(const std::string& script, bool showErrors = false) {
  std::string cmd = "{ " + script + "; } >/dev/null" + (showErrors ? "" : " 2>&1");
  return std::system(cmd.c_str()) == 0;
}

// "ip -n <ns> ", or "ip " for the calling thread's own namespace (an empty name).
inline std::string ip(const std::string& ns) { return ns.empty() ? "ip " : "ip -n " + ns + " "; }

// A veth pair between two namespaces (empty: the calling thread's own).
inline std::string vethPair(const std::string& nsA, const std::string& devA, const std::string& nsB,
                            const std::string& devB) {
  return "ip link add " + devA + (nsA.empty() ? "" : " netns " + nsA) + " type veth peer name " + devB +
         (nsB.empty() ? "" : " netns " + nsB);
}

// Commands that give a link its addresses ("address/length"; IPv6 ones without duplicate
// detection, so that they are usable at once) and bring it up, with the MTU when one is given.
inline std::string linkUp(const std::string& ns, const std::string& dev, std::initializer_list<std::string> addresses,
                          int mtu = 0) {
  std::string s;
  for (const auto& a : addresses)
    s += ip(ns) + "addr add " + a + " dev " + dev + (a.find(':') != std::string::npos ? " nodad" : "") + "; ";
  return s + ip(ns) + "link set " + dev + (mtu > 0 ? " mtu " + std::to_string(mtu) : "") + " up";
}

// Reverse-path filtering off (the rigs route asymmetrically) and ICMP sockets for everyone.
inline std::string openSysctls(const std::string& ns) {
  return "ip netns exec " + ns +
         " sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0"
         " net.ipv4.ping_group_range=\"0 2147483647\"";
}

// Moves the calling thread into a new network namespace with no name: it goes with the last
// thread and socket in it, so there is nothing to remove and nothing to collide with. Threads
// started afterwards start in it. Its loopback comes up with the given addresses on it.
inline bool enterPrivate(std::initializer_list<std::string> loopback = {}) {
  return ::unshare(CLONE_NEWNET) == 0 && shell("set -e; " + linkUp("", "lo", loopback), true);
}

// A set of named namespaces, <prefix><pid><suffix> for each suffix, removed (with their
// /etc/netns files) when the object goes.
class Namespaces {
 public:
  Namespaces(std::string prefix, std::vector<std::string> suffixes) : prefix_(std::move(prefix)) {
    const std::string tag = prefix_ + std::to_string(::getpid());
    for (auto& s : suffixes) names_.push_back(tag + s);
    suffixes_ = std::move(suffixes);
  }
  ~Namespaces() { remove(); }
  Namespaces(const Namespaces&) = delete;
  Namespaces& operator=(const Namespaces&) = delete;

  const std::string& operator[](size_t i) const { return names_.at(i); }
  const std::vector<std::string>& names() const { return names_; }

  // Removes what earlier runs whose process is gone left behind, and this process's own
  // leftovers, then adds each namespace with its loopback up.
  bool create() {
    sweep();
    for (const auto& n : names_) del(n);
    made_ = true;
    std::string s = "set -e";
    for (const auto& n : names_) s += "; ip netns add " + n + "; ip -n " + n + " link set lo up";
    return shell(s, true);
  }
  void remove() {
    if (made_)
      for (const auto& n : names_) del(n);
    made_ = false;
  }

 private:
  static void del(const std::string& name) {
    shell("ip netns del " + name);
    std::error_code ec;
    std::filesystem::remove_all("/etc/netns/" + name, ec);
  }
  void sweep() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/run/netns", ec)) {
      std::string name = e.path().filename().string();
      if (name.rfind(prefix_, 0) != 0) continue;
      size_t end = name.find_first_not_of("0123456789", prefix_.size());
      if (end == prefix_.size()) continue;
      std::string pid = name.substr(prefix_.size(), end == std::string::npos ? std::string::npos : end - prefix_.size());
      std::string suffix = end == std::string::npos ? "" : name.substr(end);
      bool ours = false;
      for (const auto& s : suffixes_) ours = ours || s == suffix;
      if (ours && !std::filesystem::exists("/proc/" + pid)) del(name);
    }
  }

  std::string prefix_;
  std::vector<std::string> suffixes_, names_;
  bool made_ = false;
};

// The calling thread inside a named namespace until the guard goes; sockets and devices made
// meanwhile belong there, and threads started meanwhile stay there.
class InNamespace {
 public:
  explicit InNamespace(const std::string& ns) {
    back_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    ok_ = back_ >= 0 && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
  }
  ~InNamespace() {
    if (back_ >= 0) {
      ::setns(back_, CLONE_NEWNET);
      ::close(back_);
    }
  }
  InNamespace(const InNamespace&) = delete;
  InNamespace& operator=(const InNamespace&) = delete;
  bool ok() const { return ok_; }

 private:
  int back_ = -1;
  bool ok_ = false;
};

// Runs fn on a thread of its own inside the namespace and waits for it; false when the thread
// could not enter it.
template <class F>
bool onThreadIn(const std::string& ns, F fn) {
  bool ok = false;
  std::thread([&] {
    int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ok = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    if (ok) fn();
  }).join();
  return ok;
}

// A spawned process, ended (SIGTERM, then SIGKILL) by its pid when the object goes.
class Process {
 public:
  Process() = default;
  Process(pid_t pid, std::string log) : pid_(pid), log_(std::move(log)) {}
  Process(Process&& o) noexcept : pid_(o.pid_), log_(std::move(o.log_)) { o.pid_ = -1; }
  Process& operator=(Process&& o) noexcept {
    if (this != &o) {
      stop();
      pid_ = o.pid_;
      log_ = std::move(o.log_);
      o.pid_ = -1;
    }
    return *this;
  }
  ~Process() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status;
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill9();
  }
  void kill9() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  bool running() { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  pid_t pid() const { return pid_; }
  const std::string& log() const { return log_; }
  std::string output() const { return readAll(log_); }

 private:
  pid_t pid_ = -1;
  std::string log_;
};

// The outcome of a finished command.
struct RunResult {
  int status = -1;  // exit status, or -1 when it did not end on its own in time
  std::string out;  // standard output and error
};

// Forks `ip netns exec ns argv...` (argv alone for an empty name, in the caller's namespace)
// with a small environment plus `env`; output and errors into the log file, standard input and
// output on the given descriptors when they are set. The child dies with this process.
inline pid_t launch(const std::string& ns, const std::vector<std::string>& argv, const std::string& log,
                    const std::vector<std::string>& env = {}, int in = -1, int out = -1) {
  int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (logFd < 0) return -1;
  std::vector<std::string> full = {"/usr/sbin/ip", "netns", "exec", ns};
  if (ns.empty()) full.clear();
  full.insert(full.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  for (auto& a : full) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> envs = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
  envs.insert(envs.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    // A test that dies (a sanitizer abort) takes its servers with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(125);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(in >= 0 ? in : devnull, 0);
    ::dup2(out >= 0 ? out : logFd, 1);
    ::dup2(logFd, 2);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(logFd);
  return pid;
}

// Runs argv in the namespace (see launch) and waits for it, at most `timeout`; killed after it.
inline RunResult run(const std::string& ns, const std::vector<std::string>& argv, std::chrono::seconds timeout,
                     const std::string& log, const std::vector<std::string>& env = {}) {
  RunResult r;
  pid_t pid = launch(ns, argv, log, env);
  if (pid < 0) return r;
  int status = 0;
  bool ended = false;
  for (auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  } else if (WIFEXITED(status)) {
    r.status = WEXITSTATUS(status);
  }
  r.out = readAll(log);
  return r;
}

}  // namespace nv::testing::netns
