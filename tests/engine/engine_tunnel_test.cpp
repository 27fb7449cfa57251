// An engine started through the C interface dials a real exit server on loopback over the
// HTTP/2 stream tunnel and moves packets between its queues and the session.
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include "core/cmd/neravel/neravel.h"
#include "core/cmd/neravel/test_launch.hpp"
#include "core/internal/packet/packet.hpp"
#include "tests/engine/engine_events.hpp"
#include "tests/exitserver/exit_server.hpp"

namespace {

using namespace std::chrono_literals;
using nv::enginetest::stateDir;

std::string quoted(const std::string& s) { return nlohmann::json(s).dump(); }

std::string launchFor(const nv::testing::h2::ExitServer& server) {
  return R"({"profile":{"interface":"nv0","mtu":1280,"origin":")" + server.origin() +
         R"(","token":"3f2b8c1e-4d5a-4b6c-8d7e-9f0a1b2c3d4e","dial_address":")" + server.address() +
         R"(","addresses":["10.8.0.2"]},"trust_pem":)" + quoted(server.caPEM()) + R"(,"dial_address":")" +
         server.address() + R"("})";
}

// Reads one packet, giving up after a while by stopping nothing: the caller's thread waits.
TEST(EngineTunnel, PacketsMakeTheRoundTripThroughTheExitServer) {
  nv::testing::h2::ExitServer server;
  std::string launch = launchFor(server);
  // Interface 1 is the loopback device, which is where the exit server listens.
  uint64_t h = NVStart(launch.c_str(), 1, stateDir("h2").c_str());
  ASSERT_NE(h, 0u);

  std::vector<uint8_t> payload(8 + 32, 0x5a);
  // Ports 5000 -> 4000: DNS (port 53) would take the direct path, not the tunnel.
  payload[0] = 0x13, payload[1] = 0x88, payload[2] = 0x0f, payload[3] = 0xa0;
  payload[4] = 0, payload[5] = uint8_t(payload.size());
  auto pkt = nv::packet::Datagram(*nv::IPAddr::parse("10.8.0.2"), *nv::IPAddr::parse("8.8.8.8"), 17, payload);

  // Offer until the session is up and a reflected packet comes back.
  std::vector<uint8_t> buf(1500);
  std::atomic<int32_t> got{-2};
  std::thread reader([&] { got = NVRead(h, buf.data(), int32_t(buf.size())); });
  for (auto until = std::chrono::steady_clock::now() + 10s; got == -2 && std::chrono::steady_clock::now() < until;) {
    EXPECT_GE(NVInput(h, pkt.data(), int32_t(pkt.size())), 0);
    std::this_thread::sleep_for(20ms);
  }
  char* events = NVEvents(h);
  std::string log = events ? events : "";
  NVFree(events);
  NVStop(h);  // also ends a reader still waiting
  reader.join();

  ASSERT_EQ(got.load(), int32_t(pkt.size())) << log;
  auto info = nv::packet::Addresses({buf.data(), size_t(got.load())});
  EXPECT_EQ(info.source, *nv::IPAddr::parse("8.8.8.8"));
  EXPECT_EQ(info.destination, *nv::IPAddr::parse("10.8.0.2"));
  EXPECT_TRUE(std::equal(payload.begin() + 8, payload.end(), buf.begin() + 28)) << "payload intact";

  auto seen = server.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].path, "/v1/stream");
  EXPECT_NE(log.find(R"("phase":"admitted")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("phase":"online")"), std::string::npos) << log;
}

TEST(EngineTunnel, RefusalBlocksWithItsStatus) {
  nv::testing::h2::ExitServer server;
  nv::testing::h2::ExitScript refuse;
  refuse.status = 403;
  server.setScript(refuse);
  std::string launch = launchFor(server);
  uint64_t h = NVStart(launch.c_str(), 1, stateDir("403").c_str());
  ASSERT_NE(h, 0u);
  std::string log;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       log.find(R"("phase":"blocked")") == std::string::npos && std::chrono::steady_clock::now() < until;) {
    char* ev = NVEvents(h);
    if (ev) log += ev;
    NVFree(ev);
    std::this_thread::sleep_for(20ms);
  }
  NVStop(h);
  bool blocked = false;
  for (size_t at = 0; (at = log.find('[', at)) != std::string::npos; ++at) {
    auto page = nlohmann::json::parse(log.substr(at, log.find(']', at) - at + 1), nullptr, false);
    if (page.is_discarded()) continue;
    for (const auto& ev : page)
      blocked = blocked || (ev.value("phase", "") == "blocked" && ev.value("http_status", 0) == 403 &&
                            ev.value("result", "") == "admission");
  }
  EXPECT_TRUE(blocked) << log;
}

