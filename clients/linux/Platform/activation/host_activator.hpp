// Activation of the tunnel host: the host answers "hello" on its socket with its identifier,
// version and build. Which host states give which answer:
//   - it answers with our identifier: the replacement question (installed = the host's version,
//     offered = this application's), then finished on replace or failed (cancelled) on cancel;
//   - it answers with another identifier: failed (notFound);
//   - it refuses this user by its policy: failed (forbidden); the socket refuses this user:
//     failed (authorizationRequired);
//   - it does not answer but is installed (a systemd unit or the host program is present): the
//     user's approval is needed (enabling and starting the service is the approval), and the
//     request goes on as above once the host answers;
//   - it does not answer and is not installed: failed (notFound).
// A newer request for the same identifier supersedes one still waiting (failed, superseded).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "clients/linux/Platform/activation/activation.hpp"

namespace nv::platform {

class HostActivator final : public ExtensionActivator {
 public:
  struct Options {
    std::filesystem::path socket;
    // This application's tunnel host.
    ExtensionProperties offered;
    // Files whose presence means the host is installed.
    std::vector<std::filesystem::path> installed;
    // How often a host that needs approval is asked again.
    std::chrono::milliseconds poll = std::chrono::milliseconds(500);
  };
  // The socket setting, this build's identifier and version, and the systemd unit's usual
  // places and the host program (the setting "NeravelTunnelProgram", else "neravel-tunnel"
  // beside this program) as install marks.
  static Options defaults();

  explicit HostActivator(Options options);
  ~HostActivator() override;

  void submit(std::shared_ptr<ActivationRequest> request) override;

 private:
  struct Job;
  void run(std::shared_ptr<Job> job);

  Options options_;
  std::mutex mu_;
  std::shared_ptr<Job> current_;
  std::vector<std::thread> threads_;
};

}  // namespace nv::platform
