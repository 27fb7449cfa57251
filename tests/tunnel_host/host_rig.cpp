#include "tests/tunnel_host/host_rig.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/base/ip.hpp"
#include "core/cmd/neravel/test_launch.hpp"
#include "tests/exitserver/exit_server.hpp"
#include "tests/exitserver_h3/exit_server.hpp"

namespace nv::testing::host {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using netns::InNamespace;
using netns::readAll;

std::string unboundConf(const std::string& dir, const std::vector<std::string>& addresses, const std::string& data) {
  fs::create_directories(dir);
  std::string interfaces;
  for (const auto& a : addresses) interfaces += "  interface: " + a + "\n";
  std::ofstream(dir + "/unbound.conf") << "server:\n  do-daemonize: no\n  username: \"\"\n  chroot: \"\"\n  pidfile: \"\"\n"
                                       << "  directory: \"" << dir << "\"\n  use-syslog: no\n  logfile: \"\"\n"
                                       << "  verbosity: 1\n  num-threads: 1\n" << interfaces
                                       << "  module-config: \"iterator\"\n"
                                       << "  access-control: 0.0.0.0/0 allow\n  access-control: ::/0 allow\n"
                                       << "  local-zone: \".\" static\n"
                                       << data << "remote-control:\n  control-enable: no\n";
  return dir + "/unbound.conf";
}

std::string nginxConf(const std::string& d) {
  fs::create_directories(d + "/tmp");
  std::ofstream(d + "/nginx.conf") << "master_process off;\ndaemon off;\npid " << d << "/nginx.pid;\nerror_log " << d
                                   << "/error.log;\nuser root;\nevents { worker_connections 256; }\nhttp {\n"
                                   << "  access_log off;\n  client_body_temp_path " << d << "/tmp;\n  proxy_temp_path "
                                   << d << "/tmp;\n  fastcgi_temp_path " << d << "/tmp;\n  uwsgi_temp_path " << d
                                   << "/tmp;\n  scgi_temp_path " << d << "/tmp;\n  server {\n    listen " << kWebPort
                                   << ";\n    listen [::]:" << kWebPort << ";\n"
                                   << "    location = /ip { default_type text/plain; return 200 \"$remote_addr\"; }\n"
                                   << "  }\n}\n";
  return d + "/nginx.conf";
}

class H3Exit final : public Exit {
 public:
  H3Exit(const std::string& host, bool ipv6, std::function<void(std::span<const uint8_t>)> forward) {
    h3::ExitServerOptions o;
    o.host = host;
    o.forward = std::move(forward);
    server_ = std::make_unique<h3::ExitServerH3>(o);
    h3::ExitScript script;
    script.assign = {*IPAddr::parse(kTunnel4)};
    if (ipv6) script.assign.push_back(*IPAddr::parse(kTunnel6));
    server_->setScript(script);
  }
  std::string dialAddress() const override { return server_->dialAddress(); }
  std::string origin() const override { return "https://exit.test:" + std::to_string(server_->port()); }
  std::string caPEM() const override { return server_->pki().caPEM; }
  void inject(std::vector<std::vector<uint8_t>> ps) override { server_->inject(std::move(ps)); }
  int sessions() override { return server_->requests(); }
  void setStatus(int) override {}
  uint16_t port() const { return server_->port(); }

 private:
  std::unique_ptr<h3::ExitServerH3> server_;
};

class H2Exit final : public Exit {
 public:
  H2Exit(const std::string& host, uint16_t port, std::function<void(std::span<const uint8_t>)> forward) {
    h2::ExitServerOptions o;
    o.host = host;
    o.port = port;
    o.forward = std::move(forward);
    server_ = std::make_unique<h2::ExitServer>(o);
  }
  std::string dialAddress() const override { return server_->address(); }
  std::string origin() const override { return server_->origin("exit.test"); }
  std::string caPEM() const override { return server_->caPEM(); }
  void inject(std::vector<std::vector<uint8_t>> ps) override { server_->inject(std::move(ps)); }
  int sessions() override {
    int n = 0;
    for (const auto& s : server_->seen()) n += s.method == "POST";
    return n;
  }
  void setStatus(int status) override {
    h2::ExitScript s;
    s.status = status;
    server_->setScript(s);
  }

 private:
  std::unique_ptr<h2::ExitServer> server_;
};

}  // namespace

Json parse(const std::string& text) { return Json::parse(text, nullptr, false); }

