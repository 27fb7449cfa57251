// iperf3 from the os namespace through neravel-tunnel (its TUN device, its pumps and the engine)
// to the world behind a forwarding exit server, started the way the application starts it.
//
//   nv_tunnel_host_bench [--seconds T] TRANSPORT:MTU...   TRANSPORT one of h3, h2
//
// Prints one line per argument: the throughput and the time from the start request to the
// first "online" answer of "status-v1". Needs root, iperf3, nginx and unbound.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench/spec_main.hpp"
#include "bench/thread_cpu.hpp"
#include "tests/tunnel_host/host_rig.hpp"

namespace {

using namespace nv::testing::host;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double gbps(const std::string& out, long* retransmits) {
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (j.is_discarded() || !j.contains("end")) return -1;
  *retransmits = j["end"]["sum_sent"].value("retransmits", -1L);
  return j["end"]["sum_received"].value("bits_per_second", 0.0) / 1e9;
}

int throughput(const std::string& transport, int mtu, int seconds) {
  HostRig rig({.ipv6Profile = true, .mtu = mtu});
  if (!rig.error().empty() || !rig.startHost()) {
    std::printf("%s %d: rig failed: %s\n", transport.c_str(), mtu, rig.error().c_str());
    return 1;
  }
  auto client = rig.client(61001);
  auto path = rig.dir() + "/launch.json";
  std::ofstream(path) << rig.launch(transport);
  ::chmod(path.c_str(), 0644);
  auto started = Clock::now();
  if (!client || !client->ask("connect " + path).value("ok", false)) {
    std::printf("%s %d: the start was refused\n", transport.c_str(), mtu);
    return 1;
  }
  long onlineMs = -1;
  for (auto until = started + 60s; Clock::now() < until && onlineMs < 0; std::this_thread::sleep_for(20ms)) {
    auto r = client->ask("status");
    if (!r.is_object() || !r["reply"].is_string()) continue;
    auto s = parse(r["reply"].get<std::string>());
    if (s.value("phase", "") == "online")
      onlineMs = long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  }
  if (onlineMs < 0) {
    std::printf("%s %d: never online\n", transport.c_str(), mtu);
    return 1;
  }
  uint64_t before = rig.forwarded() + rig.injected();
  pid_t host = rig.host().pid();
  auto hostCPU = nv::bench::threadTimes(host);
  auto ownCPU = nv::bench::threadTimes(::getpid());
  auto r = rig.run(rig.os(), {"iperf3", "-c", kFar4, "-p", std::to_string(kIperfPort), "-t", std::to_string(seconds), "-J",
                              "--connect-timeout", "20000"},
                   std::chrono::seconds(seconds + 60));
  hostCPU = nv::bench::since(hostCPU, nv::bench::threadTimes(host));
  ownCPU = nv::bench::since(ownCPU, nv::bench::threadTimes(::getpid()));
  // Per packet the exit servers moved (either way), for every thread alike.
  double packets = double(rig.forwarded() + rig.injected() - before);
  auto costs = nv::bench::perPacket(hostCPU, packets,
                                    {{"nv-engine", "engine"},
                                     {"tun-reader", "host reader"},
                                     {"tun-writer", "host writer"}});
  auto exitCosts = nv::bench::perPacket(ownCPU, packets,
                                        {{"exit-h2", "exit server"},
                                         {"exit-h3", "exit server"},
                                         {"rig-world-tun", "exit TUN reader"},
                                         {"rig-world-wr", "exit TUN writer"}});
  long retransmits = -1;
  double g = gbps(r.out, &retransmits);
  std::printf("%s %d: %.3f Gbit/s (retransmits %ld; CPU us per packet: %s, %s); start to online %ld ms\n",
              transport.c_str(), mtu, g, retransmits, costs.c_str(), exitCosts.c_str(), onlineMs);
  if (g < 0) std::printf("  iperf3: %s\n", r.out.substr(0, 400).c_str());
  return g < 0;
}

}  // namespace

int main(int argc, char** argv) {
  return nv::bench::runSpecs(argc, argv, [](const std::string& head, const std::string& tail, int seconds) {
    return throughput(head, std::atoi(tail.c_str()), seconds);
  });
}
