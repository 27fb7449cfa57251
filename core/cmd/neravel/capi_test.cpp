// The C boundary as a packet-tunnel host sees it: through libneravel.so only.
#include "core/cmd/neravel/neravel.h"

#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/cmd/neravel/test_launch.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

const std::string kLaunchText = nv::testlaunch::request();
const char* kLaunch = kLaunchText.c_str();

struct Text {
  char* p;
  explicit Text(char* s) : p(s) {}
  ~Text() { NVFree(p); }
  std::string str() const { return p ? p : "(null)"; }
};

// One engine holds a state directory at a time, so engines that run together get their own.
std::string dir(const std::string& name = "a") {
  static const nv::testing::TempDir root("nv-capi");
  auto d = root.path / name;
  std::filesystem::create_directories(d);
  return d.string();
}

// Drains the engine's log until its first dial has reported itself; the dial then waits on
// an address that never answers, so nothing more is logged for a good while.
std::string firstEvents(uint64_t h) {
  std::string log;
  for (auto until = std::chrono::steady_clock::now() + 20s;
       log.find(R"("phase":"begin")") == std::string::npos && std::chrono::steady_clock::now() < until;) {
    Text t(NVEvents(h));
    if (t.str() != "[]") log += t.str();
    std::this_thread::sleep_for(1ms);
  }
  return log;
}

std::set<pid_t> threads() {
  std::set<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) out.insert(std::stoi(e.path().filename()));
  return out;
}

// Holds threads in a signal handler until released, so that nothing of an engine runs.
std::atomic<int> held{0};
std::atomic<bool> released{false};
void holdThread(int) {
  held.fetch_add(1);
  timespec nap{0, 1000000};
  while (!released.load()) ::nanosleep(&nap, nullptr);
  held.fetch_sub(1);
}

// True while the thread sleeps in epoll_wait: then it holds no lock that others may need.
bool sleepsInPoll(pid_t t) {
  std::ifstream f("/proc/self/task/" + std::to_string(t) + "/syscall");
  long nr = -1;
  f >> nr;
  return nr == SYS_epoll_wait || nr == SYS_epoll_pwait || nr == 441 /* epoll_pwait2 */;
}

