// The portal's and the subscription server's endpoints over the request core.
#include <map>
#include <set>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <unicode/brkiter.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "clients/linux/App/account/account_api.hpp"

namespace nv::app {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using C = AccountIssue::Case;

namespace {

// Lower-cases by the root locale, so the result does not depend on the user's language. Under
// Turkish rules "I" would become a dotless letter and the address would no longer match.
std::string trimLower(const std::string& in) {
  icu::UnicodeString t = icu::UnicodeString::fromUTF8(trimWhitespace(in));
  t.toLower(icu::Locale::getRoot());
  std::string out;
  t.toUTF8String(out);
  return out;
}

// Counts characters as a reader sees them, so "e" followed by a combining accent is 1. Returns -1
// if ICU cannot supply an iterator, which the lower bound in validEmail then rejects.
int32_t graphemes(const std::string& s) {
  UErrorCode st = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), st));
  if (U_FAILURE(st)) return -1;
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
  it->setText(u);
  int32_t n = 0;
  // Each boundary after the start closes one character, so an empty string gives 0.
  for (int32_t p = it->first(); it->next() != icu::BreakIterator::DONE;) ++n, (void)p;
  return n;
}

bool validEmail(const std::string& s) {
  int32_t n = graphemes(s);
  if (n < 5 || n > 320) return false;
  UErrorCode st = U_ZERO_ERROR;
  static const icu::UnicodeString pattern = icu::UnicodeString::fromUTF8("^[^@\\s]+@[^@\\s]+\\.[^@\\s]+$");
  icu::RegexMatcher m(pattern, icu::UnicodeString::fromUTF8(s), 0, st);
  return U_SUCCESS(st) && m.matches(st) && U_SUCCESS(st);
}

// Accepts an optional sign and decimal digits with a value from 1 to the 64-bit maximum: "+42"
// gives 42, while "0", "-42" and "4 2" give nothing. The digit check comes first because strtoll
// would itself skip leading blanks and stop quietly at other text.
std::optional<int64_t> telegramID(const std::string& s) {
  size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (i == s.size() || s.find_first_not_of("0123456789", i) != std::string::npos) return std::nullopt;
  // strtoll reports overflow through errno and does not clear it on success, so an old value would
  // make a good number look bad.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < 1) return std::nullopt;
  return v;
}

// Decodes %XX pairs and copies the rest as it is, including incomplete or non-hex escapes: "a%2Fb"
// becomes "a/b", and "%2" or "%zz" stay. A plus sign is not turned into a space.
std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(uint8_t(s[i + 1])) && std::isxdigit(uint8_t(s[i + 2]))) {
      out += char(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Waits for the time or for the context, whichever comes first, and returns true only if the full
// time passed and the context is still live.
asio::awaitable<bool> sleepFor(ContextPtr ctx, std::chrono::nanoseconds d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, d);
  auto r = co_await (t.async_wait(asio::as_tuple(asio::use_awaitable)) || waitDone(ctx));
  // Index 0 is the timer. The context is asked again because it may end at the moment the timer
  // fires.
  co_return r.index() == 0 && !ctx->done();
}

}  // namespace

// Asks for a sign-in code and returns the challenge that exchange() needs later. A malformed
// identity is refused before any request. The returned challenge carries the normalised text and
// records whether the sign-in or the registration route was used.
asio::awaitable<AccountChallenge> AccountAPI::challenge(ContextPtr ctx, std::string identity, bool telegram) {
  std::string normal = trimLower(identity);
  if (telegram ? !telegramID(normal) : !validEmail(normal)) throw AccountIssue(C::identity);
  AccountChallenge c{normal, telegram, false};
  std::optional<AccountIssue> first;
  try {
    std::string path = c.route() + "/request-code";
    std::optional<Json> body = c.body();
    co_await request(ctx, site_, path, Operation::code, "POST", std::nullopt, std::move(body));
    co_return c;
  } catch (const AccountIssue& e) {
    // Only a 404 for an e-mail address leads on to registration; Telegram identities and other
    // failures go to the caller. The second request is made after the handler because co_await is
    // not allowed inside a catch block.
    if (telegram || e.kind() != C::http || e.status() != 404) throw;
    first = e;
  }
  // An address the portal does not know is registered instead.
  AccountChallenge reg{normal, false, true};
  std::optional<Json> regBody = reg.body();
  co_await request(ctx, site_, "auth/email/register/request-code", Operation::code, "POST", std::nullopt,
                   std::move(regBody));
  co_return reg;
}

