// Small TCP peers for the selection and enrollment tests: a server that accepts and never
// answers, and a proxy that forwards each connection after a delay (a slow exit server).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nv::testing {

// Listens on host (IPv4 text) at a free port; accepted connections stay open and silent.
class SilentServer {
 public:
  explicit SilentServer(const std::string& host = "127.0.0.1");
  ~SilentServer();
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<int> conns_;
  std::thread thread_;
};

// Listens on host at a free port; each connection waits `delay`, then is relayed to target
// ("127.0.0.1:port") until either side closes.
class DelayProxy {
 public:
  DelayProxy(std::string target, std::chrono::milliseconds delay, const std::string& host = "127.0.0.1");
  ~DelayProxy();
  uint16_t port() const { return port_; }

 private:
  void relay(int client);

  std::string target_;
  std::chrono::milliseconds delay_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> relays_;
  std::thread thread_;
};

}  // namespace nv::testing
