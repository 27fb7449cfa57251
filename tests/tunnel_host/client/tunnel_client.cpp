// The application's side for the tunnel host's tests, run as an unprivileged user: it plays
// the application through the platform layers, one command a line on standard input, one JSON
// line on standard output for each:
//   session PATH                          store the account session of the file
//   connect PATH                          seal the launch request of the file and start it
//   connect-auto PATH ID NAME SCOPE       the same as an automatic start of server ID
//   raw none | raw otherkey PATH          start with no options, or sealed with another key
//   retry PATH ID NAME SCOPE UUID         send the retry message for server ID
//   status                                "status-v1": {"reply": text or null}
//   message TEXT                          any other provider message, the same way
//   vpn                                   {"status": n, "error": {...} or null}
//   wait STATUS SECONDS                   until the connection shows the status
//   stop-other ID | status-other ID      ask for another user's configuration
//   list | stop | remove | hello | pull
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "clients/linux/App/journal/direct_journal_client.hpp"
#include "clients/linux/Platform/secrets/secret_store.hpp"
#include "clients/linux/Platform/settings/settings.hpp"
#include "clients/linux/Platform/tunnel/host_client.hpp"
#include "clients/linux/Platform/tunnel/socket_io.hpp"
#include "clients/linux/Shared/journal/diagnostic_journal.hpp"
#include "clients/linux/Shared/journal/direct_journal.hpp"
#include "clients/linux/Shared/profiles/direct_tunnel_profile.hpp"
#include "clients/linux/Shared/profiles/profile_store.hpp"
#include "clients/linux/Shared/profiles/automatic_binding.hpp"
#include "clients/linux/Shared/profiles/direct_tunnel_profile.hpp"
#include "clients/linux/Shared/profiles/start_options.hpp"
#include "clients/linux/Shared/profiles/tunnel_status.hpp"
#include "core/net/crypto.hpp"

using Json = nlohmann::json;
namespace platform = nv::platform;
using nv::app::AutomaticBinding;
using nv::app::DirectTunnelProfile;
using nv::app::ProfileStore;
using nv::app::SavedProfile;
using Bytes = std::vector<uint8_t>;

namespace {

const std::string kProvider = "app.neravel.vpn.PacketTunnel";

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

Json errorJson(const std::optional<platform::DisconnectError>& e) {
  if (!e) return nullptr;
  return {{"domain", e->domain}, {"code", e->code}, {"message", e->message}};
}

class App {
 public:
  App()
      : store_(std::make_shared<ProfileStore>()),
        managers_(std::make_shared<platform::HostTunnelManagers>(platform::HostTunnelManagers::Options{
            .secretsRoot = platform::FileSecretStore().root(),
            .secretsGroup = nv::settings::get("NeravelKeychainGroup").value_or("")})) {}

  Json run(const std::string& line) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    std::vector<std::string> args;
    for (std::string a; in >> a;) args.push_back(a);
    try {
      return dispatch(cmd, args);
    } catch (const std::exception& e) {
      return {{"ok", false}, {"error", e.what()}};
    }
  }

 private:
  Json dispatch(const std::string& cmd, const std::vector<std::string>& a) {
    if (cmd == "session") {
      store_->saveSession(readFile(a.at(0)));
      return {{"ok", true}};
    }
    if (cmd == "connect") return connect(SavedProfile(readFile(a.at(0))), std::nullopt, std::nullopt);
    if (cmd == "connect-auto") {
      SavedProfile p(readFile(a.at(0)));
      return connect(p, binding(p, a.at(1), a.at(2)), a.at(3));
    }
    if (cmd == "raw") {
      auto m = manager(std::nullopt);
      if (a.at(0) == "none") {
        m.connection->startTunnel({});
      } else {
        SavedProfile p(readFile(a.at(1)));
        Bytes other(32);
        nv::net::randomBytes(other);
        auto options = DirectTunnelProfile::seal(p, nv::journal::DirectJournal::ownerToken(*store_), other, std::nullopt,
                                              std::nullopt);
        options[nv::app::TunnelStatus::accountStart] = true;
        m.connection->startTunnel(options);
      }
      return {{"ok", true}, {"id", *m.identifier}};
    }
    if (cmd == "retry") {
      SavedProfile p(readFile(a.at(0)));
      auto b = binding(p, a.at(1), a.at(2));
      auto options = optionsFor(p, b, a.at(3));
      options[nv::app::TunnelStatus::retry] = a.at(4);
      auto reply = message(nv::app::encodeOptions(options));
      return {{"ok", true}, {"reply", reply ? Json(*reply) : Json(nullptr)}};
    }
    if (cmd == "message") {
      auto reply = message(Bytes(a.at(0).begin(), a.at(0).end()));
      return {{"ok", true}, {"reply", reply ? Json(*reply) : Json(nullptr)}};
    }
    if (cmd == "status") {
      std::string s = "status-v1";
      auto reply = message(Bytes(s.begin(), s.end()));
      return {{"ok", true}, {"reply", reply ? Json(*reply) : Json(nullptr)}};
    }
    if (cmd == "vpn") {
      auto m = mine();
      if (!m) return {{"ok", true}, {"status", 0}, {"error", nullptr}};
      std::promise<std::optional<platform::DisconnectError>> last;
      m->connection->fetchLastDisconnectError([&](auto e) { last.set_value(e); });
      auto e = last.get_future().get();
      return {{"ok", true}, {"status", int(m->connection->status())}, {"error", errorJson(e)}};
    }
    if (cmd == "wait") {
      int want = std::stoi(a.at(0));
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::stoi(a.at(1)));
      int last = -1;
      while (std::chrono::steady_clock::now() < until) {
        if (auto m = mine()) last = int(m->connection->status());
        if (last == want) return {{"ok", true}, {"status", last}};
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      return {{"ok", false}, {"status", last}};
    }
    if (cmd == "list") {
      Json ids = Json::array();
      for (auto& m : managers_->loadAll()) ids.push_back(*m.identifier);
      return {{"ok", true}, {"ids", ids}};
    }
    if (cmd == "stop") {
      if (auto m = mine()) m->connection->stopTunnel();
      return {{"ok", true}};
    }
    if (cmd == "stop-other" || cmd == "status-other") {
      // Another user's configuration, asked for by its identifier alone.
      platform::io::Fd fd(platform::io::connectTo(platform::tunnelSocketPath()));
      Json r = {{"op", cmd == "stop-other" ? "stop" : "status"}, {"id", a.at(0)}};
      platform::io::writeFrame(fd.fd, platform::wire::serialize(r), platform::wire::frameLimit);
      platform::frame::Reader reader(platform::wire::frameLimit);
      auto reply = platform::io::readFrame(fd.fd, reader, platform::io::Clock::now() + std::chrono::seconds(10));
      if (!reply) return {{"ok", false}, {"error", "no answer"}};
      return platform::wire::parse(*reply);
    }
    if (cmd == "remove") {
      if (auto m = mine()) managers_->remove(*m);
      return {{"ok", true}};
    }
    if (cmd == "hello") return managers_->hello();
    if (cmd == "pull") {
      bool ok = nv::journal::DirectJournalClient(nv::journal::DirectJournalClient::Options{managers_, store_}).sync();
      int lines = 0;
      for (auto& l : nv::journal::DiagnosticJournal::recent()) lines += l.find("\"event\":\"vpn_") != std::string::npos;
      return {{"ok", ok}, {"lines", lines}};
    }
    throw std::runtime_error("unknown command " + cmd);
  }