// Trades the eight-digit code for a token. The challenge must be the one challenge() returned,
// since its registering flag picks between the confirm and exchange-code paths.
asio::awaitable<std::string> AccountAPI::exchange(ContextPtr ctx, AccountChallenge c, std::string code) {
  if (code.size() != 8 || code.find_first_not_of("0123456789") != std::string::npos) throw AccountIssue(C::code);
  Json body = c.body();
  body["one_time_code"] = code;
  body["session_name"] = kSessionName;
  std::string path = c.route() + (c.registering ? "/confirm" : "/exchange-code");
  std::optional<Json> sent = std::move(body);
  std::string reply = co_await request(ctx, site_, path, Operation::signIn, "POST", std::nullopt, std::move(sent));
  Json j = parseJson(reply);
  requireObject(j);
  std::string token = requireString(j, "access_token");
  // The token later travels in an Authorization header, so blanks, control characters and
  // non-ASCII bytes are refused, as is a length of 0 or above 16384.
  bool ok = !token.empty() && token.size() <= 16384 &&
            std::all_of(token.begin(), token.end(), [](char ch) { return uint8_t(ch) >= 0x21 && uint8_t(ch) <= 0x7e; });
  if (!ok) throw AccountIssue(C::invalidResponse);
  co_return token;
}

asio::awaitable<SiteAccount> AccountAPI::account(ContextPtr ctx, std::string token) {
  std::string reply = co_await request(ctx, site_, "auth/me", Operation::balance, "GET", token, std::nullopt);
  co_return SiteAccount::decode(parseJson(reply));
}

asio::awaitable<void> AccountAPI::logout(ContextPtr ctx, std::string token) {
  std::optional<Json> empty = Json::object();
  co_await request(ctx, site_, "auth/logout", Operation::logout, "POST", token, std::move(empty));
}

// Returns a link to the payment page. Amounts below 1 are refused without a request.
asio::awaitable<std::string> AccountAPI::payment(ContextPtr ctx, std::string token, int64_t amount) {
  if (amount < 1) throw AccountIssue(C::amount);
  std::optional<Json> body = Json::object();
  (*body)["amount"] = amount;
  std::string reply = co_await request(ctx, site_, "auth/payments/link", Operation::payment, "POST", token, std::move(body));
  Json j = parseJson(reply);
  requireObject(j);
  std::string link = requireString(j, "payment_url");
  auto u = boost::urls::parse_uri_reference(link);
  if (!u) throw DecodeError("Invalid URL string.");
  std::string scheme(u->scheme());
  for (auto& ch : scheme) ch = char(std::tolower(uint8_t(ch)));
  // The parser also accepts relative references; these have an empty scheme and fail here. Text
  // that is no URL at all was already reported as a DecodeError, not as an AccountIssue.
  if (scheme != "https" || !u->has_authority() || u->host().empty() || u->has_userinfo() || u->has_fragment())
    throw AccountIssue(C::invalidResponse);
  co_return link;
}

// Takes the identifier from one of two link forms: a path "/subscriptions/<uuid>.txt", or any
// other path with exactly one "subscriptionUrl" query item holding the UUID. Mixing the forms,
// repeating the item or leaving out its value is an error, so a link never has two candidates.
UUID AccountAPI::subscriptionID(const std::string& link) {
  auto fail = [] { return AccountIssue(C::invalidResponse); };
  auto u = boost::urls::parse_uri_reference(link);
  if (!u || !u->has_scheme()) throw fail();
  std::string scheme(u->scheme());
  for (auto& ch : scheme) ch = char(std::tolower(uint8_t(ch)));
  if (scheme != "https" || !u->has_authority() || u->host().empty() || u->has_userinfo() || u->has_fragment())
    throw fail();
  std::vector<std::optional<std::string>> items;
  if (u->has_query()) {
    for (auto p : u->encoded_params()) {
      if (std::string(p.key) != "subscriptionUrl") continue;
      items.push_back(p.has_value ? std::optional<std::string>(percentDecode(std::string(p.value))) : std::nullopt);
    }
  }
  std::string path = percentDecode(std::string(u->encoded_path()));
  std::string candidate;
  const std::string prefix = "/subscriptions/";
  if (path.rfind(prefix, 0) == 0) {
    if (!items.empty()) throw fail();
    // The length test keeps the subtractions here and below from wrapping. For a 36-character UUID
    // the path is 15 + 36 + 4 = 55 long, and the cut takes 36 characters from position 15.
    if (path.size() < prefix.size() + 4 || path.compare(path.size() - 4, 4, ".txt") != 0) throw fail();
    candidate = path.substr(prefix.size(), path.size() - prefix.size() - 4);
  } else {
    if (items.size() != 1 || !items[0]) throw fail();
    candidate = *items[0];
  }
  if (candidate == "00000000-0000-0000-0000-000000000000") throw fail();
  auto id = UUID::parse(candidate);
  if (!id) throw fail();
  return *id;
}

