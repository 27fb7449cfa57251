/*
 * Chooses the Russian text for an account failure and filters kept messages before a view shows
 * them. Cases without data have one fixed sentence each, network failures are worded by
 * URL-loading code, and HTTP refusals by the service's own code, the retry date and the status, in
 * that order of checks. The text is made once when the error is built and stored for what(), while
 * errorDescription() can make it anew for a later moment or another locale.
 */
#include "clients/linux/App/account/account_issue.hpp"

#include <memory>
#include <vector>

#include <unicode/brkiter.h>
#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace nv::app {

// networkMessage() returns this text and visibleMessage() compares it byte for byte, so both must
// keep using the one constant.
const char* const kTimedOutMessage = "Сервер не успел ответить. Повторите попытку.";

namespace {

const char* fixedMessage(AccountIssue::Case c) {
  using C = AccountIssue::Case;
  // There is no default label, so a compiler that warns about unhandled enum values will point out
  // a case added without a text.
  switch (c) {
    case C::noAutomaticServer: return "Нет доступных серверов для автовыбора";
    case C::automaticProfile: return "Не удалось получить настройки VPN. Повторите попытку.";
    case C::subscriptionUnavailable: return "Подписка Neravel VPN недоступна. Баланс и пополнение доступны.";
    case C::catalogNotFound: return "Не удалось обновить подписку.";
    case C::subscriptionLinkMissing: return "Кабинет не вернул ссылку подписки. Попробуйте обновить список позже.";
    case C::configuration: return "Адрес API подписки ещё не настроен.";
    case C::invalidResponse: return "Сервис вернул некорректные данные.";
    case C::signIn: return "Войдите в аккаунт Neravel VPN.";
    case C::balance: return "Для подключения нужен положительный баланс.";
    case C::server: return "Выберите доступный сервер.";
    case C::identity: return "Проверьте почту или числовой Telegram ID.";
    case C::amount: return "Введите положительную сумму в рублях.";
    case C::code: return "Введите восьмизначный код из сообщения.";
    // errorDescription() deals with these two before it calls here, so they never get the empty
    // text through it.
    case C::http:
    case C::network: break;
  }
  return "";
}

std::string networkMessage(int code) {
  using namespace urlerror;
  switch (code) {
    case timedOut: return kTimedOutMessage;
    case notConnectedToInternet: return "Нет подключения к интернету.";
    case networkConnectionLost: return "Соединение с сервисом прервалось при передаче данных.";
    case cannotFindHost:
    case dnsLookupFailed: return "Не удалось найти адрес сервиса через DNS текущей сети.";
    case cannotConnectToHost: return "Не удалось установить соединение с сервисом через текущую сеть.";
    case secureConnectionFailed:
    case serverCertificateUntrusted:
    case serverCertificateHasBadDate:
    case serverCertificateNotYetValid:
    case serverCertificateHasUnknownRoot: return "Не удалось подтвердить защищённое соединение с сервисом.";
    // Codes without a sentence of their own end here, among them cancelled.
    default: return "Не удалось связаться с сервером.";
  }
}

}  // namespace

std::string timeOfDay(SystemTime t, const char* locale) {
  icu::Locale loc = locale ? icu::Locale(locale) : icu::Locale::getDefault();
  std::unique_ptr<icu::DateFormat> fmt(icu::DateFormat::createTimeInstance(icu::DateFormat::kMedium, loc));
  if (!fmt) return {};
  // ICU dates are milliseconds since the start of 1970 as a floating-point number, and the system
  // clock counts from the same moment, so only the unit changes.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  icu::UnicodeString out;
  fmt->format(static_cast<UDate>(ms), out);
  std::string s;
  out.toUTF8String(s);
  return s;
}

AccountIssue::AccountIssue(Case c) : case_(c) { message_ = errorDescription(); }

AccountIssue AccountIssue::http(int status, std::optional<std::string> code, std::optional<SystemTime> retry) {
  // The constructor needs some case and makes a message for it; both are replaced below.
  AccountIssue e(Case::invalidResponse);
  e.case_ = Case::http;
  e.status_ = status;
  e.code_ = std::move(code);
  e.retry_ = retry;
  // Must come last, since the text depends on the fields set above. It also fixes the moment: with
  // a retry at 14:05:09, an error raised at 14:00 keeps that time in what(), while
  // errorDescription() called at 14:06 no longer mentions it.
  e.message_ = e.errorDescription();
  return e;
}

