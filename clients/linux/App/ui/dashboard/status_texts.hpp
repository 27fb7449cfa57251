// What the dashboard tells about the connection and what its main button does: pure functions of
// a snapshot of the controller's published state and the dashboard's own flags, so that views
// only bind to their results.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "clients/linux/App/controller/values/vpn_phase.hpp"

namespace nv::ui {

using app::VPNPhase;

struct StatusSnapshot {
  // From the controller.
  bool awaitingExtensionApproval = false;
  VPNPhase phase = VPNPhase::disconnected;
  std::optional<std::string> selectionProgress;
  std::optional<std::string> failure;
  bool signedIn = false;
  // The account's balance; none while no account record has been read.
  std::optional<int64_t> balance;
  bool hasProfile = false;
  bool automatic = false;
  bool canCancelConnection = false;
  bool busy = false;
  // From the dashboard: a picked profile file is being read and inspected.
  bool reading = false;
  // The approval instruction of this system, used while approval is awaited.
  std::string extensionInstructions;
};

inline constexpr const char* kDefaultFailureHint = "Проверьте сеть и настройки профиля.";

std::string statusTitle(const StatusSnapshot& s);
// None: no hint line.
std::optional<std::string> statusHint(const StatusSnapshot& s);

// What a press of the main button does, decided at the press.
enum class PrimaryStep {
  reopenSettings,    // approval awaited: the settings where the tunnel host is allowed
  cancelConnection,  // an attempt is being prepared
  nothing,           // busy, reading a file, or signed out
  topUp,             // used-up balance: the top-up sheet instead of a connect
  toggle,            // a task that connects or disconnects, by the phase when it runs
};
PrimaryStep primaryStep(const StatusSnapshot& s);

// The toggle's choice when its task runs.
enum class ToggleStep { connect, disconnect };
inline ToggleStep toggleStep(VPNPhase phaseWhenRunning) {
  return app::isActive(phaseWhenRunning) ? ToggleStep::disconnect : ToggleStep::connect;
}

// The display name of a transport code; exact and case-sensitive.
std::string transportName(std::string_view code);

}  // namespace nv::ui