asio::awaitable<UUID> AccountAPI::subscriptionID(ContextPtr ctx, std::string token) {
  std::string reply;
  try {
    reply = co_await request(ctx, site_, "vpn/subscription-link", Operation::subscription, "GET", token, std::nullopt);
  } catch (const AccountIssue& e) {
    // On this path a 404 means the account has no link, so it gets its own kind; other issues pass
    // through unchanged.
    if (e.kind() == C::http && e.status() == 404) throw AccountIssue(C::subscriptionLinkMissing);
    throw;
  }
  Json j = parseJson(reply);
  requireObject(j);
  co_return subscriptionID(requireString(j, "subscription_url"));
}

// Sends a request without a token to the subscription server and repeats it at most once after a
// short wait. The handler only works out the wait, since sleeping needs co_await; an issue from
// the second try goes to the caller.
asio::awaitable<std::string> AccountAPI::subscriptionRequest(ContextPtr ctx, std::string path, std::string method) {
  if (!subscriptions_) throw AccountIssue(C::configuration);
  Operation op = method == "GET" ? Operation::catalog : Operation::profile;
  std::chrono::nanoseconds wait{0};
  try {
    std::string body = co_await request(ctx, *subscriptions_, path, op, method, std::nullopt, std::nullopt);
    co_return body;
  } catch (const AccountIssue& e) {
    using namespace std::chrono;
    // A time-out or refused connection is repeated for the profile operation only; for the catalog
    // it is rethrown.
    if (e.kind() == C::network && op == Operation::profile &&
        (e.networkCode() == urlerror::timedOut || e.networkCode() == urlerror::cannotConnectToHost)) {
      wait = 750ms;
    } else if (e.kind() == C::http && e.status() == 503 &&
               (e.portalCode() == "issuer_unavailable" || e.portalCode() == "revocation_pending")) {
      double secs = e.retryDate() ? duration<double>(*e.retryDate() - system_clock::now()).count() : 0.0;
      // A server that asks for more than 2 s is not waited for; the caller gets the issue with its
      // retry date.
      if (secs > 2.0) throw;
      // The extra millisecond puts the second try just past the retry date, so the client's own
      // hold does not answer it. A date 1.2 s away gives 1.201 s; no date, or one in the past,
      // gives 0.75 s.
      wait = duration_cast<nanoseconds>(duration<double>(std::max(secs + 0.001, 0.75)));
    } else {
      throw;
    }
  }
  bool slept = co_await sleepFor(ctx, wait);
  if (!slept) throw Cancelled();
  std::string body = co_await request(ctx, *subscriptions_, path, op, method, std::nullopt, std::nullopt);
  co_return body;
}

// Returns the kNeravelConnect servers in the order received, one per id. The checks run over the
// complete list first, so a single bad entry rejects the whole reply, even if its protocol would
// have been filtered out. A blank name matters only for kNeravelConnect.
asio::awaitable<std::vector<PaidServer>> AccountAPI::servers(ContextPtr ctx, UUID subscription) {
  std::string path = "neravel-connect/subscriptions/" + subscription.lower() + "/servers";
  std::string reply = co_await subscriptionRequest(ctx, std::move(path), "GET");
  Json j = parseJson(reply);
  if (!j.is_array()) throw DecodeError("Expected to decode Array but found another type.");
  std::vector<PaidServer> all;
  for (const auto& e : j) all.push_back(PaidServer::decode(e));
  for (const auto& s : all) {
    if (trimWhitespace(s.protocol).empty()) throw AccountIssue(C::invalidResponse);
    if (s.protocol == kNeravelConnect && trimWhitespace(s.name).empty()) throw AccountIssue(C::invalidResponse);
  }
  // Groups entries of all protocols by id. The pointers refer into "all", which must not grow or
  // move from here on.
  std::map<UUID, std::vector<const PaidServer*>> groups;
  for (const auto& s : all) groups[s.id].push_back(&s);
  std::vector<PaidServer> out;
  std::set<UUID> kept;
  for (const auto& s : all) {
    if (s.protocol != kNeravelConnect || kept.contains(s.id)) continue;
    kept.insert(s.id);
    PaidServer r = s;
    // Exact repeats are dropped silently. If an entry with the same id differs, even one of
    // another protocol, the first kNeravelConnect entry is still returned but is no longer
    // eligible for automatic choice.
    for (const auto* other : groups[s.id])
      if (!(*other == s)) r.autoEligible = false;
    out.push_back(std::move(r));
  }
  co_return out;
}

// Uses POST, which is also what makes subscriptionRequest treat the call as a profile operation
// with its wider retry rule.
asio::awaitable<std::string> AccountAPI::profile(ContextPtr ctx, UUID subscription, UUID server) {
  std::string path =
      "neravel-connect/subscriptions/" + subscription.lower() + "/servers/" + server.lower() + "/profile";
  std::string body = co_await subscriptionRequest(ctx, std::move(path), "POST");
  co_return body;
}

}  // namespace nv::app
