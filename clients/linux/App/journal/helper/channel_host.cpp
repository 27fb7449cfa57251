// A tunnel host for the channel's process tests, started under the name "neravel-tunnel". It
// serves the host socket (list and provider messages only) and takes commands on stdin, one a
// line:
//   config B64DIGEST    list one configuration of another provider and one of this
//                       application whose key mark is the digest
//   record HEXTOKEN N   record N "vpn_ping" lines under the token's owner scope, print "recorded"
//   delay MS            hold every later journal request MS milliseconds before answering
// It prints "ready" once it listens and "request acks=N" for each journal request it reads.
// Mode "mute" answers no provider message at all. It ends when stdin ends.
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "clients/linux/Platform/tunnel/host_client.hpp"
#include "clients/linux/Platform/tunnel/host_server.hpp"
#include "clients/linux/Shared/journal/diagnostic_journal.hpp"
#include "core/base/base64.hpp"

using namespace nv::journal;
namespace platform = nv::platform;
using platform::wire::Json;

namespace {

std::mutex outMu;
void say(const std::string& s) {
  std::lock_guard lk(outMu);
  std::string line = s + "\n";
  if (::write(1, line.data(), line.size()) < 0) std::_Exit(3);
}

Bytes fromHex(const std::string& h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

class Handler final : public platform::HostServer::Handler {
 public:
  bool mute = false;
  std::atomic<int> delayMs{0};
  std::mutex mu;
  std::string digest;
  std::vector<std::function<void(std::optional<Bytes>)>> held;

  void request(const std::shared_ptr<platform::HostChannel>& ch, const Json& r) override {
    auto op = r.value("op", "");
    if (op == "list") {
      std::lock_guard lk(mu);
      Json list = Json::array();
      list.push_back({{"id", "other"}, {"providerBundleIdentifier", "other.PacketTunnel"}});
      if (!digest.empty())
        list.push_back({{"id", "mine"},
                        {"providerBundleIdentifier", "app.neravel.vpn.PacketTunnel"},
                        {"providerConfiguration", {{"neravel.key-id.v1", {{"base64", digest}}}, {"neravel.open-key.v1", "x"}}}});
      ch->send(platform::wire::ok({{"configurations", list}}));
      return;
    }
    if (op != "message") {
      ch->send(platform::wire::refusal("unknown request"));
      return;
    }
    auto m = platform::wire::data(r, "data");
    auto reply = [ch](std::optional<Bytes> data) {
      Json j = platform::wire::ok();
      if (data && !data->empty()) j["reply"] = nv::base64::encode(*data);
      ch->send(j);
    };
    if (mute) {
      std::lock_guard lk(mu);
      held.push_back(reply);
      return;
    }
    std::string text(m.begin(), m.end());
    if (text.rfind(DirectJournal::prefix, 0) == 0) {
      try {
        say("request acks=" + std::to_string(DirectJournal::decodeRequest(text.substr(11)).received.size()));
      } catch (...) {
        say("request unreadable");
      }
      if (int d = delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(d));
    }
    if (!DirectJournal::handle(m, reply)) reply(std::nullopt);
  }
};

}  // namespace

int main(int argc, char** argv) {
  Handler handler;
  handler.mute = argc == 2 && std::string(argv[1]) == "mute";
  if (argc != 1 && !handler.mute) return 2;
  if (!DiagnosticJournal::systemProvider()) return 4;
  try {
    platform::HostServer server(platform::tunnelSocketPath(), handler, 0600, 0700, {});
    say("ready");
    std::string cmd;
    while (std::cin >> cmd) {
      if (cmd == "config") {
        std::string d;
        std::cin >> d;
        std::lock_guard lk(handler.mu);
        handler.digest = d;
        say("configured");
      } else if (cmd == "record") {
        std::string hex;
        int n = 0;
        std::cin >> hex >> n;
        auto owner = DirectJournal::scope(fromHex(hex));
        for (int i = 0; i < n; ++i) DiagnosticJournal::recordSystem(owner, "vpn_ping", {{"ms", std::to_string(i)}});
        DiagnosticJournal::flush();
        say("recorded");
      } else if (cmd == "delay") {
        int d = 0;
        std::cin >> d;
        handler.delayMs = d;
        say("delayed");
      }
    }
  } catch (const std::exception& e) {
    say(std::string("error: ") + e.what());
    return 1;
  }
  return 0;
}