// Holds the given threads, each once it sleeps in epoll_wait, until it goes out of scope.
class Hold {
 public:
  explicit Hold(const std::vector<pid_t>& threads) {
    struct sigaction hold = {};
    hold.sa_handler = holdThread;
    ::sigaction(SIGUSR2, &hold, &old_);
    for (pid_t t : threads) {
      for (auto until = std::chrono::steady_clock::now() + 10s; !sleepsInPoll(t) && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(1ms);
      if (sleepsInPoll(t) && ::syscall(SYS_tgkill, ::getpid(), t, SIGUSR2) == 0) ++count_;
    }
    for (auto until = std::chrono::steady_clock::now() + 10s; held < count_ && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(1ms);
  }
  ~Hold() {
    released = true;
    for (auto until = std::chrono::steady_clock::now() + 10s; held > 0 && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(1ms);
    ::sigaction(SIGUSR2, &old_, nullptr);
  }
  bool all(size_t n) const { return count_ == int(n) && held == count_; }

 private:
  struct sigaction old_ = {};
  int count_ = 0;
};

// gtest_discover_tests runs each case in its own process, so this one sees the first handles.
TEST(CInterface, HandlesCountFromOneAcrossKinds) {
  uint64_t a = NVStart(kLaunch, 1, dir().c_str());
  uint64_t b = NVBeginEnrollment();
  uint64_t c = NVStart(kLaunch, 1, dir("c").c_str());
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 2u);
  EXPECT_EQ(c, 3u);
  EXPECT_EQ(NVStart("not json", 1, dir().c_str()), 0u);
  EXPECT_EQ(NVBeginEnrollment(), 4u) << "refused starts take no handle";
  EXPECT_EQ(NVStart(kLaunch, 1, dir().c_str()), 0u) << "the directory is held by the first engine";
  NVStop(a);
  NVStop(c);
  uint64_t d = NVStart(kLaunch, 1, dir().c_str());
  EXPECT_EQ(d, 5u) << "handles are never reused";
  NVStop(d);
}

TEST(CInterface, StartRefusals) {
  std::string big(4 * 1024 * 1024 + 1, ' ');
  std::memcpy(big.data(), kLaunch, std::strlen(kLaunch));
  EXPECT_EQ(NVStart(big.c_str(), 1, dir().c_str()), 0u);
  big.pop_back();
  uint64_t h = NVStart(big.c_str(), 1, dir().c_str());
  EXPECT_NE(h, 0u) << "exactly 4 MiB is read";
  NVStop(h);
  EXPECT_EQ(NVStart(kLaunch, 1, ""), 0u);
  EXPECT_EQ(NVStart(kLaunch, 1, nullptr), 0u);
  EXPECT_EQ(NVStart(kLaunch, 1, "relative/dir"), 0u);
  EXPECT_EQ(NVStart(nullptr, 1, dir().c_str()), 0u);
  EXPECT_EQ(NVStart((kLaunchText + "\xff").c_str(), 1, dir().c_str()), 0u);
  for (int32_t window : {0, 30001, -1}) EXPECT_EQ(NVStartAutomatic(kLaunch, 1, dir().c_str(), "id", "n", window), 0u);
  EXPECT_EQ(NVStartAutomatic(kLaunch, 0, dir().c_str(), "id", "n", 1000), 0u);
}

TEST(CInterface, InputAndReadCodes) {
  uint64_t h = NVStart(kLaunch, 1, dir().c_str());
  ASSERT_NE(h, 0u);
  std::vector<uint8_t> pkt(1281, 0x45);
  EXPECT_EQ(NVInput(h + 1000, pkt.data(), 20), -1);
  EXPECT_EQ(NVInput(h + 1000, nullptr, 0), -1) << "unknown handle wins over bad arguments";
  EXPECT_EQ(NVInput(h, nullptr, 20), 0);
  EXPECT_EQ(NVInput(h, pkt.data(), 0), 0);
  EXPECT_EQ(NVInput(h, pkt.data(), -5), 0);
  EXPECT_EQ(NVInput(h, pkt.data(), 1281), 0);
  EXPECT_EQ(NVInput(h, pkt.data(), 1280), 1);

  std::vector<uint8_t> buf(1280);
  EXPECT_EQ(NVRead(h + 1000, buf.data(), 1280), -1);
  EXPECT_EQ(NVRead(h, nullptr, 1280), -1);
  EXPECT_EQ(NVRead(h, buf.data(), 1279), -1) << "a buffer below the MTU is refused at once";

  NVStop(h);
  EXPECT_EQ(NVInput(h, pkt.data(), 20), -1);
  EXPECT_EQ(NVRead(h, buf.data(), 1280), -1);
}

TEST(CInterface, InputNeverWaitsInABurst) {
  auto before = threads();
  uint64_t h = NVStart(kLaunch, 1, dir().c_str());
  ASSERT_NE(h, 0u);
  ASSERT_NE(firstEvents(h).find(R"("phase":"begin")"), std::string::npos);
  std::vector<pid_t> engine;
  for (pid_t t : threads())
    if (!before.count(t)) engine.push_back(t);
  ASSERT_FALSE(engine.empty());
  // The burst's thread is made first: nothing that might take a lock runs here while the
  // engine is held.
  std::atomic<bool> go{false}, finished{false};
  std::atomic<int> taken{0}, full{0}, other{0};
  std::thread burst([&] {
    while (!go) std::this_thread::sleep_for(1ms);
    uint8_t pkt[20] = {0x45};
    for (int i = 0; i < 2000; ++i) {
      int32_t r = NVInput(h, pkt, sizeof pkt);
      (r == 1 ? taken : r == 0 ? full : other)++;
    }
    finished = true;
  });
  bool allHeld = false;
  int queuedWhileHeld = 0;
  {
    // With the engine's threads held (idle: its dial is waiting), nothing drains the queue:
    // a burst fills it and the rest is dropped at once. An input that waited for room would
    // not return before the hold ends.
    Hold hold(engine);
    allHeld = hold.all(engine.size());
    go = true;
    for (auto until = std::chrono::steady_clock::now() + 10s; allHeld && !finished && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(1ms);
    queuedWhileHeld = taken;
  }
  go = true;
  bool returned = finished.load();
  burst.join();
  ASSERT_TRUE(allHeld) << "the engine's threads were not all found idle";
  EXPECT_TRUE(returned) << "NVInput waited with " << queuedWhileHeld << " packets queued";
  // 128 in the queue, and perhaps one already handed to the engine's waiting reader.
  EXPECT_GE(taken.load(), 128);
  EXPECT_LE(taken.load(), 129);
  EXPECT_EQ(other.load(), 0);
  NVStop(h);
}

TEST(CInterface, BlockedReadReturnsOnStop) {
  uint64_t h = NVStart(kLaunch, 1, dir().c_str());
  ASSERT_NE(h, 0u);
  std::thread stopper([h] {
    std::this_thread::sleep_for(30ms);
    NVStop(h);
  });
  std::vector<uint8_t> buf(1500);
  EXPECT_EQ(NVRead(h, buf.data(), int32_t(buf.size())), -1);
  stopper.join();
}

TEST(CInterface, EventsStopAndFinish) {
  uint64_t h = NVStart(kLaunch, 1, dir().c_str());
  ASSERT_NE(firstEvents(h).find(R"("phase":"begin")"), std::string::npos);
  EXPECT_EQ(Text(NVEvents(h)).str(), "[]") << "a second drain with nothing new in between";
  EXPECT_EQ(NVEvents(h + 1000), nullptr);
  Text fin(NVFinish(h));
  ASSERT_NE(fin.p, nullptr);
  EXPECT_EQ(std::string(fin.p).rfind(R"([{"direct_dns":0,"direct_tcp":0,"direct_udp":0,"event":"routing")", 0), 0u)
      << fin.str();
  EXPECT_EQ(NVFinish(h), nullptr);
  EXPECT_EQ(NVEvents(h), nullptr);
  NVStop(h);

  uint64_t g = NVStart(kLaunch, 1, dir().c_str());
  NVStop(g);
  NVStop(g);
  EXPECT_EQ(NVFinish(g), nullptr) << "finish after stop finds no engine";
  NVPath(g, 2);
  NVCheckPath(g);
  NVFree(nullptr);
}

TEST(CInterface, ConcurrentStopStopsOnce) {
  uint64_t h = NVStart(kLaunch, 1, dir().c_str());
  std::vector<std::thread> ts;
  std::atomic<int> finished{0};
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      char* s = NVFinish(h);
      if (s) finished++;
      NVFree(s);
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(finished.load(), 1);
}

TEST(CInterface, SelectionBoundary) {
  EXPECT_EQ(NVBeginSelection(1, 1000, "[]"), 0u);
  EXPECT_EQ(NVBeginSelection(0, 1000, nullptr), 0u);
  EXPECT_EQ(NVNextSelection(12345), nullptr);
  NVEndSelection(12345);
}

TEST(CInterface, EnrollmentBoundary) {
  uint64_t a = NVBeginEnrollment(), b = NVBeginEnrollment();
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, b);
  int64_t retry = 77;
  char* body = reinterpret_cast<char*>(0x1);
  EXPECT_EQ(NVFetchEnrollment(a, "https://x/", "", "", &retry, nullptr), -3);
  EXPECT_EQ(retry, 77) << "nothing written on -3";
  EXPECT_EQ(NVFetchEnrollment(a, "https://x/", "", "", nullptr, &body), -3);
  EXPECT_EQ(NVFetchEnrollment(999999, nullptr, nullptr, nullptr, &retry, &body), -5);
  EXPECT_EQ(retry, 0);
  EXPECT_EQ(body, nullptr);
  NVEndEnrollment(a);
  EXPECT_EQ(NVFetchEnrollment(a, "https://x/", "", "", &retry, &body), -5);
  NVEndEnrollment(a);
  NVEndEnrollment(b);
}

}  // namespace
