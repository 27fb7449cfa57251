// A tunnel host for the channel's process tests, started under the name "neravel-tunnel". It
// serves provider messages on the tunnel host socket and takes commands on stdin, one a line:
//   record HEXTOKEN N   record N "vpn_ping" lines under the token's owner scope, print "recorded"
//   delay MS            hold every later journal request MS milliseconds before answering
// It prints "ready" once it listens and "request acks=N" for each journal request it reads.
// Mode "mute" answers nothing at all. It ends when stdin ends.
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "clients/linux/Platform/tunnel/unix_provider.hpp"
#include "clients/linux/Shared/journal/diagnostic_journal.hpp"

using namespace nv::journal;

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

}  // namespace

int main(int argc, char** argv) {
  bool mute = argc == 2 && std::string(argv[1]) == "mute";
  if (argc != 1 && !mute) return 2;
  if (!DiagnosticJournal::systemProvider()) return 4;
  auto path = nv::platform::tunnelSocketPath();
  if (!path) return 5;
  std::atomic<int> delayMs{0};
  std::mutex heldMu;
  std::vector<std::function<void(std::optional<Bytes>)>> held;
  try {
    nv::platform::ProviderMessageServer server(*path, [&](const Bytes& m, std::function<void(std::optional<Bytes>)> reply) {
      if (mute) {
        std::lock_guard lk(heldMu);
        held.push_back(std::move(reply));
        return true;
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
      return DirectJournal::handle(m, std::move(reply));
    });
    say("ready");
    std::string cmd;
    while (std::cin >> cmd) {
      if (cmd == "record") {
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
        delayMs = d;
        say("delayed");
      }
    }
  } catch (const std::exception& e) {
    say(std::string("error: ") + e.what());
    return 1;
  }
  return 0;
}
