// iperf3 from the os namespace through the whole engine behind a real TUN device.
//
//   nv_router_bench [--seconds T] SPEC...
//     SPEC = PATH:MTU   throughput, PATH one of direct, h2, connectip (upload from the os side)
//            PATH:MTU:down  the same downloading (iperf3 -R)
//            mem:PATH   resident memory of this process while 256 flows run (two iperf3
//                       clients of 127 streams each, beside their two control connections)
//            loss:MTU   both tunnel transports side by side with 0, 1, 2 and 5% of the
//                       packets on the physical link dropped in each direction, upload and
//                       download, each against its own lossless figure
//
// Prints one line per SPEC. Needs root, iperf3 and nginx.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/spec_main.hpp"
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
  if (j.is_discarded() || !j.contains("end") || !j["end"].contains("sum_sent")) return -1;
  return j["end"]["sum_sent"].value("retransmits", -1L);
}

double gbps(const std::string& out) {
  auto j = nlohmann::json::parse(out, nullptr, false);
  // A run that failed half-way has an "end" without its sums.
  if (j.is_discarded() || !j.contains("end") || !j["end"].contains("sum_received")) return -1;
  return j["end"]["sum_received"].value("bits_per_second", 0.0) / 1e9;
}

int throughput(const std::string& path, int mtu, int seconds, bool down) {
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
  std::vector<std::string> argv = {"iperf3", "-c", direct ? kDirect4 : kFar4, "-p", std::to_string(kIperfPort), "-t",
                                   std::to_string(seconds), "-J", "--connect-timeout", "20000"};
  if (down) argv.push_back("-R");
  auto r = rig.run(rig.osNs(), argv, std::chrono::seconds(seconds + 60));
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
  std::printf("%s %d%s: %.3f Gbit/s (retransmits %ld; packets forwarded by the exit server %llu; engine in %llu, out %llu, "
              "turned away %llu; CPU us per packet: %s)%s\n",
              path.c_str(), mtu, down ? " down" : "", g, retransmits(r.out), static_cast<unsigned long long>(rig.forwarded()),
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

// One rig per transport; the loss changes between iperf3 runs inside it, so that every
// figure of a transport comes from the same session.
int lossTable(int mtu, int seconds) {
  const int levels[] = {0, 1, 2, 5};
  struct Figures {
    double up[4] = {-1, -1, -1, -1}, down[4] = {-1, -1, -1, -1};
    std::string events;
  };
  Figures fig[2];
  const Transport transports[2] = {Transport::h2, Transport::connectIP};
  for (int t = 0; t < 2; ++t) {
    RigOptions o;
    o.transport = transports[t];
    o.mtu = mtu;
    o.blobBytes = 1;
    Rig rig(o);
    if (!rig.error().empty() || !rig.waitOnline(30s)) {
      std::printf("loss %d: rig failed: %s\n", mtu, rig.error().c_str());
      return 1;
    }
    for (int l = 0; l < 4; ++l) {
      rig.setLoss(levels[l]);
      for (bool reverse : {false, true}) {
        std::vector<std::string> argv = {"iperf3", "-c", kFar4, "-p", std::to_string(kIperfPort), "-t",
                                         std::to_string(seconds), "-J", "--connect-timeout", "20000"};
        if (reverse) argv.push_back("-R");
        // A run cut short by loss can leave the server still finishing it: try again.
        RunResult r;
        for (int attempt = 0; attempt < 3; ++attempt) {
          r = rig.run(rig.osNs(), argv, std::chrono::seconds(seconds + 60));
          if (r.out.find("the server is busy") == std::string::npos) break;
          std::this_thread::sleep_for(2s);
        }
        double g = gbps(r.out);
        (reverse ? fig[t].down : fig[t].up)[l] = g;
        if (g < 0) std::printf("  %s %d%% %s: iperf3: %s\n", t ? "connectip" : "h2", levels[l], reverse ? "down" : "up",
                               r.out.substr(0, 300).c_str());
      }
      rig.setLoss(0);
    }
    fig[t].events = rig.events();
  }
  auto ratio = [](double a, double b) {
    char buf[16];
    if (a < 0 || b <= 0) return std::string("-");
    std::snprintf(buf, sizeof buf, "%.3f", a / b);
    return std::string(buf);
  };
  std::printf("loss mtu %d, %d s per run; ratio = the same transport and direction without loss\n", mtu, seconds);
  std::printf("%-6s %-5s %10s %8s %14s %8s %14s\n", "loss", "dir", "h2 Gbit/s", "ratio", "connectip Gbit/s",
              "ratio", "connectip/h2");
  for (int l = 0; l < 4; ++l)
    for (int d = 0; d < 2; ++d) {
      auto& h2 = d ? fig[0].down : fig[0].up;
      auto& ip = d ? fig[1].down : fig[1].up;
      std::printf("%-6s %-5s %10.3f %8s %14.3f %8s %14s\n", (std::to_string(levels[l]) + "%").c_str(),
                  d ? "down" : "up", h2[l], ratio(h2[l], h2[0]).c_str(), ip[l], ratio(ip[l], ip[0]).c_str(),
                  ratio(ip[l], h2[l]).c_str());
    }
  // A redial during the runs would hide a stall behind a fresh session: count the dials.
  for (int t = 0; t < 2; ++t) {
    size_t dials = 0;
    for (size_t at = 0; (at = fig[t].events.find(R"("phase":"dialing")", at)) != std::string::npos; ++at) ++dials;
    std::printf("%s: %zu dial(s) in the whole run\n", t ? "connectip" : "h2", dials);
  }
  if (std::getenv("NV_BENCH_VERBOSE")) std::printf("%s\n%s\n", fig[0].events.c_str(), fig[1].events.c_str());
  for (auto& f : fig)
    for (int l = 0; l < 4; ++l)
      if (f.up[l] < 0 || f.down[l] < 0) return 1;
  return 0;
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
  return nv::bench::runSpecs(argc, argv, [](const std::string& head, const std::string& tail, int seconds) {
    if (head == "mem") return memory(tail, seconds);
    if (head == "loss") return lossTable(std::atoi(tail.c_str()), seconds);
    return throughput(head, std::atoi(tail.c_str()), seconds, tail.find(":down") != std::string::npos);
  });
}
