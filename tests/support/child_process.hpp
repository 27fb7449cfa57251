// A child process for tests that run real servers and tools (resolvers, dig): spawned with its
// output in a file or talked to over pipes, ended by its own pid when the object goes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace nv::testing {

// The full path of a system tool, or empty when it is not installed.
inline std::string toolPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
  for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"})
    if (access((dir + name).c_str(), X_OK) == 0) return dir + name;
  return "";
}

inline bool haveTool(const std::string& name) { return !toolPath(name).empty(); }

class Child {
 public:
  // Standard input and output on pipes the test writes with send() and reads with line();
  // standard error stays the test's.
  struct Piped {};

  // args[0] is a tool name or a path; standard output and error go to `out`. `env` entries come
  // before the test's own environment, so they win.
  Child(std::vector<std::string> args, const std::filesystem::path& out, const std::vector<std::string>& env = {}) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    spawn(args, fa, env);
    posix_spawn_file_actions_destroy(&fa);
  }
  Child(std::vector<std::string> args, Piped, const std::vector<std::string>& env = {}) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    spawn(args, fa, env);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Child() {
    closeInput();
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  bool running() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  void sendSignal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
  }
  // Waits at most `limit` for the child to exit on its own; its exit status (-1 for a signal), or
  // none while it still runs.
  template <class Duration>
  std::optional<int> waitFor(Duration limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int st = 0;
      if (pid_ <= 0) return std::nullopt;
      if (waitpid(pid_, &st, WNOHANG) == pid_) return reaped(st);
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Waits for the child to exit on its own; its exit status, or -1.
  int wait() {
    int st = 0;
    if (pid_ <= 0 || waitpid(pid_, &st, 0) != pid_) return -1;
    return reaped(st);
  }
  // The signal that ended the child once it was waited for; 0 when it exited.
  int endSignal() const { return signal_; }

  // With Piped: one line to the child's input; false when the child no longer reads.
  bool send(const std::string& line) { return sendBytes(line + "\n"); }
  // With Piped: bytes to the child's input as they stand.
  bool sendBytes(std::string_view bytes) {
    while (in_ >= 0 && !bytes.empty()) {
      ssize_t n = ::write(in_, bytes.data(), bytes.size());
      if (n <= 0) return false;
      bytes.remove_prefix(size_t(n));
    }
    return in_ >= 0;
  }
  // The end of its input, which a child reading commands takes as the word to finish.
  void closeInput() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }
  // With Piped: the next line of its output; none at the end of the output or after `limit`.
  std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        auto l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      pollfd p{out_, POLLIN, 0};
      if (out_ < 0 || poll(&p, 1, int(limit.count())) != 1) return std::nullopt;
      char chunk[4096];
      ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, size_t(n));
    }
  }
  // With Piped: the rest of its output, up to its end; none when it stays silent for `limit`.
  std::optional<std::string> rest(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    for (;;) {
      pollfd p{out_, POLLIN, 0};
      if (out_ < 0 || poll(&p, 1, int(limit.count())) != 1) return std::nullopt;
      char chunk[4096];
      ssize_t n = read(out_, chunk, sizeof chunk);
      if (n < 0) return std::nullopt;
      if (n == 0) return std::exchange(buf_, {});
      buf_.append(chunk, size_t(n));
    }
  }

 private:
  void spawn(std::vector<std::string>& args, const posix_spawn_file_actions_t& fa,
             const std::vector<std::string>& env) {
    std::string path = toolPath(args[0]);
    if (path.empty()) return;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envs(env);
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  }
  int reaped(int st) {
    pid_ = -1;
    signal_ = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  pid_t pid_ = -1;
  int signal_ = 0;
  int in_ = -1, out_ = -1;
  std::string buf_;
};

}  // namespace nv::testing
