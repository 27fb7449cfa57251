/*
 * Sends JSON requests over HTTPS to the account service and turns each outcome into a body string,
 * a thrown AccountIssue or a thrown Cancelled. A request first checks its base URL and the
 * cooldown of its address, then readResponse makes the exchange, waiting for a default route if
 * the machine has none, and judge sorts the reply by status, media type and error code. A retry
 * time found by judge goes into cooldowns_, which the next request to the same address consults
 * before it touches the network. The helpers in between parse retry times by hand and reduce
 * transport errors to the url error codes that the retry decisions rest on.
 */
#include "clients/linux/App/account/account_api.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/url/parse.hpp>

#include "clients/linux/App/account/connectivity.hpp"
#include "clients/linux/Platform/settings/settings.hpp"
#include "clients/linux/Shared/journal/diagnostic_journal.hpp"
#include "core/net/tls.hpp"

namespace nv::app {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

std::string trimSlashes(std::string s) {
  while (!s.empty() && s.front() == '/') s.erase(s.begin());
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// A base is acceptable for requests: "https" as written, a host, nothing else but a path.
bool acceptableBase(const std::string& base) {
  auto u = boost::urls::parse_absolute_uri(base);
  return u && u->scheme() == "https" && u->has_authority() && !u->host().empty() && !u->has_userinfo() &&
         !u->has_query() && !u->has_fragment();
}

// Gives nullopt for a missing, empty or unparsable value. A relative reference still passes here;
// acceptableBase refuses it when a request uses it as its base.
std::optional<std::string> usableURL(const std::optional<std::string>& v) {
  if (!v || v->empty()) return std::nullopt;
  if (!boost::urls::parse_uri_reference(*v)) return std::nullopt;
  return v;
}

std::string appendPath(const std::string& base, const std::string& path) {
  std::string b = base;
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b + "/" + path;
}

std::string lowerASCII(std::string s) {
  // The cast to uint8_t is needed because std::tolower is undefined for negative values, which a
  // plain char above 127 can be.
  for (auto& c : s) c = char(std::tolower(uint8_t(c)));
  return s;
}

bool startsWith(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

}  // namespace

AccountAPI::AccountAPI(std::string site, std::optional<std::string> subscriptions, JournalSink journal)
    : site_(std::move(site)), journal_(std::move(journal)) {
  if (subscriptions) {
    std::string s = *subscriptions;
    auto u = boost::urls::parse_uri_reference(s);
    std::string path = u ? std::string(u->path()) : std::string();
    std::string last = trimSlashes(path);
    last = last.substr(last.rfind('/') == std::string::npos ? 0 : last.rfind('/') + 1);
    if (last != "subscriptions") {
      while (!s.empty() && s.back() == '/') s.pop_back();
      s += "/subscriptions";
    }
    subscriptions_ = s;
  }
  http_.timeout = kExchangeTimeout;
  http_.idleTimeout = kIdleTimeout;
  http_.maxBody = kMaxBody;
  http_.alpn = {"h2", "http/1.1"};
}

AccountAPI AccountAPI::fromSettings(const std::optional<std::string>& site, const std::optional<std::string>& subs,
                                    JournalSink journal) {
  // An unusable site falls back to the built-in one, while an unusable subscription URL becomes
  // nullopt and leaves subscriptions_ unset.
  auto s = usableURL(site);
  return AccountAPI(s ? *s : std::string(kBuiltInSite), usableURL(subs), std::move(journal));
}

AccountAPI& AccountAPI::live() {
  // The settings are read once, at the first call, and a later change does not reach this object.
  // It is held by a pointer, so no destructor runs at exit while a coroutine may still be using
  // it.
  static AccountAPI* api = [] {
    JournalSink sink = [](const std::string& event, const JournalFields& fields) {
      journal::Fields f;
      for (const auto& [k, v] : fields) f.emplace(k, v);
      journal::DiagnosticJournal::record(event, std::move(f));
    };
    return new AccountAPI(fromSettings(settings::get("NeravelSiteAPI"), settings::get("NeravelSubscriptionAPI"), sink));
  }();
  return *api;
}

std::string AccountAPI::previousAudience() {
  return std::string(kBuiltInSite) + "|" + kBuiltInSite + "/subscriptions";
}

// Names the pair of servers as "site|subscriptions", with outer slashes trimmed so that a trailing
// slash in a setting does not make a different audience. Without a subscription base the text ends
// at the "|".
std::string AccountAPI::audience() const {
  return trimSlashes(site_) + "|" + (subscriptions_ ? trimSlashes(*subscriptions_) : std::string());
}

const char* AccountAPI::operationText(Operation op) {
  switch (op) {
    case Operation::balance: return "balance";
    case Operation::subscription: return "subscription";
    case Operation::catalog: return "catalog";
    case Operation::profile: return "profile";
    case Operation::code: return "code";
    case Operation::signIn: return "sign_in";
    case Operation::payment: return "payment";
    case Operation::logout: return "logout";
  }
  return "";
}

// The first match wins, so the order matters: cancellation comes before everything else, and a
// certificate error is recognised before the general "tls:" test could claim it. The result is -1
// both for no error and for one that fits no case.
int AccountAPI::urlErrorCode(const Error& err) {
  if (!err) return -1;
  if (is(err, ErrCanceled)) return urlerror::cancelled;
  if (hasKind(err, kindTimeout)) return urlerror::timedOut;
  if (hasKind(err, kindDNS)) return urlerror::cannotFindHost;
  if (is(err, ErrCertificate)) return urlerror::serverCertificateUntrusted;
  auto hasErrno = [&](std::initializer_list<int> codes) {
    return static_cast<bool>(find(err, [&](const ErrorNode& n) {
      if (!n.code) return false;
      for (int c : codes)
        if (n.code.value() == c) return true;
      return false;
    }));
  };
  if (hasErrno({ENETDOWN})) return urlerror::notConnectedToInternet;
  if (hasErrno({ECONNREFUSED, EHOSTUNREACH, ENETUNREACH})) return urlerror::cannotConnectToHost;
  if (is(err, net::ErrEOF) || is(err, net::ErrUnexpectedEOF) || is(err, ErrClosed) || hasErrno({ECONNRESET, EPIPE}))
    return urlerror::networkConnectionLost;
  // The prefix has to stand at the start of a text. The inner nodes are searched as well because a
  // wrapped error such as "dial: tls: ..." no longer begins with it as a whole.
  if (errorText(err).rfind("tls:", 0) == 0 || find(err, [](const ErrorNode& n) { return n.text.rfind("tls:", 0) == 0; }))
    return urlerror::secureConnectionFailed;
  return -1;
}

namespace {

// The latest moment the clock can hold, for a retry date beyond it.
SystemTime clampedAfter(SystemTime now, uint64_t seconds) {
  // The room left is compared before the addition, since adding a huge delay to now would overflow
  // the clock.
  auto room = std::chrono::duration_cast<std::chrono::seconds>(SystemTime::max() - now).count();
  if (room < 0 || seconds > uint64_t(room)) return SystemTime::max();
  return now + std::chrono::seconds(int64_t(seconds));
}

// A whole count of seconds since 1970, within what the clock can hold.
SystemTime clampedEpoch(int64_t seconds) {
  using std::chrono::duration_cast;
  auto lo = duration_cast<std::chrono::seconds>(SystemTime::min().time_since_epoch()).count();
  auto hi = duration_cast<std::chrono::seconds>(SystemTime::max().time_since_epoch()).count();
  // The limits are tested in seconds, before the conversion to the clock's finer unit can
  // overflow. A clock that counts nanoseconds in 64 bits ends in the year 2262, so a date in 9999
  // becomes SystemTime::max().
  if (seconds <= lo) return SystemTime::min();
  if (seconds >= hi) return SystemTime::max();
  return SystemTime(std::chrono::seconds(seconds));
}

// Reads exactly n digits and refuses signs and spaces. The caller has to ensure that at + n lies
// within t, as httpDate does with its length check, and n stays small enough for an int.
std::optional<int> digits(std::string_view t, size_t at, size_t n) {
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
    v = v * 10 + (t[i] - '0');
  }
  return v;
}

// The HTTP date "Sun, 06 Nov 1994 08:49:37 GMT" read by hand: English names in their exact
// case, a two-digit day, a four-digit year, 24-hour time, "GMT". No locale takes part.
std::optional<SystemTime> httpDate(std::string_view t) {
  static constexpr std::string_view kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The length is tested first, so the fixed positions after it are in range. Day is at 5, month
  // at 8, year at 12, and the time fields at 17, 20 and 23.
  if (t.size() != 29 || t.substr(3, 2) != ", " || t[7] != ' ' || t[11] != ' ' || t[16] != ' ' || t[19] != ':' ||
      t[22] != ':' || t.substr(25) != " GMT")
    return std::nullopt;
  // The weekday only has to be a known name; it is not compared with the date.
  if (std::find(std::begin(kDays), std::end(kDays), t.substr(0, 3)) == std::end(kDays)) return std::nullopt;
  auto month = std::find(std::begin(kMonths), std::end(kMonths), t.substr(8, 3));
  if (month == std::end(kMonths)) return std::nullopt;
  auto day = digits(t, 5, 2), year = digits(t, 12, 4), hour = digits(t, 17, 2), minute = digits(t, 20, 2),
       second = digits(t, 23, 2);
  if (!day || !year || !hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 59)
    return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(unsigned(month - kMonths) + 1),
                                   std::chrono::day(unsigned(*day))};
  // ok() refuses days such as 31 Feb. Year 0 is valid to std::chrono, so it is refused separately.
  if (*year == 0 || !date.ok()) return std::nullopt;
  int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  // For the date in the comment above, 9075 days give 784080000 seconds and 08:49:37 gives 31777,
  // in all 784111777.
  return clampedEpoch(days * 86400 + *hour * 3600 + *minute * 60 + *second);
}

}  // namespace

