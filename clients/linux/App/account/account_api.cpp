#include "clients/linux/App/account/account_api.hpp"

#include <cerrno>
#include <ctime>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/url/parse.hpp>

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
  http_.maxBody = kMaxBody;
  http_.alpn = {"h2", "http/1.1"};
}

AccountAPI AccountAPI::fromSettings(const std::optional<std::string>& site, const std::optional<std::string>& subs,
                                    JournalSink journal) {
  auto s = usableURL(site);
  return AccountAPI(s ? *s : std::string(kBuiltInSite), usableURL(subs), std::move(journal));
}

AccountAPI& AccountAPI::live() {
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

int AccountAPI::urlErrorCode(const Error& err) {
  if (!err) return -1;
  if (is(err, ErrCanceled)) return urlerror::cancelled;
  if (hasKind(err, kindTimeout)) return urlerror::timedOut;
  if (hasKind(err, kindDNS)) return urlerror::cannotFindHost;
  if (is(err, net::ErrCertificate)) return urlerror::serverCertificateUntrusted;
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
  if (errorText(err).rfind("tls:", 0) == 0 || find(err, [](const ErrorNode& n) { return n.text.rfind("tls:", 0) == 0; }))
    return urlerror::secureConnectionFailed;
  return -1;
}

std::optional<SystemTime> AccountAPI::retryDate(const std::optional<std::string>& text, SystemTime now) {
  if (!text) return std::nullopt;
  const std::string& t = *text;
  if (!t.empty()) {
    size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
    bool digits = i < t.size() && t.find_first_not_of("0123456789", i) == std::string::npos;
    if (digits) {
      errno = 0;
      char* end = nullptr;
      long long v = std::strtoll(t.c_str(), &end, 10);
      if (errno == 0 && *end == '\0' && v >= 0) return now + std::chrono::seconds(v);
    }
  }
  // The HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT".
  std::tm tm{};
  const char* end = ::strptime(t.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end != '\0' || t.size() != 29) return std::nullopt;
  time_t secs = ::timegm(&tm);
  return std::chrono::system_clock::from_time_t(secs);
}

void AccountAPI::journal(const JournalFields& fields) const {
  if (journal_) journal_("account_https", fields);
}

asio::awaitable<AccountAPI::Reply> AccountAPI::readResponse(ContextPtr ctx, const net::HttpRequest& req, Operation op) {
  net::HttpRequest copy = req;
  net::HttpsOptions o = http_;
  auto r = co_await net::fetch(ctx, std::move(copy), std::move(o));
  if (!r) {
    if (ctx->done() && is(ctx->err(), ErrCanceled)) throw Cancelled();
    int code = urlErrorCode(r.err);
    if (code == urlerror::cancelled) throw Cancelled();
    journal({{"phase", "failed"}, {"operation", operationText(op)}, {"url_error", std::to_string(code)}});
    throw AccountIssue::network(code);
  }
  journal({{"phase", "received"}, {"operation", operationText(op)}, {"http_status", std::to_string(r.value.status)}});
  if (r.value.truncated) throw AccountIssue(AccountIssue::Case::invalidResponse);
  Reply out;
  out.status = r.value.status;
  if (auto ct = r.value.header("content-type")) {
    out.hasContentType = true;
    std::string media = ct->substr(0, ct->find(';'));
    while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.pop_back();
    while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.erase(media.begin());
    if (!media.empty() && media.find('/') != std::string::npos) out.mime = lowerASCII(media);
  }
  out.retryAfter = r.value.header("retry-after");
  out.body = std::move(r.value.body);
  co_return out;
}

std::string AccountAPI::judge(const Reply& r, const std::string& address, const std::string& path, Operation op,
                              bool withToken) {
  using C = AccountIssue::Case;
  bool strict = path == "vpn/subscription-link" || startsWith(path, "neravel-connect/subscriptions/");
  bool success = strict ? r.status == 200 : (r.status >= 200 && r.status <= 299);
  if (success) {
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
  if (op == Operation::catalog && r.status == 404) {
    if (emptyJSON) throw AccountIssue(C::catalogNotFound);
    if (code != "subscription_unavailable") throw AccountIssue(C::invalidResponse);
  }
  if (withToken && r.status == 401 && !emptyJSON) {
    bool detail = object && object->contains("detail") && (*object)["detail"].is_string();
    if (!detail) throw AccountIssue(C::invalidResponse);
  }
  if ((r.status == 401 || r.status == 403) && startsWith(path, "neravel-connect/subscriptions/")) {
    if (emptyJSON || object) code = "subscription_access_denied";
    else throw AccountIssue(C::invalidResponse);
  }
  auto retry = retryDate(r.retryAfter, std::chrono::system_clock::now());
  if (retry && *retry > std::chrono::system_clock::now()) cooldowns_.record(address, r.status, code, *retry);
  throw AccountIssue::http(r.status, code, retry);
}

asio::awaitable<std::string> AccountAPI::request(ContextPtr ctx, std::string base, std::string path, Operation op,
                                                 std::string method, std::optional<std::string> token,
                                                 std::optional<Json> body) {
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
    bool retry = e.kind() == AccountIssue::Case::network && method == "GET" &&
                 (e.networkCode() == urlerror::networkConnectionLost ||
                  (op == Operation::catalog &&
                   (e.networkCode() == urlerror::timedOut || e.networkCode() == urlerror::cannotConnectToHost)));
    if (!retry) throw;
  }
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