Client::~Client() {
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
}

Json Client::ask(const std::string& command) {
  std::string line = command + "\n";
  if (::write(in_, line.data(), line.size()) != ssize_t(line.size())) return nullptr;
  auto until = std::chrono::steady_clock::now() + 120s;
  for (;;) {
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      auto l = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return parse(l);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) return nullptr;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, int(left)) != 1) return nullptr;
    char chunk[8192];
    ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n <= 0) return nullptr;
    buf_.append(chunk, size_t(n));
  }
}

HostRig::HostRig(RigOptions options) : opts_(options) {
  os_ = namespaces_[0];
  isp_ = namespaces_[1];
  world_ = namespaces_[2];
  dir_ = (fs::temp_directory_path() / ("nv-hostrig-" + nv::testlaunch::runName())).string();
  fs::create_directories(dir_ + "/run");
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
  if (!build() || !startWorld() || !startIsp() || !startExits())
    if (error_.empty()) error_ = "rig set-up failed";
}

HostRig::~HostRig() { teardown(); }

bool HostRig::shell(const std::string& script) { return netns::shell(script); }

bool HostRig::build() {
  if (::geteuid() != 0) return error_ = "needs root for network namespaces", false;
  const std::string o = os_, i = isp_, i_ = isp_;
  if (!namespaces_.create()) return error_ = "could not build the namespaces (iproute2 needed)", false;
  std::string s = "set -e; " + netns::vethPair(o, "nvphys", i, "nvisp");
  for (const auto& ns : namespaces_.names()) s += "; " + netns::openSysctls(ns);
  std::vector<const char*> local = {kDomestic4, kResolver, kExitA, kExitB};
  if (opts_.thirdExit) local.push_back(kExitC);
  for (const char* a : local) s += std::string("; ip -n ") + i + " addr add " + a + "/32 dev lo";
  s += std::string("; ip -n ") + i + " addr add " + kDomestic6 + "/128 dev lo; " +
       netns::linkUp(o, "nvphys", {std::string(kPhys4) + "/24", std::string(kPhys6) + "/64"}) + "; " +
       netns::linkUp(i, "nvisp", {std::string(kUplink4) + "/24", std::string(kUplink6) + "/64"}) +
       "; ip -n " + o + " route add default via " + kUplink4 + " dev nvphys metric 100" +
       "; ip -n " + o + " -6 route add default via " + kUplink6 + " dev nvphys metric 100";
  if (!shell(s)) return error_ = "could not build the namespaces (iproute2 needed)", false;
  // The veth's link-local addresses settle first, so that what the tests compare holds them.
  for (int i = 0; i < 300; ++i) {
    auto a = run("", {"/bin/sh", "-c", "ip -n " + o + " -6 addr show dev nvphys scope link; ip -n " + i_ +
                                           " -6 addr show dev nvisp scope link"}, 10s);
    size_t n = 0;
    for (size_t at = a.out.find("inet6"); at != std::string::npos; at = a.out.find("inet6", at + 1)) ++n;
    if (n == 2 && a.out.find("tentative") == std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }
  fs::create_directories("/etc/netns/" + o);
  std::ofstream("/etc/netns/" + o + "/resolv.conf") << "nameserver " << kUplink4 << "\n";
  return true;
}

bool HostRig::startWorld() {
  {
    InNamespace in(world_);
    if (!in.ok()) return error_ = "could not enter the world namespace", false;
    try {
      worldTun_ = std::make_unique<tun::TunDevice>("nvexit", tun::DeviceOptions{.queueLength = 1000});
    } catch (const std::exception&) {
      return error_ = "could not make the world's TUN", false;
    }
  }
  // The exit servers' threads only hand their packets over; a writer of the rig's own writes them.
  worldWriter_ = std::make_unique<tun::TunWriter>(*worldTun_, size_t(opts_.mtu), "rig-world-wr");
  const std::string w = world_;
  std::string s = "set -e";
  std::vector<std::string> resolvers = {kFarResolver};
  if (opts_.publicResolver) resolvers.push_back(kPublicResolver);
  std::vector<std::string> local = {kFar4, kGateway4};
  local.insert(local.end(), resolvers.begin(), resolvers.end());
  for (const auto& a : local) s += "; ip -n " + w + " addr add " + a + "/32 dev nvexit";
  s += "; " + netns::linkUp(w, "nvexit", {std::string(kFar6) + "/128"}, opts_.mtu) + "; ip -n " + w +
       " route add 10.8.0.0/24 dev nvexit; ip -n " + w + " -6 route add fd08::/64 dev nvexit";
  if (!shell(s)) return error_ = "could not configure the world's TUN", false;
  worldReader_ = std::make_unique<TunReader>(*worldTun_, "rig-world-tun", [this](tun::PacketBuffer& packets) {
    if (Exit* e = current_.load()) {
      injected_.fetch_add(packets.size(), std::memory_order_relaxed);
      e->inject(TunReader::copies(packets));
    }
    return true;
  });
  auto conf = unboundConf(dir_ + "/far-dns", resolvers,
                          std::string("  local-data: \"") + kFarName + ". 300 IN A " + kFar4 + "\"\n  local-data: \"" +
                              kFarName + ". 300 IN AAAA " + kFar6 + "\"\n");
  servers_.push_back(spawn(world_, {"unbound", "-d", "-p", "-c", conf}, "far-dns"));
  servers_.push_back(spawn(world_, {"nginx", "-p", dir_ + "/far-web", "-c", nginxConf(dir_ + "/far-web")}, "far-web"));
  servers_.push_back(spawn(world_, {"iperf3", "-s", "--forceflush", "-p", std::to_string(kIperfPort)}, "iperf3"));
  return true;
}

bool HostRig::startIsp() {
  auto conf = unboundConf(dir_ + "/isp-dns", {kResolver},
                          std::string("  local-data: \"") + kDomesticName + ". 300 IN A " + kDomestic4 +
                              "\"\n  local-data: \"" + kDomesticName + ". 300 IN AAAA " + kDomestic6 + "\"\n");
  servers_.push_back(spawn(isp_, {"unbound", "-d", "-p", "-c", conf}, "isp-dns"));
  servers_.push_back(spawn(isp_, {"nginx", "-p", dir_ + "/isp-web", "-c", nginxConf(dir_ + "/isp-web")}, "isp-web"));
  // Ready once both web servers wrote their pid files, both resolvers serve and iperf3 listens.
  auto until = std::chrono::steady_clock::now() + 15s;
  for (;;) {
    bool ready = !readAll(dir_ + "/far-web/nginx.pid").empty() && !readAll(dir_ + "/isp-web/nginx.pid").empty();
    for (auto& p : servers_) {
      auto out = p.output();
      if (p.log().find("dns") != std::string::npos) ready = ready && out.find("start of service") != std::string::npos;
      if (p.log().find("iperf3") != std::string::npos) ready = ready && out.find("listening") != std::string::npos;
    }
    if (ready) return true;
    if (std::chrono::steady_clock::now() > until) return error_ = "the servers did not come up", false;
    std::this_thread::sleep_for(20ms);
  }
}

bool HostRig::startExits() {
  InNamespace in(isp_);
  if (!in.ok()) return error_ = "could not enter the isp namespace", false;
  // Each server's forward callback learns the server it belongs to once the server exists.
  auto forwarder = [this](std::shared_ptr<std::atomic<Exit*>> self) {
    return [this, self](std::span<const uint8_t> p) {
      current_ = self->load();
      forwarded_.fetch_add(1, std::memory_order_relaxed);
      worldWriter_->push(p);
    };
  };
  try {
    std::vector<const char*> hosts = {kExitA, kExitB};
    if (opts_.thirdExit) hosts.push_back(kExitC);
    for (const char* host : hosts) {
      auto self3 = std::make_shared<std::atomic<Exit*>>(nullptr);
      auto h3 = std::make_shared<H3Exit>(host, opts_.ipv6Profile, forwarder(self3));
      *self3 = h3.get();
      // The HTTP/2 server shares the HTTP/3 server's port, so one dial address serves "h3-h2".
      auto self2 = std::make_shared<std::atomic<Exit*>>(nullptr);
      auto h2 = std::make_shared<H2Exit>(host, h3->port(), forwarder(self2));
      *self2 = h2.get();
      exits_.push_back(h3);
      exits_.push_back(h2);
    }
  } catch (const std::exception& e) {
    return error_ = std::string("exit servers: ") + e.what(), false;
  }
  return true;
}

Exit& HostRig::exit(const std::string& transport, char which) {
  size_t base = which == 'C' ? 4 : which == 'B' ? 2 : 0;
  return *exits_.at(base + (transport == "h2" ? 1 : 0));
}

std::string HostRig::launch(const std::string& transport, char which) const {
  size_t base = which == 'C' ? 4 : which == 'B' ? 2 : 0;
  const Exit& h3 = *exits_.at(base);
  const Exit& h2 = *exits_.at(base + 1);
  Json addresses = {kTunnel4};
  if (opts_.ipv6Profile) addresses.push_back(kTunnel6);
  // Each exit's key is its own, so that the two profiles differ in their fingerprints.
  std::string token = which == 'C'   ? "4c3b2a19-0f8e-4d7c-9b6a-5f4e3d2c1b0a"
                      : which == 'B' ? "9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a"
                                     : std::string(nv::testlaunch::kToken);
  Json profile = {{"interface", "nv0"},       {"mtu", opts_.mtu},   {"transport", transport},
                  {"origin", h3.origin()},     {"token", token},     {"dial_address", h3.dialAddress()},
                  {"addresses", addresses}};
  Json launch = {{"profile", profile},
                 {"trust_pem", h3.caPEM() + h2.caPEM()},
                 {"dial_address", h3.dialAddress()},
                 {"dns", {kResolver, kFarResolver}}};
  return launch.dump();
}

bool HostRig::startHost(const std::string& extra) {
  const std::string conf = dir_ + "/host.conf";
  std::ofstream(conf) << "NeravelTunnelSocket = " << socket() << "\nNeravelTunnelState = " << dir_
                      << "/state\nNeravelTunnelDNS = file\n" << extra;
  host_ = spawn(os_, {NV_TUNNEL_HOST}, "host", {"NERAVEL_CONFIG=" + conf, "XDG_DATA_HOME=" + hostData(), "HOME=" + dir_});
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(20ms)) {
    if (host_.output().find("listening") != std::string::npos) return true;
    if (!host_.running()) break;
  }
  error_ = "the tunnel host did not start: " + host_.output();
  return false;
}