  AutomaticBinding binding(const SavedProfile& p, const std::string& id, const std::string& name) {
    AutomaticBinding b;
    b.id = *nv::app::UUID::parse(id);
    b.name = name;
    b.fingerprint.assign(p.keyFingerprint().begin(), p.keyFingerprint().end());
    b.index = 2;
    b.hasReserve = true;
    return b;
  }

  // This device's configuration; the one loaded last when the host cannot be asked, as the
  // application keeps its manager between loads.
  std::optional<platform::TunnelProviderManager> mine() {
    auto key = DirectTunnelProfile::deviceKey(*store_);
    std::vector<platform::TunnelProviderManager> all;
    try {
      all = managers_->loadAll();
    } catch (const platform::ProviderError&) {
      return last_;
    }
    for (auto& m : all)
      if (m.providerBundleIdentifier == kProvider && DirectTunnelProfile::belongsToUser(m.providerConfiguration, key))
        return last_ = m;
    return std::nullopt;
  }

  // This device's configuration, written as the controller writes it on every start.
  platform::TunnelProviderManager manager(const std::optional<std::string>& dial) {
    auto key = DirectTunnelProfile::deviceKey(*store_);
    auto m = mine().value_or(platform::TunnelProviderManager{});
    m.providerBundleIdentifier = kProvider;
    m.serverAddress = dial.value_or("");
    m.providerConfiguration = DirectTunnelProfile::settings(key);
    m.localizedDescription = "Neravel VPN";
    m.enabled = true;
    managers_->save(m);
    managers_->load(m);
    last_ = m;
    return m;
  }

  nv::platform::StartOptions optionsFor(const SavedProfile& p, const std::optional<AutomaticBinding>& b,
                                       const std::optional<std::string>& scope) {
    nv::platform::StartOptions options;
    options[nv::app::TunnelStatus::accountStart] = true;
    if (scope) options[nv::app::TunnelStatus::paidScope] = *scope;
    std::optional<Bytes> bindingBytes;
    if (b) {
      bindingBytes = b->json();
      options[nv::app::TunnelStatus::automatic] = *bindingBytes;
    }
    auto key = DirectTunnelProfile::deviceKey(*store_);
    auto sealed = DirectTunnelProfile::seal(p, nv::journal::DirectJournal::ownerToken(*store_), key, bindingBytes, scope);
    options.insert(sealed.begin(), sealed.end());
    return options;
  }

  Json connect(const SavedProfile& p, const std::optional<AutomaticBinding>& b, const std::optional<std::string>& scope) {
    auto m = manager(p.dialAddress());
    m.connection->startTunnel(optionsFor(p, b, scope));
    return {{"ok", true}, {"id", *m.identifier}};
  }

  std::optional<std::string> message(const Bytes& data) {
    auto m = mine();
    if (!m) throw std::runtime_error("no configuration");
    std::promise<std::optional<Bytes>> got;
    m->connection->sendProviderMessage(data, [&](std::optional<Bytes> r) { got.set_value(r); });
    auto r = got.get_future().get();
    if (!r) return std::nullopt;
    return std::string(r->begin(), r->end());
  }

  std::shared_ptr<ProfileStore> store_;
  std::shared_ptr<platform::HostTunnelManagers> managers_;
  std::optional<platform::TunnelProviderManager> last_;
};

}  // namespace

int main() {
  nv::net::initCrypto();
  App app;
  for (std::string line; std::getline(std::cin, line);) {
    if (line.empty()) continue;
    std::cout << app.run(line).dump() << std::endl;
  }
  return 0;
}
