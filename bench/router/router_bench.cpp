// iperf3 from the os namespace through the whole engine behind a real TUN device.
//
//   nv_router_bench [--seconds T] SPEC...
//     SPEC = PATH:MTU   throughput, PATH one of direct, h2, connectip
//            mem:PATH   resident memory of this process while 256 flows run (two iperf3
//                       clients of 127 streams each, beside their two control connections)
//
// Prints one line per SPEC. Needs root, iperf3 and nginx.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench/thread_cpu.hpp"
#include "tests/router_rig/rig.hpp"

namespace {

using namespace nv::testing::rig;
using namespace std::chrono_literals;

bool parsePath(const std::string& p, Transport* t, bool* direct) {
  *direct = p == "direct";
  if (p == "direct" || p == "h2") *t = Transport::h2;
  else if (p == "connectip") *t = Transport::connectIP;
  else return false;
  return true;
}

long retransmits(const std::string& out) {
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (j.is_discarded() || !j.contains("end")) return -1;
  return j["end"]["sum_sent"].value("retransmits", -1L);
}

double gbps(const std::string& out) {
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (j.is_discarded() || !j.contains("end")) return -1;
  return j["end"]["sum_received"].value("bits_per_second", 0.0) / 1e9;
}

int throughput(const std::string& path, int mtu, int seconds) {
  Transport t;
  bool direct;
  if (!parsePath(path, &t, &direct)) return 2;
  RigOptions o;
  o.transport = t;
  o.mtu = mtu;
  o.blobBytes = 1;
  Rig rig(o);
  if (!rig.error().empty() || !rig.waitOnline(30s)) {
    std::printf("%s %d: rig failed: %s\n", path.c_str(), mtu, rig.error().c_str());
    return 1;
  }
  uint64_t before = rig.packetsIn() + rig.packetsOut();
  auto cpu = nv::bench::threadTimes(::getpid());
  auto r = rig.run(rig.osNs(),
                   {"iperf3", "-c", direct ? kDirect4 : kFar4, "-p", std::to_string(kIperfPort), "-t",
                    std::to_string(seconds), "-J", "--connect-timeout", "20000"},
                   std::chrono::seconds(seconds + 60));
  cpu = nv::bench::since(cpu, nv::bench::threadTimes(::getpid()));
  // Per packet that crossed the engine's queues (either way), for every thread alike.
  double packets = double(rig.packetsIn() + rig.packetsOut() - before);
  auto costs = nv::bench::perPacket(cpu, packets,
                                    {{"nv-engine", "engine"},
                                     {"rig-tun-in", "host reader"},
                                     {"rig-tun-out", "host writer"},
                                     {"exit-h2", "exit server"},
                                     {"exit-h3", "exit server"},
                                     {"rig-exit-tun", "exit TUN reader"},
                                     {"rig-exit-wr", "exit TUN writer"}});
  double g = gbps(r.out);
  std::printf("%s %d: %.3f Gbit/s (retransmits %ld; packets forwarded by the exit server %llu; engine in %llu, out %llu, "
              "turned away %llu; CPU us per packet: %s)%s\n",
              path.c_str(), mtu, g, retransmits(r.out), static_cast<unsigned long long>(rig.forwarded()),
              static_cast<unsigned long long>(rig.packetsIn()), static_cast<unsigned long long>(rig.packetsOut()),
              static_cast<unsigned long long>(rig.dropped()), costs.c_str(),
              direct && rig.forwardedTo(kDirect4) > 0 ? " [went through the tunnel: no direct flows yet]" : "");
  if (g < 0) std::printf("  iperf3: %s\n", r.out.substr(0, 400).c_str());
  if (std::getenv("NV_BENCH_VERBOSE")) {
    std::printf("%s", rig.events().c_str());
    std::fflush(stdout);
    std::system(("ip -s -n " + rig.osNs() + " link show nvtun; ip -s -n " + rig.netNs() + " link show nvexit").c_str());
  }
  return g < 0;
}

int memory(const std::string& path, int seconds) {
  Transport t;
  bool direct;
  if (!parsePath(path, &t, &direct)) return 2;
  RigOptions o;
  o.transport = t;
  o.mtu = 1280;
  o.blobBytes = 1;
  o.iperfServers = 2;
  Rig rig(o);
  if (!rig.error().empty() || !rig.waitOnline(30s)) {
    std::printf("mem %s: rig failed: %s\n", path.c_str(), rig.error().c_str());
    return 1;
  }
  long idle = Rig::residentKiB();
  std::atomic<long> peak{idle};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      long v = Rig::residentKiB();
      if (v > peak) peak = v;
      std::this_thread::sleep_for(100ms);
    }
  });
  RunResult a, b;
  auto client = [&](int port, RunResult* out) {
    *out = rig.run(rig.osNs(),
                   {"iperf3", "-c", direct ? kDirect4 : kFar4, "-p", std::to_string(port), "-P", "127", "-b", "1M",
                    "-t", std::to_string(seconds), "-J", "--connect-timeout", "20000"},
                   std::chrono::seconds(seconds + 60));
  };
  std::thread ta(client, kIperfPort, &a), tb(client, kIperfPort + 1, &b);
  ta.join();
  tb.join();
  done = true;
  sampler.join();
  std::printf("mem %s: resident %ld KiB idle, %ld KiB peak with 256 flows (+%ld KiB); %.3f + %.3f Gbit/s\n",
              path.c_str(), idle, peak.load(), peak.load() - idle, gbps(a.out), gbps(b.out));
  return gbps(a.out) < 0 || gbps(b.out) < 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "needs root\n");
    return 2;
  }
  int seconds = 5, failed = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) {
      seconds = std::atoi(argv[++i]);
      continue;
    }
    auto colon = a.find(':');
    if (colon == std::string::npos) {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
    std::string head = a.substr(0, colon), tail = a.substr(colon + 1);
    failed |= head == "mem" ? memory(tail, seconds) : throughput(head, std::atoi(tail.c_str()), seconds);
    std::fflush(stdout);
  }
  return failed;
}
