#include "clients/linux/App/ui/dashboard/status_texts.hpp"

#include "clients/linux/App/account/account_issue.hpp"

namespace nv::ui {

namespace {

bool usedUp(const StatusSnapshot& s) { return s.balance && *s.balance <= 0; }

std::string visibleFailureOrDefault(const StatusSnapshot& s) {
  return app::AccountIssue::visibleMessage(s.failure).value_or(kDefaultFailureHint);
}

}  // namespace

std::string statusTitle(const StatusSnapshot& s) {
  if (s.awaitingExtensionApproval) return "Разрешите расширение";
  switch (s.phase) {
    case VPNPhase::disconnected: return "Отключено";
    case VPNPhase::connecting: return "Подключение";
    case VPNPhase::connected: return "Подключено";
    case VPNPhase::reconnecting: return "Восстановление";
    case VPNPhase::disconnecting: return "Отключение";
    case VPNPhase::blocked: return "Доступ приостановлен";
    case VPNPhase::failed: return "Ошибка соединения";
  }
  return "Отключено";
}

std::optional<std::string> statusHint(const StatusSnapshot& s) {
  if (s.awaitingExtensionApproval) return s.extensionInstructions + " Подключение продолжится автоматически.";
  if (s.selectionProgress) return *s.selectionProgress;
  switch (s.phase) {
    case VPNPhase::disconnected:
      if (!s.signedIn) return "Войдите по почте или через Telegram.";
      if (usedUp(s)) return "Пополните баланс для подключения.";
      if (s.hasProfile || s.automatic) return std::nullopt;
      return "Выберите сервер или импортируйте профиль.";
    case VPNPhase::connecting:
    case VPNPhase::connected:
    case VPNPhase::reconnecting:
    case VPNPhase::disconnecting: return std::nullopt;
    case VPNPhase::blocked: return visibleFailureOrDefault(s);
    case VPNPhase::failed: return statusTitle(s) + "\n" + visibleFailureOrDefault(s);
  }
  return std::nullopt;
}

PrimaryStep primaryStep(const StatusSnapshot& s) {
  if (s.awaitingExtensionApproval) return PrimaryStep::reopenSettings;
  if (s.canCancelConnection) return PrimaryStep::cancelConnection;
  if (s.busy || s.reading || !s.signedIn) return PrimaryStep::nothing;
  if (!app::isActive(s.phase) && usedUp(s)) return PrimaryStep::topUp;
  return PrimaryStep::toggle;
}

std::string transportName(std::string_view code) {
  if (code == "h3") return "HTTP/3";
  if (code == "h3-h2") return "HTTP/3 с резервным HTTP/2";
  return "HTTP/2";
}

}  // namespace nv::ui