// Accepts either a delay or an HTTP date: "120" gives now plus two minutes, and text that is
// neither gives nullopt.
std::optional<SystemTime> AccountAPI::retryDate(const std::optional<std::string>& text, SystemTime now) {
  if (!text) return std::nullopt;
  std::string_view t = *text;
  // Delay seconds: an optional sign, then digits only, within 64 bits, not negative.
  size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  if (i < t.size() && t.find_first_not_of("0123456789", i) == std::string_view::npos) {
    bool negative = t[0] == '-';
    uint64_t v = 0;
    bool fits = true;
    for (size_t k = i; k < t.size() && fits; ++k) {
      uint64_t d = uint64_t(t[k] - '0');
      uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
      // Tests v * 10 + d > limit without computing it. With v = 922337203685477580 and the
      // positive limit, the digit 7 still fits and 8 does not.
      if (v > (limit - d) / 10) fits = false;
      else v = v * 10 + d;
    }
    // "-0" counts as no delay. Other negative numbers and those that do not fit go on to httpDate,
    // which refuses them.
    if (fits && (!negative || v == 0)) return clampedAfter(now, v);
  }
  return httpDate(t);
}

void AccountAPI::journal(const JournalFields& fields) const {
  if (journal_) journal_("account_https", fields);
}

namespace {

// Failures that a machine without a route to the internet gives; TLS and protocol failures
// mean the server was reached.
bool unreachable(int code) {
  switch (code) {
    case urlerror::timedOut:
    case urlerror::cannotFindHost:
    case urlerror::cannotConnectToHost:
    case urlerror::networkConnectionLost:
    case urlerror::dnsLookupFailed:
    case urlerror::notConnectedToInternet:
      return true;
    default:
      return false;
  }
}

// Waits, within the deadline, for a default route to appear; false when none came (or ctx ended).
asio::awaitable<bool> waitForDefaultRoute(ContextPtr ctx, SteadyTime deadline) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    if (hasDefaultRoute()) co_return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline || ctx->done()) co_return false;
    // Sleeps for the poll interval or the time left, whichever is shorter, so the wait does not
    // run past the deadline.
    asio::steady_timer t(ex, std::min<std::chrono::nanoseconds>(deadline - now, AccountAPI::kRoutePoll));
    // The operator || resumes when either side finishes and cancels the other; index 1 means that
    // ctx ended first. as_tuple turns the timer's cancellation into a value instead of an
    // exception.
    auto waited = co_await (t.async_wait(asio::as_tuple(asio::use_awaitable)) || waitDone(ctx));
    if (waited.index() == 1) co_return false;
  }
}

}  // namespace

