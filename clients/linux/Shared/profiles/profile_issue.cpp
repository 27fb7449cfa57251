/*
 * Gives each ProfileIssue case its fixed Russian user message, which what() returns as well. The
 * messages are string literals, so the pointer stays valid after the exception is gone.
 */
#include "clients/linux/Shared/profiles/profile_issue.hpp"

namespace nv::app {

const char* ProfileIssue::errorDescription() const noexcept {
  // There is no default label, so a compiler can warn about a new case without a message. A value
  // outside the enumeration gets the empty text.
  switch (case_) {
    case Case::unreadable: return "Не удалось прочитать выбранный файл. Допустимый размер — до 1 МиБ.";
    case Case::invalid: return "Ядро отклонило параметры клиентского профиля Neravel VPN.";
    case Case::certificate: return "Выберите PEM-сертификат, выданный вместе с этим профилем.";
    case Case::endpoint: return "Укажите числовой адрес первого узла с портом.";
    case Case::dns: return "Укажите от одного до четырёх DNS-серверов подходящего семейства.";
    case Case::storage:
      return "Не удалось открыть защищённое хранилище профиля. Проверьте доступ приложения к связке ключей.";
    case Case::missing: return "Сначала импортируйте профиль.";
    case Case::busy: return "Сначала отключите VPN и дождитесь завершения операции.";
    case Case::systemVPN: return "Система не разрешила запустить VPN. Проверьте разрешение VPN и подпись расширения.";
    case Case::accountRequired: return "Откройте Neravel VPN, чтобы проверить баланс и подключиться.";
  }
  return "";
}

}  // namespace nv::app
