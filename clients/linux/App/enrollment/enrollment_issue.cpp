/*
 * Builds the enrollment error and maps its case to a message for the user and a short word for the
 * journal. The message is composed once, during construction, and kept in the object, so message()
 * and what() only hand out the stored text. A new case needs a branch in both switches; neither
 * has a default, which lets a compiler warn about the one left out.
 */
#include "clients/linux/App/enrollment/enrollment_issue.hpp"

#include <stdexcept>

namespace nv::app {
namespace {

using C = EnrollmentIssue::Case;

std::string messageOf(C c, int64_t seconds) {
  switch (c) {
    case C::limited:
      return "Сервер ограничил частоту запросов. Повторите через " + std::to_string(seconds) + " с.";
    case C::configuration:
      return "Не удалось прочитать настройки сервера выдачи.";
    case C::certificate:
      return "Не удалось подтвердить сертификат сервера выдачи.";
    case C::connection:
      return "Проверьте подключение к интернету и повторите запрос.";
    case C::unavailable:
      return "Сервер выдачи временно недоступен. Повторите запрос позже.";
    case C::denied:
      return "Сервер отказал в выдаче ключа. Обратитесь к владельцу сервера или импортируйте профиль.";
    case C::invalidProfile:
      return "Ядро отклонило профиль, полученный от сервера.";
    case C::storage:
      return "Не удалось открыть Связку ключей. Разблокируйте устройство и повторите запрос.";
  }
  return {};
}

}  // namespace

// Without this check a limited issue would carry 0 seconds and tell the user to retry after 0 s.
EnrollmentIssue::EnrollmentIssue(Case c) : EnrollmentIssue(c, 0) {
  if (c == C::limited) throw std::invalid_argument("limited needs its seconds");
}

EnrollmentIssue::EnrollmentIssue(Case c, int64_t seconds)
    : case_(c), seconds_(seconds), message_(messageOf(c, seconds)) {}

EnrollmentIssue EnrollmentIssue::limited(int64_t seconds) { return EnrollmentIssue(C::limited, seconds); }

const char* EnrollmentIssue::logResult() const {
  switch (case_) {
    // Different cases may share a word, so the case can't be recovered from it.
    case C::limited:
    case C::unavailable:
      return "policy";
    case C::configuration:
    case C::invalidProfile:
      return "profile";
    case C::certificate:
      return "certificate";
    case C::connection:
      return "connection";
    case C::denied:
      return "admission";
    case C::storage:
      return "device";
  }
  return "";
}

}  // namespace nv::app