asio::awaitable<AccountAPI::Reply> AccountAPI::readResponse(ContextPtr ctx, const net::HttpRequest& req, Operation op) {
  // Waiting for connectivity: an exchange that fails for want of a network while the machine
  // has no default route waits, within the exchange's own limit, for one and tries again.
  auto deadline = std::chrono::steady_clock::now() + http_.timeout;
  // A loopback destination needs no default route, so waiting for one would only delay its error.
  bool local = loopbackDestination(req.url, http_.connectTo);
  bool offline = false;
  Result<net::HttpResponse> r;
  net::HttpsOptions o = http_;
  for (;;) {
    // fetch is given the request by move, and req is needed again if the loop comes round.
    net::HttpRequest copy = req;
    r = co_await net::fetch(ctx, std::move(copy), o);
    if (r || ctx->done()) break;
    if (local || !unreachable(urlErrorCode(r.err)) || hasDefaultRoute()) break;
    bool appeared = co_await waitForDefaultRoute(ctx, deadline);
    // The next attempt gets only what is left of the deadline, so the wait and the repeated
    // exchange share one http_.timeout. A route that appears too late is treated like none.
    o.timeout = deadline - std::chrono::steady_clock::now();
    if (!appeared || o.timeout.count() <= 0) {
      offline = !ctx->done();
      break;
    }
  }
  if (!r) {
    // Cancellation is thrown before anything is journalled, so it leaves no "failed" entry. A
    // context that ended for another reason is reported as a network issue with its code.
    if (ctx->done() && is(ctx->err(), ErrCanceled)) throw Cancelled();
    int code = offline ? urlerror::notConnectedToInternet : urlErrorCode(r.err);
    if (code == urlerror::cancelled) throw Cancelled();
    journal({{"phase", "failed"}, {"operation", operationText(op)}, {"url_error", std::to_string(code)}});
    throw AccountIssue::network(code);
  }
  journal({{"phase", "received"}, {"operation", operationText(op)}, {"http_status", std::to_string(r.value.status)}});
  // A body cut short is refused here, so that judge does not take part of a document for the
  // whole.
  if (r.value.truncated) throw AccountIssue(AccountIssue::Case::invalidResponse);
  Reply out;
  out.status = r.value.status;
  if (auto ct = r.value.header("content-type")) {
    // Set even when the value proves malformed and mime stays empty. judge relies on the
    // difference: an error reply with no content type may be JSON, one with a malformed type is
    // not.
    out.hasContentType = true;
    // Parameters and blanks are cut off: "Application/JSON ; charset=utf-8" becomes
    // "application/json".
    std::string media = ct->substr(0, ct->find(';'));
    while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.pop_back();
    while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.erase(media.begin());
    if (!media.empty() && media.find('/') != std::string::npos) out.mime = lowerASCII(media);
  }
  out.retryAfter = r.value.header("retry-after");
  out.body = std::move(r.value.body);
  co_return out;
}

