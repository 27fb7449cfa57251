// The database shared with other processes: a second writer waits for the write lock, and a
// writer killed mid-write loses no committed line and leaves the file sound.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <regex>
#include <set>
#include <thread>

#include "clients/linux/Shared/journal/journal_testing.hpp"
#include "clients/linux/Shared/journal/storage.hpp"

extern char** environ;

using namespace nv::journal;
using namespace nv::journal::test;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

// The helper program, its stdout read line by line.
class Child {
 public:
  Child(const std::string& program, std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envs(env);
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);  // earlier entries win
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      execve(program.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      wait();
    }
    close(out_);
  }

  // The next line, or none at end of output; waits at most 60 s.
  std::optional<std::string> line() {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        auto l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 60000) != 1) return std::nullopt;
      char chunk[4096];
      ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, size_t(n));
    }
  }
  void killHard() { kill(pid_, SIGKILL); }
  // The exit status as waitpid reports it.
  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  // The same, or none when the process has not ended within the time.
  std::optional<int> waitFor(milliseconds limit) {
    for (auto until = steady_clock::now() + limit; steady_clock::now() < until;) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
};

class Processes : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path dir = tmp.path / "Diagnostics";
  std::string helper = NV_JOURNAL_HELPER;

  std::multiset<long> attempts() {
    std::multiset<long> out;
    std::regex re("\"attempt\":(\\d+)");
    for (auto& l : Db(dir / "history.sqlite3").column("SELECT line FROM event")) {
      std::smatch m;
      if (std::regex_search(l, m, re)) out.insert(std::stol(m[1]));
    }
    return out;
  }
};

}  // namespace

TEST_F(Processes, TwoWritersAtOnce) {
  JournalStorage store(dir);
  Child child(helper, {"write", dir.string(), "300"});
  for (int i = 0; i < 300; ++i)
    store.append("ui_open", {{"attempt", std::to_string(i)}}, system_clock::now());
  int status = child.wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  auto seen = attempts();
  EXPECT_EQ(seen.size(), 600u);
  for (long i = 0; i < 300; ++i) EXPECT_EQ(seen.count(i), 2u) << i;
}

TEST_F(Processes, WriterWaitsForTheOtherProcessesLock) {
  JournalStorage store(dir);
  Child child(helper, {"hold", dir.string(), "1500"});
  ASSERT_EQ(child.line(), "locked");
  auto start = steady_clock::now();
  EXPECT_NO_THROW(store.append("ui_open", {{"attempt", "1"}}, system_clock::now()));
  // It could only get in once the other process committed.
  EXPECT_GE(steady_clock::now() - start, milliseconds(500));
  EXPECT_EQ(child.line(), "done");
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(attempts(), (std::multiset<long>{1, 999}));
}

TEST_F(Processes, KilledWriterLosesNoCommittedLine) {
  std::mt19937 rng(12345);
  std::set<long> announced, unannounced;  // the latter: the one line a round may commit unseen
  for (long round = 0; round < 5; ++round) {
    long start = round * 1000000;
    Child child(helper, {"write", dir.string(), "100000000", std::to_string(start)});
    long stopAfter = start + 20 + long(rng() % 200), last = -1;
    while (last < stopAfter) {
      auto l = child.line();
      ASSERT_TRUE(l) << "helper ended early";
      last = std::stol(*l);
      announced.insert(last);
    }
    child.killHard();
    // What it announced before it died may still sit in the pipe.
    while (auto l = child.line()) {
      last = std::stol(*l);
      announced.insert(last);
    }
    int status = child.wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    unannounced.insert(last + 1);

    // The file is sound and still writable, and holds each announced line exactly once.
    JournalStorage store(dir);
    Db db(dir / "history.sqlite3");
    EXPECT_EQ(db.column("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    auto seen = attempts();
    for (long a : announced) ASSERT_EQ(seen.count(a), 1u) << "round " << round << " line " << a;
    for (long a : seen) ASSERT_TRUE(announced.count(a) || unannounced.count(a)) << a;
    store.append("ui_open", {{"phase", "opened"}}, system_clock::now());
  }
}

TEST_F(Processes, TunnelHostRecordsNothing) {
  fs::path data = tmp.path / "data";
  std::ofstream(tmp.path / "neravel.conf") << "NeravelAppGroup=group.test\n";
  std::vector<std::string> env = {"XDG_DATA_HOME=" + data.string(), "NERAVEL_CONFIG=" + (tmp.path / "neravel.conf").string()};
  fs::create_directories(tmp.path / "bin");
  fs::copy_file(helper, tmp.path / "bin" / "neravel-tunnel");

  Child tunnel((tmp.path / "bin" / "neravel-tunnel").string(), {"record"}, env);
  EXPECT_EQ(tunnel.line(), "provider=1 recent=0");
  EXPECT_EQ(tunnel.wait(), 0);
  EXPECT_FALSE(fs::exists(data / "group.test"));
  // Its journal lives in its own Application Support folder.
  EXPECT_EQ(Db(data / "neravel-tunnel" / "Diagnostics" / "history.sqlite3").column("SELECT count(*) FROM event"),
            std::vector<std::string>{"0"});

  Child app(helper, {"record"}, env);
  EXPECT_EQ(app.line(), "provider=0 recent=1");
  EXPECT_EQ(app.wait(), 0);
  EXPECT_EQ(Db(data / "group.test" / "Diagnostics" / "history.sqlite3").column("SELECT count(*) FROM event"),
            std::vector<std::string>{"1"});
}

// The process ends while its journal's thread still writes: statics are destroyed on the way
// out, and nothing that thread uses may be among them (the sanitizer would stop the process).
TEST_F(Processes, ExitingWhileTheJournalWrites) {
  std::ofstream(tmp.path / "neravel.conf") << "NeravelAppGroup=group.test\n";
  std::vector<std::string> env = {"XDG_DATA_HOME=" + (tmp.path / "data").string(),
                                  "NERAVEL_CONFIG=" + (tmp.path / "neravel.conf").string()};
  Child app(helper, {"exit", "2000"}, env);
  EXPECT_EQ(app.line(), "recorded");
  auto status = app.waitFor(seconds(30));
  ASSERT_TRUE(status) << "the exit hung";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
}
