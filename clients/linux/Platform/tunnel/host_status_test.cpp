// The client's status of a configuration is a cached value that never waits for the tunnel
// host, also while the host's status subscription is down and the host hangs.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include "clients/linux/Platform/tunnel/host_client.hpp"
#include "clients/linux/Platform/tunnel/host_server.hpp"
#include "tests/support/temp_dir.hpp"

using namespace nv::platform;
using namespace std::chrono_literals;
using wire::Json;
namespace fs = std::filesystem;

namespace {

// Answers a list with one configuration; holds every status request until let go.
class HangingHost final : public HostServer::Handler {
 public:
  std::mutex mu;
  std::condition_variable cv;
  bool hang = true;
  int statusAsked = 0;
  VPNStatus answer = VPNStatus::connected;

  void request(const std::shared_ptr<HostChannel>& ch, const Json& r) override {
    std::unique_lock lk(mu);
    auto op = r.value("op", "");
    if (op == "list") {
      wire::Configuration c;
      c.id = "c1";
      c.status = VPNStatus::disconnected;
      ch->send(wire::ok({{"configurations", Json::array({wire::encode(c)})}}));
    } else if (op == "status") {
      ++statusAsked;
      cv.notify_all();
      cv.wait(lk, [&] { return !hang; });
      ch->send(wire::ok({{"status", int(answer)}}));
    } else {
      ch->send(wire::refusal("unknown request"));
    }
  }
  void letGo() {
    std::lock_guard lk(mu);
    hang = false;
    cv.notify_all();
  }
};

template <class F>
bool eventually(F f) {
  for (int i = 0; i < 500; ++i, std::this_thread::sleep_for(10ms))
    if (f()) return true;
  return false;
}

}  // namespace

TEST(HostStatus, ReadingItNeverWaitsForTheHost) {
  nv::testing::TempDir tmp("nv-hoststatus");
  const fs::path dir = tmp.path;
  HangingHost host;
  {
    HostServer server(dir / "tunnel.sock", host, 0666, 0755, {});
    HostTunnelManagers managers({.socket = dir / "tunnel.sock", .timeout = 30s});
    auto all = managers.loadAll();
    ASSERT_EQ(all.size(), 1u);
    auto connection = all[0].connection;

    // No subscription: the read gives what is known and asks the host in the background, once.
    EXPECT_EQ(connection->status(), VPNStatus::disconnected);
    {
      std::unique_lock lk(host.mu);
      ASSERT_TRUE(host.cv.wait_for(lk, 5s, [&] { return host.statusAsked == 1; }));
    }
    for (int i = 0; i < 20; ++i) EXPECT_EQ(connection->status(), VPNStatus::disconnected) << "while the host hangs";
    {
      std::lock_guard lk(host.mu);
      EXPECT_EQ(host.statusAsked, 1) << "one request at a time";
    }
    host.letGo();
    EXPECT_TRUE(eventually([&] { return connection->status() == VPNStatus::connected; }));
    connection.reset();
    all.clear();
  }
}