// Returns the body of an accepted reply and throws for every other one. The checks for particular
// statuses come before the general issue at the end, because they may reject the reply or replace
// its code.
std::string AccountAPI::judge(const Reply& r, const std::string& address, const std::string& path, Operation op,
                              bool withToken) {
  using C = AccountIssue::Case;
  // On these paths only 200 is a success; a 204, for instance, goes on to the error handling.
  bool strict = path == "vpn/subscription-link" || startsWith(path, "neravel-connect/subscriptions/");
  bool success = strict ? r.status == 200 : (r.status >= 200 && r.status <= 299);
  if (success) {
    // A success has to be labelled application/json exactly; "+json" types are accepted only for
    // errors. An empty logout reply is the one exception.
    if (r.mime == "application/json") return r.body;
    if (path == "auth/logout" && r.body.empty()) return r.body;
    throw AccountIssue(C::invalidResponse);
  }
  bool isJSON = !r.hasContentType || r.mime == "application/json" ||
                (r.mime && r.mime->size() >= 5 && r.mime->compare(r.mime->size() - 5, 5, "+json") == 0);
  std::optional<Json> object;
  std::optional<std::string> code;
  if (isJSON) {
    auto j = Json::parse(r.body, nullptr, false);
    if (!j.is_discarded() && j.is_object()) {
      object = j;
      auto e = j.find("error");
      if (e != j.end() && e->is_string()) code = e->get<std::string>();
    }
  }
  bool emptyJSON = isJSON && r.body.empty();
  // A catalog 404 counts only if the service itself seems to have sent it: empty, or with the code
  // "subscription_unavailable". An HTML page from something in between ends as invalidResponse.
  if (op == Operation::catalog && r.status == 404) {
    if (emptyJSON) throw AccountIssue(C::catalogNotFound);
    if (code != "subscription_unavailable") throw AccountIssue(C::invalidResponse);
  }
  // Likewise a 401 to a request with a token has to be empty or carry a text "detail" before it is
  // passed on as an HTTP issue.
  if (withToken && r.status == 401 && !emptyJSON) {
    bool detail = object && object->contains("detail") && (*object)["detail"].is_string();
    if (!detail) throw AccountIssue(C::invalidResponse);
  }
  if ((r.status == 401 || r.status == 403) && startsWith(path, "neravel-connect/subscriptions/")) {
    // Replaces whatever code the body carried, so callers see one code for a refused subscription.
    if (emptyJSON || object) code = "subscription_access_denied";
    else throw AccountIssue(C::invalidResponse);
  }
  auto retry = retryDate(r.retryAfter, std::chrono::system_clock::now());
  // A time already past starts no cooldown, but is still handed on in the issue.
  if (retry && *retry > std::chrono::system_clock::now()) cooldowns_.record(address, r.status, code, *retry);
  throw AccountIssue::http(r.status, code, retry);
}

