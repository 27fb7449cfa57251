// The account domain's one error type: fifteen cases, each with a fixed Russian message.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace nv::app {

using SystemTime = std::chrono::system_clock::time_point;

// URL-loading error codes the messages tell apart.
namespace urlerror {
inline constexpr int cancelled = -999;
inline constexpr int timedOut = -1001;
inline constexpr int cannotFindHost = -1003;
inline constexpr int cannotConnectToHost = -1004;
inline constexpr int networkConnectionLost = -1005;
inline constexpr int dnsLookupFailed = -1006;
inline constexpr int notConnectedToInternet = -1009;
inline constexpr int secureConnectionFailed = -1200;
inline constexpr int serverCertificateHasBadDate = -1201;
inline constexpr int serverCertificateUntrusted = -1202;
inline constexpr int serverCertificateHasUnknownRoot = -1203;
inline constexpr int serverCertificateNotYetValid = -1204;
}  // namespace urlerror

class AccountIssue : public std::exception {
 public:
  enum class Case {
    http, network, noAutomaticServer, automaticProfile, subscriptionUnavailable, catalogNotFound,
    subscriptionLinkMissing, configuration, invalidResponse, signIn, balance, server, identity, amount, code,
  };

  explicit AccountIssue(Case c);
  static AccountIssue http(int status, std::optional<std::string> code, std::optional<SystemTime> retry);
  static AccountIssue network(int code);

  Case kind() const { return case_; }
  int status() const { return status_; }
  const std::optional<std::string>& portalCode() const { return code_; }
  const std::optional<SystemTime>& retryDate() const { return retry_; }
  int networkCode() const { return networkCode_; }

  // The user's message, with the retry time of day in the given (or the user's) locale and
  // time zone; a retry date counts only while it lies after now.
  std::string errorDescription(SystemTime now = std::chrono::system_clock::now(), const char* locale = nullptr) const;
  // The message as made when the error was raised.
  const char* what() const noexcept override { return message_.c_str(); }

  // What a view shows of a kept message: lines ending in the time-out message are dropped;
  // nothing left, or nothing given, shows nothing.
  static std::optional<std::string> visibleMessage(const std::optional<std::string>& text);

 private:
  Case case_;
  int status_ = 0;
  std::optional<std::string> code_;
  std::optional<SystemTime> retry_;
  int networkCode_ = 0;
  std::string message_;
};

// The time-out message, which views leave out.
extern const char* const kTimedOutMessage;
// Time of day in the locale's standard time style (14:05:09 in Russian), in the local zone.
std::string timeOfDay(SystemTime t, const char* locale = nullptr);

}  // namespace nv::app