std::unique_ptr<Client> HostRig::client(uid_t uid) {
  const std::string home = dir_ + "/home-" + std::to_string(uid);
  fs::create_directories(home);
  if (::chown(home.c_str(), uid, uid) != 0) return nullptr;
  ::chmod(home.c_str(), 0700);
  const std::string conf = dir_ + "/client-" + std::to_string(uid) + ".conf";
  std::ofstream(conf) << "NeravelTunnelSocket = " << socket() << "\n";
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return nullptr;
  std::string ids = std::to_string(uid);
  std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=" + ids, "--regid=" + ids, "--clear-groups",
                                   "--inh-caps=-all", "--", NV_TUNNEL_CLIENT};
  std::vector<std::string> env = {"HOME=" + home, "NERAVEL_CONFIG=" + conf, "XDG_DATA_HOME=" + home + "/.local/share"};
  std::string log = dir_ + "/client-" + std::to_string(uid) + "-" + std::to_string(++clients_) + ".log";
  pid_t pid = netns::launch(os_, argv, log, env, in[0], out[1]);
  ::close(in[0]);
  ::close(out[1]);
  if (pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    return nullptr;
  }
  return std::make_unique<Client>(Process(pid, log), in[1], out[0], uid);
}

RunResult HostRig::run(const std::string& ns, const std::vector<std::string>& argv, std::chrono::seconds timeout) {
  static std::atomic<int> count{0};
  return netns::run(ns, argv, timeout, dir_ + "/run-" + std::to_string(++count) + ".log", {"HOME=" + dir_});
}

Process HostRig::spawn(const std::string& ns, const std::vector<std::string>& argv, const std::string& name,
                       const std::vector<std::string>& env) {
  std::string log = dir_ + "/" + name + ".log";
  return Process(netns::launch(ns, argv, log, env), log);
}

std::string HostRig::networkState() {
  std::string out;
  for (const char* cmd : {"route show table all", "-6 route show table all", "rule show", "-6 rule show"}) {
    auto r = run("", {"/bin/sh", "-c", "ip -n " + os_ + " " + cmd + " | grep -v -e cache -e expires"}, 20s);
    out += r.out;
  }
  return out + "resolv.conf:\n" + readAll(resolvConf());
}

void HostRig::teardown() {
  host_.stop();
  worldReader_.reset();
  current_ = nullptr;
  exits_.clear();  // their threads hand packets to the world's writer until they end
  worldWriter_.reset();
  worldTun_.reset();
  servers_.clear();
  namespaces_.remove();  // with the os namespace's resolver file
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

}  // namespace nv::testing::host
