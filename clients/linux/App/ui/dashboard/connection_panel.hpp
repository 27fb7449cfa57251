// The connection panel of a signed-in user: which of its children show, what the main button's
// label and the server card read, and the server metrics. All of it is a pure function of a
// snapshot of the controller's published state and the dashboard's own flags, so that QML only
// binds to the results.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "clients/linux/App/ui/dashboard/status_texts.hpp"
#include "clients/linux/App/ui/servername/server_name.hpp"
#include "clients/linux/Shared/profiles/tunnel_status.hpp"

namespace nv::ui {

struct PanelSnapshot {
  // What the status texts and the main action read; `reading` is the dashboard's.
  StatusSnapshot status;
  // From the controller.
  bool manual = false;  // the session's selection is the imported profile
  std::optional<std::string> selectedServerName;
  bool automaticFailure = false;
  std::optional<app::TunnelPing> ping;
  std::optional<std::string> transport;
  std::optional<std::string> accountMessage;
  // From the dashboard: a press of the main button is being turned into an attempt.
  bool preparingConnection = false;
};

// A known balance of 0 or less; an account not read yet never counts.
bool balanceUsedUp(const PanelSnapshot& s);
// Between the press and the controller's first phase change.
bool preparing(const PanelSnapshot& s);

// ---- The main button --------------------------------------------------------------------
bool mainButtonShown(const PanelSnapshot& s);
bool mainButtonDisabled(const PanelSnapshot& s);
VPNPhase labelPhase(const PanelSnapshot& s);
std::string actionTitle(const PanelSnapshot& s);
std::string labelStatusTitle(const PanelSnapshot& s);
// A system symbol name, from the controller's phase.
std::string labelSymbol(const PanelSnapshot& s);

// ---- The other children -----------------------------------------------------------------
bool approvalShown(const PanelSnapshot& s);
// The hint line under the button; none: no line.
std::optional<std::string> panelHint(const PanelSnapshot& s);
bool importShown(const PanelSnapshot& s);
bool importDisabled(const PanelSnapshot& s);
bool journalShown(const PanelSnapshot& s);
// The account message without its time-out lines; none: no line.
std::optional<std::string> panelAccountMessage(const PanelSnapshot& s);

// ---- The server card --------------------------------------------------------------------
struct CountryCard {
  std::string titleLine;
  std::optional<std::string> flag;  // flag image name
  std::string fallback;             // symbol when there is no flag image
  std::string description;
  std::string metrics;
  bool locked = false;
  bool disabled = false;
  double chevronOpacity = 1;
  std::string accessibilityLabel;
  std::string accessibilityValue;
};

// None: no card.
std::optional<CountryCard> countryCard(const PanelSnapshot& s, const FlagImages& images);

// " • <ping> • <transport>" of a connected tunnel, else empty.
std::string serverMetrics(VPNPhase phase, const std::optional<app::TunnelPing>& ping,
                          const std::optional<std::string>& transport);

}  // namespace nv::ui
