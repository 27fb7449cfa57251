/*
 * Turns one snapshot into the texts, symbols and flags of the connection panel. The functions keep
 * no state, so equal snapshots give equal results. Most of the choices rest on three shared tests:
 * whether the phase is active, whether the balance is used up, and whether a press is still being
 * prepared. Where several conditions can hold together, the order of the tests decides which one
 * shows.
 */
#include "clients/linux/App/ui/dashboard/connection_panel.hpp"

#include <QString>

#include "clients/linux/App/account/account_issue.hpp"
#include "clients/linux/App/ui/design/server_name_object.hpp"

namespace nv::ui {

namespace {

bool active(const PanelSnapshot& s) { return isActive(s.status.phase); }

}  // namespace

bool balanceUsedUp(const PanelSnapshot& s) { return s.status.balance && *s.status.balance <= 0; }

bool preparing(const PanelSnapshot& s) {
  // The flag counts only in the two idle phases: once the controller reports another phase, that
  // phase shows even if the flag is still set.
  return s.preparingConnection && !s.status.awaitingExtensionApproval &&
         (s.status.phase == VPNPhase::disconnected || s.status.phase == VPNPhase::failed);
}

bool mainButtonShown(const PanelSnapshot& s) {
  // Without a pending approval, an active phase, a used-up balance or anything selected to connect
  // to, the button is hidden.
  return s.status.awaitingExtensionApproval || active(s) || balanceUsedUp(s) || s.status.automatic || s.manual ||
         s.selectedServerName.has_value();
}

// A pending approval or a cancellable attempt keeps the button usable even while busy.
bool mainButtonDisabled(const PanelSnapshot& s) {
  if (s.status.awaitingExtensionApproval || s.status.canCancelConnection) return false;
  return s.status.busy || s.status.reading || s.status.phase == VPNPhase::disconnecting;
}

VPNPhase labelPhase(const PanelSnapshot& s) { return preparing(s) ? VPNPhase::connecting : s.status.phase; }

std::string actionTitle(const PanelSnapshot& s) {
  // The first match wins. An attempt that is both busy and cancellable reads "Отменить
  // подключение", not "Подождите…", in line with mainButtonDisabled, which keeps the button usable
  // then.
  if (s.status.awaitingExtensionApproval) return "Открыть системные настройки";
  if (s.status.reading) return "Импорт профиля…";
  if (s.status.canCancelConnection) return "Отменить подключение";
  if (s.automaticFailure && !balanceUsedUp(s)) return "Повторить";
  if (s.status.busy) return "Подождите…";
  if (s.status.phase == VPNPhase::disconnecting) return "Подождите…";
  // Tested before the balance, so a tunnel still active at balance 0 offers to disconnect; the
  // top-up title appears once it is inactive.
  if (active(s)) return "Отключить VPN";
  if (!balanceUsedUp(s)) return "Подключить VPN";
  return "Пополнить баланс";
}

std::string labelStatusTitle(const PanelSnapshot& s) {
  // Must come first: the phase is still disconnected or failed here, and its own title would
  // contradict the press.
  if (preparing(s)) return "Подключение";
  if (s.status.phase == VPNPhase::connected) return "VPN подключён";
  return statusTitle(s.status);
}

std::string labelSymbol(const PanelSnapshot& s) {
  // The wallet gives way to the phase symbols while the phase is active, even at balance -20.
  if (balanceUsedUp(s) && !active(s)) return "wallet.bifold";
  if (s.status.phase == VPNPhase::blocked) return "exclamationmark.triangle";
  if (s.status.phase == VPNPhase::reconnecting) return "arrow.clockwise";
  return "power";
}

bool approvalShown(const PanelSnapshot& s) { return s.status.awaitingExtensionApproval; }

// While preparing, only the selection's progress may show: the phase's own hint belongs to the
// state before the press.
std::optional<std::string> panelHint(const PanelSnapshot& s) {
  if (preparing(s) && !s.status.selectionProgress) return std::nullopt;
  return statusHint(s.status);
}

bool importShown(const PanelSnapshot& s) { return !s.status.hasProfile && !s.status.automatic; }

bool importDisabled(const PanelSnapshot& s) { return s.status.busy || s.status.reading || active(s); }

bool journalShown(const PanelSnapshot& s) { return s.status.phase == VPNPhase::failed; }

std::optional<std::string> panelAccountMessage(const PanelSnapshot& s) {
  return app::AccountIssue::visibleMessage(s.accountMessage);
}

std::optional<CountryCard> countryCard(const PanelSnapshot& s, const FlagImages& images) {
  // A used-up balance removes the card only when the phase is inactive. An active one keeps its
  // card, though disabled.
  if (!s.status.signedIn || (balanceUsedUp(s) && !active(s))) return std::nullopt;
  std::string name;
  // The imported profile takes precedence over a selected server name, and a server name over
  // automatic selection.
  if (s.manual) name = "Импортированный профиль";
  else if (s.selectedServerName) name = *s.selectedServerName;
  else if (s.status.automatic) name = "Автоматически";
  else name = "Выберите сервер";
  const ServerName parsed = parseServerName(QString::fromStdString(name), images);
  const std::string title = parsed.title.toStdString();

  CountryCard card;
  // With automatic selection and a server titled "Резервный", the line reads "Автоматически ·
  // Резервный". Before a server is known, the name itself is already "Автоматически", so the plain
  // title avoids saying it twice.
  if (s.automaticFailure) card.titleLine = "Выбрать вручную";
  else if (s.status.automatic && s.selectedServerName) card.titleLine = "Автоматически · " + title;
  else card.titleLine = title;
  if (parsed.flag) card.flag = parsed.flag->toStdString();
  card.fallback = s.status.automatic ? "bolt.fill" : active(s) ? "lock" : "server.rack";
  card.description = s.manual ? "Локальный профиль" : "Сервер подписки";
  card.metrics = serverMetrics(s.status.phase, s.ping, s.transport);
  card.locked = active(s);
  card.disabled = s.status.busy || s.status.reading || active(s) || balanceUsedUp(s);
  // Hidden only in an active phase; a card disabled for being busy keeps its chevron.
  card.chevronOpacity = active(s) ? 0 : 1;
  card.accessibilityLabel = s.automaticFailure ? "Выбрать вручную" : "Сервер VPN";
  // The metrics are empty or begin with their own separator, so none is added here.
  card.accessibilityValue = card.titleLine + card.metrics;
  return card;
}

std::string serverMetrics(VPNPhase phase, const std::optional<app::TunnelPing>& ping,
                          const std::optional<std::string>& transport) {
  if (phase != VPNPhase::connected) return "";
  std::string out;
  // A measured ping of 42 with "h2" gives " • 42мс • http/2", and a ping of 0 reads "<1мс". A ping
  // of another kind, or a transport not listed below, adds nothing.
  if (ping && ping->kind() == app::TunnelPing::Kind::measured)
    out += " • " + (ping->milliseconds() == 0 ? std::string("<1мс") : std::to_string(ping->milliseconds()) + "мс");
  if (transport) {
    if (*transport == "h2") out += " • http/2";
    else if (*transport == "h3") out += " • http/3";
    else if (*transport == "h3-h2") out += " • http/3 / http/2";
  }
  return out;
}

}  // namespace nv::ui