// A path check the host asks for through NVCheckPath runs on the online session, whose
// gateway probe the exit server answers, and is logged with its word.
TEST(EngineTunnel, RequestedPathCheckIsLogged) {
  nv::testing::h2::ExitServer server;
  std::string launch = launchFor(server);
  uint64_t h = NVStart(launch.c_str(), 1, stateDir("check").c_str());
  ASSERT_NE(h, 0u);
  nv::enginetest::EventLog log(h);
  // The probe's answer makes checks possible.
  ASSERT_TRUE(log.waitFor([](const nv::enginetest::Json& e) {
    return e.value("event", "") == "ping" && e.value("result", "") == "ok";
  })) << log.text();
  NVCheckPath(h);
  auto check = log.waitFor([](const nv::enginetest::Json& e) { return e.value("event", "") == "path_check"; });
  NVStop(h);
  ASSERT_TRUE(check) << log.text();
  EXPECT_EQ(check->value("result", ""), "healthy") << log.text();
  EXPECT_EQ(check->value("attempt", 0), 1);
}

// A packet from the exit server that the operating system's side cannot take (an HTTP/2
// session carries up to 65,535 bytes) is dropped and counted; the session and the engine go
// on, and the next packet arrives.
TEST(EngineTunnel, PacketsLongerThanTheMTUAreDroppedAndCounted) {
  using nv::enginetest::EventLog;
  const auto server4 = *nv::IPAddr::parse("8.8.8.8"), client4 = *nv::IPAddr::parse("10.8.0.2");
  for (size_t length : {size_t(1281), size_t(1400), size_t(65535)}) {
    SCOPED_TRACE(length);
    nv::testing::h2::ExitServerOptions so;
    so.forward = [](std::span<const uint8_t>) {};
    nv::testing::h2::ExitServer server(so);
    std::string launch = nv::enginetest::launch({server.origin(), server.address(), server.caPEM()});
    uint64_t h = NVStart(launch.c_str(), 1, stateDir(("long" + std::to_string(length)).c_str()).c_str());
    ASSERT_NE(h, 0u);
    EventLog log(h);
    ASSERT_TRUE(log.waitState("online")) << log.text();

    auto big = nv::packet::Datagram(server4, client4, 17, std::vector<uint8_t>(length - 20, 0x11));
    auto normal = nv::packet::Datagram(server4, client4, 17, std::vector<uint8_t>(40, 0x22));
    ASSERT_EQ(big.size(), length);
    server.inject(big);
    server.inject(normal);
    std::vector<uint8_t> buf(1280);
    std::atomic<int32_t> got{-2};
    std::thread reader([&] { got = NVRead(h, buf.data(), int32_t(buf.size())); });
    for (auto until = std::chrono::steady_clock::now() + 20s; got == -2 && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(10ms);
    if (got == -2) NVStop(h);  // ends the reader of a failing case
    reader.join();
    ASSERT_EQ(got.load(), int32_t(normal.size())) << log.text();
    EXPECT_TRUE(std::equal(normal.begin(), normal.end(), buf.begin()));

    log.drain();
    size_t states = 0;
    for (const auto& e : log.all()) states += e.value("event", "") == "state";
    EXPECT_EQ(states, 2u) << "still online after dialing: " << log.text();
    uint8_t probe[20] = {0x45};
    EXPECT_GE(NVInput(h, probe, sizeof probe), 0) << "the engine still takes packets";

    char* fin = NVFinish(h);
    ASSERT_NE(fin, nullptr);
    auto summary = nlohmann::json::parse(fin);
    NVFree(fin);
    ASSERT_EQ(summary.size(), 2u);
    EXPECT_EQ(summary[1].value("event", ""), "traffic");
    EXPECT_EQ(summary[1].value("tun_write_dropped", 0), 1) << summary.dump();
    EXPECT_EQ(summary[1].value("tun_write_packets", 0), 1) << summary.dump();
  }
}

}  // namespace
