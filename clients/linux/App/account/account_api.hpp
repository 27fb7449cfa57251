// The client of the account portal and of the subscription server. It keeps no account
// state: callers pass the token and identifiers on every call. Operations are coroutines
// that throw AccountIssue, the decoder's DecodeError, or Cancelled.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "clients/linux/App/account/account_issue.hpp"
#include "clients/linux/App/account/cooldowns.hpp"
#include "clients/linux/App/account/records.hpp"
#include "clients/linux/Shared/common/cancelled.hpp"
#include "clients/linux/Shared/common/json_decode.hpp"
#include "core/base/context.hpp"
#include "core/net/https.hpp"

namespace nv::app {

using JournalFields = std::vector<std::pair<std::string, std::string>>;
// Where the client's "account_https" events go.
using JournalSink = std::function<void(const std::string& event, const JournalFields& fields)>;

class AccountAPI {
 public:
  enum class Operation { balance, subscription, catalog, profile, code, signIn, payment, logout };

  // site: the portal base; subscriptions: the subscription base, if any.
  AccountAPI(std::string site, std::optional<std::string> subscriptions, JournalSink journal = {});

  // The portal origin used when "NeravelSiteAPI" is not set.
  static constexpr const char* kBuiltInSite = "https://my.neravel.app";
  static std::string previousAudience();
  // From the settings "NeravelSiteAPI" and "NeravelSubscriptionAPI" (empty or unparsable
  // values count as absent).
  static AccountAPI fromSettings(const std::optional<std::string>& site, const std::optional<std::string>& subs,
                                 JournalSink journal = {});

  // The process's client: bases from the settings, events into the diagnostic journal.
  static AccountAPI& live();

  const std::string& site() const { return site_; }
  const std::optional<std::string>& subscriptions() const { return subscriptions_; }
  std::string audience() const;
  AccountCooldowns& cooldowns() { return cooldowns_; }
  // The HTTPS settings every exchange uses (tests point them at a local portal).
  net::HttpsOptions& http() { return http_; }

  // Code sign-in.
  boost::asio::awaitable<AccountChallenge> challenge(ContextPtr ctx, std::string identity, bool telegram);
  boost::asio::awaitable<std::string> exchange(ContextPtr ctx, AccountChallenge challenge, std::string code);
  // The signed-in account.
  boost::asio::awaitable<SiteAccount> account(ContextPtr ctx, std::string token);
  boost::asio::awaitable<void> logout(ContextPtr ctx, std::string token);
  boost::asio::awaitable<std::string> payment(ContextPtr ctx, std::string token, int64_t amount);
  boost::asio::awaitable<UUID> subscriptionID(ContextPtr ctx, std::string token);
  static UUID subscriptionID(const std::string& link);  // throws invalidResponse
  // The subscription server.
  boost::asio::awaitable<std::vector<PaidServer>> servers(ContextPtr ctx, UUID subscription);
  boost::asio::awaitable<std::string> profile(ContextPtr ctx, UUID subscription, UUID server);

  // What a device calls its sign-in session on the portal.
  static constexpr const char* kSessionName = "Neravel VPN Linux";

  // The request core: the reply body, or the outcome as an AccountIssue.
  boost::asio::awaitable<std::string> request(ContextPtr ctx, std::string base, std::string path, Operation op,
                                              std::string method, std::optional<std::string> token,
                                              std::optional<Json> body);

  static std::optional<SystemTime> retryDate(const std::optional<std::string>& text,
                                             SystemTime now = std::chrono::system_clock::now());
  static const char* operationText(Operation op);
  // The URL-loading error code of a transport failure.
  static int urlErrorCode(const Error& err);

  // Time-outs of the session: without data, and per exchange.
  static constexpr auto kIdleTimeout = std::chrono::seconds(20);
  static constexpr auto kExchangeTimeout = std::chrono::seconds(45);
  static constexpr auto kRetryWait = std::chrono::milliseconds(350);
  // How often a client without a default route looks for one again.
  static constexpr auto kRoutePoll = std::chrono::milliseconds(200);
  static constexpr size_t kMaxBody = 1 << 20;

 private:
  struct Reply {
    int status = 0;
    std::optional<std::string> mime;
    bool hasContentType = false;
    std::optional<std::string> retryAfter;
    std::string body;
  };
  boost::asio::awaitable<Reply> readResponse(ContextPtr ctx, const net::HttpRequest& req, Operation op);
  std::string judge(const Reply& r, const std::string& address, const std::string& path, Operation op,
                    bool withToken);
  void journal(const JournalFields& fields) const;
  boost::asio::awaitable<std::string> subscriptionRequest(ContextPtr ctx, std::string path, std::string method);

  std::string site_;
  std::optional<std::string> subscriptions_;
  AccountCooldowns cooldowns_;
  net::HttpsOptions http_;
  JournalSink journal_;
};

}  // namespace nv::app