asio::awaitable<std::string> AccountAPI::request(ContextPtr ctx, std::string base, std::string path, Operation op,
                                                 std::string method, std::optional<std::string> token,
                                                 std::optional<Json> body) {
  // Comes before the headers are built, so a bearer token is not sent to a base without https.
  if (!acceptableBase(base)) throw AccountIssue(AccountIssue::Case::invalidResponse);
  std::string address = appendPath(base, path);
  cooldowns_.check(address);

  net::HttpRequest req;
  req.method = method;
  req.url = address;
  req.headers.push_back({"Accept", "application/json"});
  if (token) req.headers.push_back({"Authorization", "Bearer " + *token});
  if (body) {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = body->dump();
  }

  std::optional<Reply> reply;
  try {
    reply = co_await readResponse(ctx, req, op);
  } catch (const AccountIssue& e) {
    // Only a GET is repeated, since a second POST could act twice. A lost connection qualifies for
    // any operation, a timeout or failed connect only for the catalog.
    bool retry = e.kind() == AccountIssue::Case::network && method == "GET" &&
                 (e.networkCode() == urlerror::networkConnectionLost ||
                  (op == Operation::catalog &&
                   (e.networkCode() == urlerror::timedOut || e.networkCode() == urlerror::cannotConnectToHost)));
    if (!retry) throw;
  }
  // The second attempt stands outside the handler because co_await is not allowed in a catch
  // block. Its own failure goes straight to the caller, so there are at most two calls of
  // readResponse, each with a fresh deadline.
  if (!reply) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer wait(ex, kRetryWait);
    auto waited = co_await (wait.async_wait(asio::as_tuple(asio::use_awaitable)) || waitDone(ctx));
    if (waited.index() == 1 || ctx->done()) throw Cancelled();
    reply = co_await readResponse(ctx, req, op);
  }
  co_return judge(*reply, address, path, op, token.has_value());
}

}  // namespace nv::app
