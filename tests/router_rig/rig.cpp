/*
 * Builds a two-namespace network around the engine and pumps packets through it. Outbound, a
 * packet read from the os TUN goes through NVInput to the engine, over the veth to the exit
 * server, and its forward callback queues it for the exit TUN; replies read there go through
 * inject_ back to the session and come out of NVRead. The constructor runs the stages in a fixed
 * order, each relying on what earlier ones left in members, and records a failure in error_. Pump
 * threads share atomic counters and a mutex-guarded map. Teardown has its own strict order,
 * because the callbacks hold references to the objects it destroys.
 */
#include "tests/router_rig/rig.hpp"

#include <net/if.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

#include "core/base/ip.hpp"
#include "core/cmd/neravel/neravel.h"
#include "core/cmd/neravel/test_launch.hpp"
#include "tests/exitserver/exit_server.hpp"
#include "tests/exitserver_h3/exit_server.hpp"

namespace nv::testing::rig {

using namespace std::chrono_literals;

namespace {

constexpr const char* kToken = "3f2b8c1e-4d5a-4b6c-8d7e-9f0a1b2c3d4e";
using netns::InNamespace;

}  // namespace

// Skips the six characters of the label and lets atol pass the padding and stop at the unit, so
// "VmRSS:   5120 kB" gives 5120. Returns -1 when no such line is found.
long Rig::residentKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

Rig::Rig(RigOptions options) : opts_(std::move(options)) {
  os_ = namespaces_[0];
  net_ = namespaces_[1];
  dir_ = (std::filesystem::temp_directory_path() / ("nv-rig-" + nv::testlaunch::runName())).string();
  std::filesystem::create_directories(dir_ + "/state");
  std::filesystem::create_directories(dir_ + "/www");
  // The first stage that fails stops the chain. The exit server needs the net namespace that build
  // makes, and the engine needs physIndex_ from build and the address, origin and CA from
  // startExit. What was already set up stays until the destructor runs, so callers check error()
  // first.
  if (!build() || !startServers() || !startExit() || !startEngine()) {
    if (error_.empty()) error_ = "rig set-up failed";
  }
}

Rig::~Rig() { teardown(); }

bool Rig::build() {
  // The comma operator stores the message and then yields false; the other failure returns use the
  // same form.
  if (::geteuid() != 0) return error_ = "needs root for network namespaces", false;
  const std::string o = os_, n = net_;
  // The veth never goes below 1500, whatever the tunnel's MTU: 1280 gives 1500 here, 9000 gives
  // 9000.
  const int vm = std::max(opts_.mtu, 1500);
  if (!namespaces_.create()) return error_ = "could not build the namespaces (iproute2 needed)", false;
  const std::string phys4 = std::string(kPhys4) + "/24", phys6 = std::string(kPhys6) + "/64";
  const std::string up4 = std::string(kUplink4) + "/24", up6 = std::string(kUplink6) + "/64";
  const std::string direct4 = std::string(kDirect4) + "/32", direct6 = std::string(kDirect6) + "/128";
  // With set -e the first failing command ends the script with a non-zero status, so shell()
  // reports a fault in the middle too. The default routes over nvphys get metric 100 to leave room
  // for a preferred one.
  std::string s = "set -e; " + netns::vethPair(o, "nvphys", n, "nvup") + "; " +
                  netns::linkUp(o, "nvphys", {phys4, phys6}, vm) + "; " +
                  netns::linkUp(n, "nvup", {up4, up6, direct4, direct6}, vm) +
                  "; ip -n " + o + " route add default via " + kUplink4 + " dev nvphys metric 100" +
                  "; ip -n " + o + " -6 route add default via " + kUplink6 + " dev nvphys metric 100; " +
                  netns::openSysctls(o) + "; " + netns::openSysctls(n);
  if (!shell(s)) return error_ = "could not build the namespaces (iproute2 needed)", false;
  // The os side's TUN: the kernel's own traffic goes there first; bound sockets skip it.
  {
    // Interface names and indexes belong to a namespace, so both the TUN's creation and the nvphys
    // lookup happen inside os.
    InNamespace in(os_);
    if (!in.ok()) return error_ = "could not enter the os namespace", false;
    // A failed creation leaves tun_ null, which the check after this block turns into an error.
    try {
      tun_ = std::make_unique<tun::TunDevice>("nvtun", tun::DeviceOptions{.offload = opts_.offload, .queueLength = kTunQueue});
    } catch (const std::exception&) {
    }
    physIndex_ = if_nametoindex("nvphys");
  }
  if (!tun_ || physIndex_ == 0) return error_ = "could not make the TUN device", false;
  // Metric 10 beats the 100 of the nvphys default, so unbound traffic takes the TUN. The src
  // setting gives it the tunnel address as its source, which is what a far server then sees.
  s = "set -e; " + netns::linkUp(o, "nvtun", {std::string(kTunnel4) + "/32", std::string(kTunnel6) + "/128"}, opts_.mtu) +
      "; ip -n " + o + " route add default dev nvtun src " + kTunnel4 + " metric 10; ip -n " + o +
      " -6 route add default dev nvtun src " + kTunnel6 + " metric 10";
  if (!shell(s)) return error_ = "could not configure the TUN device", false;
  return true;
}

bool Rig::startServers() {
  // A blob of known bytes to fetch.
  blob_.resize(opts_.blobBytes);
  // The fixed seed makes the blob the same in every run; each byte is the low byte of one
  // generator output.
  std::mt19937_64 rnd(0x6e657261);
  for (auto& b : blob_) b = static_cast<uint8_t>(rnd());
  {
    // The block closes the stream, so the whole blob is on disk before nginx starts.
    std::ofstream f(dir_ + "/www/blob", std::ios::binary);
    f.write(reinterpret_cast<const char*>(blob_.data()), static_cast<std::streamsize>(blob_.size()));
  }
  std::filesystem::create_directories(dir_ + "/nginx/tmp");
  const std::string d = dir_ + "/nginx";
  // The temporary stream is flushed and closed at the end of this statement, before nginx reads
  // the file. Staying in the foreground keeps nginx the very process that was spawned. The /ip
  // reply has no trailing newline, so a client can compare it exactly.
  std::ofstream(d + "/nginx.conf")
      << "master_process off;\ndaemon off;\npid " << d << "/nginx.pid;\nerror_log " << d << "/error.log;\n"
      << "user root;\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n"
      << "  client_body_temp_path " << d << "/tmp;\n  proxy_temp_path " << d << "/tmp;\n"
      << "  fastcgi_temp_path " << d << "/tmp;\n  uwsgi_temp_path " << d << "/tmp;\n  scgi_temp_path " << d
      << "/tmp;\n  default_type application/octet-stream;\n  server {\n    listen " << kWebPort
      << ";\n    listen [::]:" << kWebPort << ";\n    root " << dir_ << "/www;\n"
      << "    location = /ip { default_type text/plain; return 200 \"$remote_addr\"; }\n  }\n}\n";
  // nginx must be the first entry: the readiness loop looks for iperf3's message from index 1 on.
  servers_.push_back(spawn(net_, {"nginx", "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"}, "nginx"));
  for (int i = 0; opts_.iperf && i < opts_.iperfServers; ++i)
    servers_.push_back(spawn(net_, {"iperf3", "-s", "--forceflush", "-p", std::to_string(kIperfPort + i)},
                             "iperf3-" + std::to_string(i)));
  // Ready once nginx wrote its pid file (after it bound) and each iperf3 says it listens.
  auto until = std::chrono::steady_clock::now() + 10s;
  // Each round starts from the pid file and then requires every iperf3 to have reported, so one
  // late server keeps the loop going until the deadline.
  for (bool ready = false; !ready; std::this_thread::sleep_for(20ms)) {
    if (std::chrono::steady_clock::now() > until) return error_ = "the servers did not come up", false;
    ready = !netns::readAll(d + "/nginx.pid").empty();
    for (size_t i = 1; i < servers_.size(); ++i)
      ready = ready && servers_[i].output().find("listening") != std::string::npos;
  }
  return true;
}

bool Rig::startExit() {
  // Held for the whole function, so the exit TUN and the exit server are both created in the net
  // namespace.
  InNamespace in(net_);
  if (!in.ok()) return error_ = "could not enter the net namespace", false;
  try {
    exit_ = std::make_unique<tun::TunDevice>("nvexit", tun::DeviceOptions{.offload = opts_.offload, .queueLength = kTunQueue});
  } catch (const std::exception&) {
    return error_ = "could not make the exit TUN device", false;
  }
  // The exit server's thread only hands its packets over; a writer of the rig's own writes them.
  exitWriter_ = std::make_unique<tun::TunWriter>(*exit_, size_t(opts_.mtu), "rig-exit-wr");
  auto forward = [this](std::span<const uint8_t> p) {
    ++forwarded_;
    std::array<uint8_t, 16> to{};
    if (p.size() >= 20 && p[0] >> 4 == 4) std::copy(p.begin() + 16, p.begin() + 20, to.begin());
    else if (p.size() >= 40 && p[0] >> 4 == 6) std::copy(p.begin() + 24, p.begin() + 40, to.begin());
    {
      // Guards only the map, which forwardedTo reads from the caller's thread; the push happens
      // after the lock is released.
      std::lock_guard lk(fwdMu_);
      ++fwdTo_[to];
    }
    exitWriter_->push(p);
  };
  if (opts_.transport == Transport::h2) {
    h2::ExitServerOptions o;
    o.host = kUplink4;
    o.forward = forward;
    auto server = std::make_shared<h2::ExitServer>(o);
    exitAddress_ = server->address();
    exitOrigin_ = server->origin("exit.test");
    exitCA_ = server->caPEM();
    // The lambda holds a plain pointer, so exitServer_ must outlive every call of inject_.
    inject_ = [s = server.get()](std::vector<std::vector<uint8_t>> ps) { s->inject(std::move(ps)); };
    exitServer_ = server;
  } else {
    h3::ExitServerOptions o;
    o.host = kUplink4;
    o.forward = forward;
    auto server = std::make_shared<h3::ExitServerH3>(o);
    h3::ExitScript script;
    // The same two addresses go into the engine's profile in startEngine; keep them in step.
    script.assign = {*IPAddr::parse(kTunnel4), *IPAddr::parse(kTunnel6)};
    server->setScript(script);
    exitAddress_ = server->dialAddress();
    exitOrigin_ = "https://exit.test:" + std::to_string(server->port());
    exitCA_ = server->pki().caPEM;
    inject_ = [s = server.get()](std::vector<std::vector<uint8_t>> ps) { s->inject(std::move(ps)); };
    exitServer_ = server;
  }
  const std::string n = net_;
  // The far addresses sit on nvexit itself, so tunnelled packets written there reach the local
  // servers. The two routes send replies for the tunnel's subnets back into nvexit, where
  // exitReader_ picks them up.
  std::string s = "set -e; " + netns::linkUp(n, "nvexit", {std::string(kFar4) + "/32", std::string(kFar6) + "/128"}, opts_.mtu) +
                  "; ip -n " + n + " route add 10.8.0.0/24 dev nvexit; ip -n " + n + " -6 route add fd08::/64 dev nvexit";
  if (!shell(s)) return error_ = "could not configure the exit TUN device", false;
  // Started last, since its callback calls inject_, which has to be set by then.
  exitReader_ = std::make_unique<TunReader>(*exit_, "rig-exit-tun", [this](tun::PacketBuffer& packets) {
    inject_(TunReader::copies(packets));  // one hand-over per read
    return true;
  });
  return true;
}

bool Rig::startEngine() {
  nlohmann::json profile = {{"interface", "nv0"},
                            {"mtu", opts_.mtu},
                            {"transport", opts_.transport == Transport::h2 ? "h2" : "h3"},
                            {"origin", exitOrigin_},
                            {"token", kToken},
                            {"dial_address", exitAddress_},
                            {"addresses", {kTunnel4, kTunnel6}}};
  nlohmann::json launch = {{"profile", profile}, {"trust_pem", exitCA_}, {"dial_address", exitAddress_}};
  // The key is left out when no resolvers are given, rather than sent as an empty list.
  if (!opts_.dns.empty()) launch["dns"] = opts_.dns;
  std::string text = launch.dump();
  {
    // The engine's thread and every socket it opens live in the os namespace.
    InNamespace in(os_);
    if (!in.ok()) return error_ = "could not enter the os namespace", false;
    engine_ = NVStart(text.c_str(), physIndex_, (dir_ + "/state").c_str());
  }
  if (engine_ == 0) return error_ = "NVStart refused the launch request", false;
  inReader_ = std::make_unique<TunReader>(*tun_, "rig-tun-in", [this](tun::PacketBuffer& packets) { return input(packets); });
  // The feed's callback works with its own copy of the handle, not with the member that teardown
  // clears.
  uint64_t engine = engine_;
  feed_ = std::make_unique<tun::TunFeed>(
      *tun_, size_t(opts_.mtu),
      [this, engine](std::span<uint8_t> into) {
        int32_t n = NVRead(engine, into.data(), int32_t(into.size()));
        // A negative result is not counted as a packet but still goes back to the feed.
        if (n >= 0) ++out_;
        return n;
      },
      "rig-tun-out");
  return true;
}

// TUN -> engine, the kernel's large segments cut to the MTU first. A full engine queue turns
// the packet away; the pump tries again briefly, as a host that is not in a hurry would,
// before it gives the packet up.
bool Rig::input(const tun::PacketBuffer& packets) {
  for (size_t i = 0; i < packets.size(); ++i) {
    auto p = packets[i];
    int32_t r = NVInput(engine_, p.data(), int32_t(p.size()));
    // Up to 200 retries with at least 50 microseconds between them, so one packet can hold up the
    // pump for 10 ms or somewhat more. stopping_ cuts this short during teardown.
    for (int k = 0; r == 0 && k < 200 && !stopping_; ++k) {
      std::this_thread::sleep_for(50us);
      r = NVInput(engine_, p.data(), int32_t(p.size()));
    }
    // A negative result gives up the rest of the batch and returns false to the reader.
    if (r < 0) return false;
    // Counts a packet once, after its last retry was refused, not once per refusal.
    if (r == 0) ++dropped_;
    else ++in_;
  }
  return true;
}

// Builds the key in the same layout as the forward callback. An address that does not parse gives
// 0, just like one that no packet went to.
uint64_t Rig::forwardedTo(const std::string& address) const {
  auto a = IPAddr::parse(address);
  if (!a) return 0;
  std::array<uint8_t, 16> key{};
  if (a->is4()) {
    auto b = a->bytes4();
    std::copy(b.begin(), b.end(), key.begin());
  } else {
    key = a->bytes16();
  }
  std::lock_guard lk(fwdMu_);
  auto it = fwdTo_.find(key);
  return it == fwdTo_.end() ? 0 : it->second;
}

bool Rig::setLoss(int percent) {
  const std::string nft = "ip netns exec " + net_ + " nft ";
  // Removing the old table first keeps repeated calls from stacking their rules; the trailing true
  // covers the case where there is none.
  shell(nft + "delete table inet nvloss 2>/dev/null; true");
  if (percent <= 0) return true;
  // The generator yields 0 to 99, so 5 drops the values 0 to 4. Each direction draws separately:
  // at 5 percent about 90 of 100 round trips survive (0.95 x 0.95). The rules match nvup only, so
  // nvexit is untouched.
  const std::string n = std::to_string(percent);
  // Before conntrack and routing on the way in, after everything on the way out.
  return shell(nft + "add table inet nvloss && " + nft +
               "add chain inet nvloss in '{ type filter hook prerouting priority -300; }' && " + nft +
               "add chain inet nvloss out '{ type filter hook postrouting priority 300; }' && " + nft +
               "add rule inet nvloss in iifname nvup numgen random mod 100 lt " + n + " drop && " + nft +
               "add rule inet nvloss out oifname nvup numgen random mod 100 lt " + n + " drop");
}

// Adds what NVEvents returns to events_ and hands back a copy of the whole text, so polling loses
// nothing. Once engine_ is 0 it returns just what was gathered before.
std::string Rig::events() {
  std::lock_guard lk(evMu_);
  if (engine_) {
    char* ev = NVEvents(engine_);
    if (ev) events_ += ev;
    NVFree(ev);
  }
  return events_;
}

// Searches the whole gathered log, so it is true once the phase was ever reported, even if the
// session has left it since.
bool Rig::waitOnline(std::chrono::seconds timeout) {
  for (auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(20ms))
    if (events().find(R"("phase":"online")") != std::string::npos) return true;
  return false;
}

RunResult Rig::run(const std::string& ns, const std::vector<std::string>& argv, std::chrono::seconds timeout) {
  // Shared by all rigs in the process and atomic, so each run gets a log file of its own.
  static std::atomic<int> count{0};
  return netns::run(ns, argv, timeout, dir_ + "/run-" + std::to_string(++count) + ".log", {"HOME=" + dir_});
}

Process Rig::spawn(const std::string& ns, const std::vector<std::string>& argv, const std::string& name) {
  // The name picks the log file, so processes of one rig need different names to keep their output
  // apart.
  std::string log = dir_ + "/" + name + ".log";
  return Process(netns::launch(ns, argv, log, {"HOME=" + dir_}), log);
}

// Also runs after a set-up that stopped half-way, hence the null and zero checks.
void Rig::teardown() {
  // Set before anything else so that a pump retrying a full queue gives up soon.
  stopping_ = true;
  if (inReader_) inReader_->signal();
  if (exitReader_) exitReader_->signal();
  // Goes before NVStop, because its callback calls NVInput with engine_.
  inReader_.reset();
  if (engine_) NVStop(engine_);  // also ends the feed's reader waiting in NVRead
  feed_.reset();
  engine_ = 0;
  // Its callback calls inject_, so it goes before inject_ is cleared and the server behind it
  // released.
  exitReader_.reset();
  inject_ = nullptr;
  exitServer_.reset();  // its thread hands packets to the exit writer until it ends
  // Refers to *exit_, so it goes before that device.
  exitWriter_.reset();
  tun_.reset();
  exit_.reset();
  servers_.clear();
  namespaces_.remove();
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

}  // namespace nv::testing::rig