AccountIssue AccountIssue::network(int code) {
  AccountIssue e(Case::invalidResponse);
  e.case_ = Case::network;
  e.networkCode_ = code;
  e.message_ = e.errorDescription();
  return e;
}

std::string AccountIssue::errorDescription(SystemTime now, const char* locale) const {
  if (case_ == Case::network) return networkMessage(networkCode_);
  if (case_ != Case::http) return fixedMessage(case_);
  // A retry date equal to now already counts as past. retryText() reads the date without checking
  // that there is one, so it may be called only when this is true.
  bool ahead = retry_ && *retry_ > now;
  auto retryText = [&] { return timeOfDay(*retry_, locale) + "."; };
  const char* base = nullptr;
  if (code_ == "issuer_unavailable") base = "VPN-сервер временно не может выдать ключ.";
  if (code_ == "revocation_pending") base = "Сервис завершает отзыв прежнего ключа.";
  if (base) return ahead ? std::string(base) + " Повторите запрос после " + retryText() : std::string(base);
  // For the remaining codes and statuses a coming retry date outweighs the specific text: a 429
  // with one names the time, and a 429 without one says there were too many requests.
  if (ahead) return "Повторите запрос после " + retryText();
  if (code_ == "server_not_found") return "Сервер удалён. Выберите другой сервер.";
  if (code_ == "subscription_unavailable") return "Доступ по подписке приостановлен.";
  if (code_ == "subscription_access_denied") return "Сервис отклонил доступ по ссылке подписки.";
  if (code_ == "issuer_conflict") return "Сервису не удалось подтвердить привязку ключа. Обратитесь в поддержку.";
  if (code_ == "issuer_revoked") return "Сервер отозвал ключ.";
  // Statuses are looked at after the codes, so a 403 with subscription_access_denied speaks of the
  // subscription link and not of signing in.
  if (status_ == 401 || status_ == 403) return "Сервис отклонил авторизацию. Проверьте код или войдите снова.";
  if (status_ == 404) return "Сервис или подписка недоступны.";
  if (status_ == 429) return "Слишком много запросов. Повторите позже.";
  return "Ошибка сервиса (HTTP " + std::to_string(status_) + ").";
}

std::optional<std::string> AccountIssue::visibleMessage(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string& s = *text;
  // Lines split at line feeds; a carriage return and line feed together are one character,
  // which is not a line feed.
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // "a\r\nb\nc" gives two lines, "a\r\nb" and "c". Text joined to the time-out message by a
    // carriage return and line feed is thus dropped together with it.
    if (s[i] == '\n' && !(i > 0 && s[i - 1] == '\r')) {
      lines.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  lines.push_back(s.substr(start));

  const std::string timedOut = kTimedOutMessage;
  auto endsWithMessage = [&](const std::string& line) {
    if (line.size() < timedOut.size() || line.compare(line.size() - timedOut.size(), timedOut.size(), timedOut) != 0)
      return false;
    size_t at = line.size() - timedOut.size();
    if (at == 0) return true;
    // The message must start at a character boundary, not inside a combined character.
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // Without a break iterator the match of the bytes decides, and the line is hidden.
    if (U_FAILURE(status)) return true;
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(line);
    // Boundaries are counted in UTF-16 units and at in bytes, so the prefix is converted to
    // measure it: "Ой " is five bytes but three units.
    icu::UnicodeString head = icu::UnicodeString::fromUTF8(line.substr(0, at));
    it->setText(u);
    return bool(it->isBoundary(head.length()));
  };
  std::string out;
  bool first = true;
  for (const auto& line : lines) {
    if (endsWithMessage(line)) continue;
    // A flag, not a test for empty output, decides on the separator: a kept blank first line
    // followed by "a" must give "\na".
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  // Also reached when the given text was empty or a single blank line, not just when every line
  // was dropped.
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace nv::app
