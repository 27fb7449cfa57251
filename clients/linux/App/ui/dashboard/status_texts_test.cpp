// The status texts and the main action's choice as tables over snapshots.
#include <gtest/gtest.h>

#include "clients/linux/App/ui/dashboard/status_texts.hpp"

namespace nv::ui {
namespace {

constexpr const char* kInstructions = "Включите службу neravel-tunnel.";
constexpr const char* kTimeout = "Сервер не успел ответить. Повторите попытку.";

StatusSnapshot signedIn(VPNPhase phase = VPNPhase::disconnected) {
  StatusSnapshot s;
  s.signedIn = true;
  s.phase = phase;
  return s;
}

TEST(StatusTitle, ByPhaseUnlessApprovalIsAwaited) {
  const std::pair<VPNPhase, const char*> rows[] = {
      {VPNPhase::disconnected, "Отключено"},       {VPNPhase::connecting, "Подключение"},
      {VPNPhase::connected, "Подключено"},         {VPNPhase::reconnecting, "Восстановление"},
      {VPNPhase::disconnecting, "Отключение"},     {VPNPhase::blocked, "Доступ приостановлен"},
      {VPNPhase::failed, "Ошибка соединения"},
  };
  for (const auto& [phase, title] : rows) {
    auto s = signedIn(phase);
    EXPECT_EQ(statusTitle(s), title);
    s.awaitingExtensionApproval = true;
    EXPECT_EQ(statusTitle(s), "Разрешите расширение") << title;
  }
}

TEST(StatusHint, Table) {
  struct Row {
    const char* name;
    StatusSnapshot s;
    std::optional<std::string> hint;
  };
  auto with = [](StatusSnapshot s, auto change) {
    change(s);
    return s;
  };
  const std::string approval = std::string(kInstructions) + " Подключение продолжится автоматически.";
  const Row rows[] = {
      {"approval wins over progress and phase",
       with(signedIn(VPNPhase::failed),
            [](auto& s) {
              s.awaitingExtensionApproval = true;
              s.extensionInstructions = kInstructions;
              s.selectionProgress = "Выбираем сервер…";
            }),
       approval},
      {"progress replaces a phase hint", with(signedIn(VPNPhase::failed), [](auto& s) { s.selectionProgress = "Выбираем сервер…"; }),
       "Выбираем сервер…"},
      {"progress while connecting", with(signedIn(VPNPhase::connecting), [](auto& s) { s.selectionProgress = "Получаем настройки VPN…"; }),
       "Получаем настройки VPN…"},
      {"signed out", StatusSnapshot{}, "Войдите по почте или через Telegram."},
      {"balance 0", with(signedIn(), [](auto& s) { s.balance = 0; s.hasProfile = true; }), "Пополните баланс для подключения."},
      {"balance -5", with(signedIn(), [](auto& s) { s.balance = -5; s.automatic = true; }), "Пополните баланс для подключения."},
      {"balance 1 with a profile", with(signedIn(), [](auto& s) { s.balance = 1; s.hasProfile = true; }), std::nullopt},
      {"no account, automatic", with(signedIn(), [](auto& s) { s.automatic = true; }), std::nullopt},
      {"no account, nothing chosen", signedIn(), "Выберите сервер или импортируйте профиль."},
      {"connected", signedIn(VPNPhase::connected), std::nullopt},
      {"reconnecting with a failure", with(signedIn(VPNPhase::reconnecting), [](auto& s) { s.failure = "X"; }), std::nullopt},
      {"disconnecting", signedIn(VPNPhase::disconnecting), std::nullopt},
      {"blocked without failure", signedIn(VPNPhase::blocked), "Проверьте сеть и настройки профиля."},
      {"blocked with only the time-out", with(signedIn(VPNPhase::blocked), [](auto& s) { s.failure = kTimeout; }),
       "Проверьте сеть и настройки профиля."},
      {"blocked with a failure", with(signedIn(VPNPhase::blocked), [](auto& s) { s.failure = "Достигнут лимит VPN-подключений."; }),
       "Достигнут лимит VPN-подключений."},
      {"failed with X", with(signedIn(VPNPhase::failed), [](auto& s) { s.failure = "X"; }), "Ошибка соединения\nX"},
      {"failed without failure", signedIn(VPNPhase::failed), "Ошибка соединения\nПроверьте сеть и настройки профиля."},
      {"failed, time-out line dropped",
       with(signedIn(VPNPhase::failed), [](auto& s) { s.failure = std::string("Сеть: ") + kTimeout + "\nY"; }),
       "Ошибка соединения\nY"},
  };
  for (const auto& r : rows) EXPECT_EQ(statusHint(r.s), r.hint) << r.name;
}

TEST(PrimaryStep, FirstMatchWins) {
  struct Row {
    const char* name;
    StatusSnapshot s;
    PrimaryStep step;
  };
  auto with = [](StatusSnapshot s, auto change) {
    change(s);
    return s;
  };
  const Row rows[] = {
      {"approval in any phase, even signed out and busy",
       with(StatusSnapshot{}, [](auto& s) { s.awaitingExtensionApproval = true; s.busy = true; s.phase = VPNPhase::connected; }),
       PrimaryStep::reopenSettings},
      {"a cancellable attempt", with(signedIn(), [](auto& s) { s.canCancelConnection = true; s.busy = true; }),
       PrimaryStep::cancelConnection},
      {"busy", with(signedIn(), [](auto& s) { s.busy = true; }), PrimaryStep::nothing},
      {"reading a file", with(signedIn(), [](auto& s) { s.reading = true; }), PrimaryStep::nothing},
      {"no session", StatusSnapshot{}, PrimaryStep::nothing},
      {"balance 0, disconnected", with(signedIn(), [](auto& s) { s.balance = 0; }), PrimaryStep::topUp},
      {"balance 0, failed", with(signedIn(VPNPhase::failed), [](auto& s) { s.balance = 0; }), PrimaryStep::topUp},
      {"balance 0 while connected disconnects", with(signedIn(VPNPhase::connected), [](auto& s) { s.balance = 0; }),
       PrimaryStep::toggle},
      {"unknown balance connects", signedIn(), PrimaryStep::toggle},
      {"balance 1 connects", with(signedIn(), [](auto& s) { s.balance = 1; }), PrimaryStep::toggle},
      {"blocked disconnects", signedIn(VPNPhase::blocked), PrimaryStep::toggle},
  };
  for (const auto& r : rows) EXPECT_EQ(primaryStep(r.s), r.step) << r.name;
  // The toggle's task decides by the phase when it runs.
  EXPECT_EQ(toggleStep(VPNPhase::disconnected), ToggleStep::connect);
  EXPECT_EQ(toggleStep(VPNPhase::failed), ToggleStep::connect);
  EXPECT_EQ(toggleStep(VPNPhase::blocked), ToggleStep::disconnect);
  EXPECT_EQ(toggleStep(VPNPhase::connecting), ToggleStep::disconnect);
}

TEST(TransportName, ExactCodes) {
  const std::pair<const char*, const char*> rows[] = {
      {"h3", "HTTP/3"}, {"h3-h2", "HTTP/3 с резервным HTTP/2"}, {"H3", "HTTP/2"}, {"h2", "HTTP/2"}, {"", "HTTP/2"}, {"h3 ", "HTTP/2"},
  };
  for (const auto& [code, name] : rows) EXPECT_EQ(transportName(code), name) << code;
}

}  // namespace
}  // namespace nv::ui
