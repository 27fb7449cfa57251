/*
 * Runs an in-process HTTPS server that imitates an account portal over HTTP/1.1 and HTTP/2 on one
 * io thread. Both transports turn a request into an Incoming and send it the same way: begin logs
 * it, choose takes a scripted reply or the portal's own, wait serves the delay and hold, answer
 * builds an own reply from the stored users, tokens and catalogues, and finish closes the log
 * entry. Test threads change that state and read the log under mu, while the timers and flags of a
 * Pending belong to the io thread, so release posts its work there.
 */
#include "tests/portal/fake_portal.hpp"

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>

#include "clients/linux/App/account/account_api.hpp"

namespace nv::testing {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;
// An awaited operation hands back its error code in a tuple instead of throwing, so a closed
// connection or a cancelled timer is an ordinary result. The wake timers below are cancelled on
// purpose to resume their waiters.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// 8 << 20 is 8,388,608 bytes. Both transports apply it to request bodies: HTTP/1.1 fails the read
// and ends the connection, HTTP/2 resets the stream.
constexpr size_t kBodyLimit = 8 << 20;

namespace {

// The cast to uint8_t keeps bytes above 0x7f from reaching tolower as negative values, which it
// does not accept.
std::string lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(uint8_t(c)));
  return s;
}

// Names a route for the scripts and the in-flight counts, for example "GET /auth/me". begin builds
// it from the path without the query, so a script registered with a query in its path would match
// no request.
std::string key(const std::string& method, const std::string& path) { return method + " " + path; }

const std::string kSubscriptionPrefix = "/subscriptions/neravel-connect/subscriptions/";

}  // namespace

// Names compare without regard to case, because HTTP/2 carries them in lower case and HTTP/1.1 as
// the client wrote them. The first match wins, and a missing header reads the same as an empty
// one.
std::string PortalRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (lower(k) == lower(name)) return v;
  return {};
}

PortalReply json(int status, const std::string& body, Headers extra) {
  PortalReply r;
  r.status = status;
  r.body = body;
  r.headers = std::move(extra);
  r.headers.insert(r.headers.begin(), {"Content-Type", "application/json"});
  return r;
}

PortalReply portalError(int status, const std::string& code, std::optional<std::string> retryAfter) {
  Headers extra;
  if (retryAfter) extra.push_back({"Retry-After", *retryAfter});
  return json(status, Json{{"error", code}}.dump(), std::move(extra));
}

// A marker more than a reply: replyFor fills in the answer after the delay, so it reflects the
// portal's state at that moment and not at the request's arrival.
PortalReply own(std::chrono::milliseconds delay) {
  PortalReply r;
  r.own = true;
  r.delay = delay;
  return r;
}

// Combines with own(): held(own()) computes its answer after the release.
PortalReply held(PortalReply reply) {
  reply.hold = true;
  return reply;
}

// Ids go into the path in lower case because setCatalogue stores them so, while answer looks up
// the path's id as it stands; a request with capitals in it would get a 404.
std::string FakePortal::catalogPath(const std::string& subscription) {
  return kSubscriptionPrefix + lower(subscription) + "/servers";
}

std::string FakePortal::profilePath(const std::string& subscription, const std::string& server) {
  return kSubscriptionPrefix + lower(subscription) + "/servers/" + lower(server) + "/profile";
}

// One request between being read and being answered. Io thread only, but for the id and key.
struct Pending {
  explicit Pending(asio::io_context& io) : wake(io) {}
  uint64_t id = 0;
  std::string key;
  // Both the delay and the hold sleep on this timer. release and leave set a flag and cancel it,
  // and wait reads the flags to learn why it woke.
  asio::steady_timer wake;
  // May be set before the reply reaches its hold, which it then passes without stopping.
  bool released = false;
  bool gone = false;  // the client went away
  bool done = false;  // counted out of the requests in flight
};
using PendingPtr = std::shared_ptr<Pending>;

// A request as both transports hand it over.
struct Incoming {
  std::string method, target, protocol;
  Headers headers;
  std::string body;
};

struct FakePortal::Impl {
  PortalOptions opts;
  std::string caPEM;
  // A single thread runs this context, so coroutines and nghttp2 callbacks do not overlap and need
  // no strand.
  asio::io_context io{1};
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::string protocolList;  // ALPN wire form, in the server's order

  // Guards the members from here down, shared by the test's threads and the io thread. It is not
  // recursive: begin, choose, setHeld, finish and markAbandoned lock it themselves and must be
  // called without it.
  mutable std::mutex mu;
  std::map<int64_t, PortalUser> users;
  std::map<std::string, int64_t> tokens;          // live token -> user
  std::map<std::string, std::string> codes;       // identity -> the code last sent
  std::map<std::string, std::string> registering; // e-mail -> the code of its registration
  struct Subscription {
    // Unset and empty differ: without a catalogue the servers request gets a 404, with an empty
    // one it gets 200 and an empty array.
    std::optional<std::vector<PortalServer>> catalogue;
    bool denied = false;
  };
  std::map<std::string, Subscription> subscriptions;  // by lower-case id
  // Registrations count up from here and write over an entry of the same id, so users added by a
  // test belong below 1000.
  int64_t nextUser = 1000;
  uint64_t issued = 0;
  std::mt19937_64 rng{std::random_device{}()};

  struct Script {
    std::deque<PortalReply> replies;
    bool repeatLast = true;
  };
  std::map<std::string, Script> scripts;
  std::vector<PortalRequest> log;
  // inFlight falls again as requests finish, while maxInFlight keeps the highest count seen, which
  // shows whether requests to a route overlapped.
  std::map<std::string, size_t> inFlight, maxInFlight;
  std::map<uint64_t, PendingPtr> pending;

  std::string origin() const {
    std::string host = opts.host.find(':') != std::string::npos ? "[" + opts.host + "]" : opts.host;
    return "https://" + host + ":" + std::to_string(acceptor.local_endpoint().port());
  }

  // ---- the request's way through ----

  PendingPtr begin(const Incoming& in) {
    auto p = std::make_shared<Pending>(io);
    PortalRequest r;
    r.method = in.method;
    r.target = in.target;
    // Without a query find returns npos and substr keeps the whole target; "/auth/me?x=1" becomes
    // "/auth/me".
    r.path = in.target.substr(0, in.target.find('?'));
    r.protocol = in.protocol;
    r.headers = in.headers;
    r.body = in.body;
    r.received = std::chrono::steady_clock::now();
    std::string auth = r.header("Authorization");
    // "Bearer " is 7 characters, so "Bearer abc" gives abc. Another scheme leaves the token empty,
    // and byToken refuses that.
    if (auth.rfind("Bearer ", 0) == 0) r.token = auth.substr(7);
    // Logging, counting and registering happen under one lock, so a test that sees the log entry
    // also finds the count raised and the id ready for release.
    std::lock_guard lk(mu);
    // Ids start at 1 and the entry sits at id - 1. The log grows at its end and is not trimmed,
    // and the other methods rely on that to index it.
    r.id = log.size() + 1;
    p->id = r.id;
    // Reads r, so it has to stay before the move into the log.
    p->key = key(r.method, r.path);
    log.push_back(std::move(r));
    size_t n = ++inFlight[p->key];
    maxInFlight[p->key] = std::max(maxInFlight[p->key], n);
    pending[p->id] = p;
    return p;
  }

  // With replies 429 and 200, script answers 429 once and then 200 from there on; queue answers
  // 429, then 200, then leaves the route to the portal's own answers. The choice is made before
  // the delay and hold, so a script changed meanwhile does not reach a waiting request.
  PortalReply choose(const std::string& k) {
    std::lock_guard lk(mu);
    auto it = scripts.find(k);
    if (it == scripts.end() || it->second.replies.empty()) return own();
    PortalReply r = it->second.replies.front();
    if (it->second.replies.size() > 1 || !it->second.repeatLast) it->second.replies.pop_front();
    return r;
  }

  void setHeld(uint64_t id, bool h) {
    std::lock_guard lk(mu);
    log[id - 1].held = h;
  }

  // Waits out the reply's delay and hold; false when the client went away meanwhile.
  asio::awaitable<bool> wait(PendingPtr p, const PortalReply& r) {
    // The timer ends by expiry or by cancel, so the loop checks the state anew after each wake-up.
    // A client that has gone ends it at once. A release during the delay does not shorten the
    // delay, but the hold after it is skipped.
    auto until = std::chrono::steady_clock::now() + r.delay;
    bool holding = false;
    for (;;) {
      if (p->gone) break;
      if (std::chrono::steady_clock::now() < until) {
        p->wake.expires_at(until);
      } else if (r.hold && !p->released) {
        // Marked on first reaching the hold, so a request still in its delay does not count as
        // held for a test that polls for it.
        if (!holding) setHeld(p->id, holding = true);
        // The expiry is out of reach, so this sleep ends by the cancel in release or leave.
        p->wake.expires_at(asio::steady_timer::time_point::max());
      } else {
        break;
      }
      // The flags change on this same thread, so none can be set between the checks above and the
      // start of this wait, and a wake-up cannot be lost.
      co_await p->wake.async_wait(kTuple);
    }
    if (holding) setHeld(p->id, false);
    co_return !p->gone;
  }

  // The reply to send, after the delay and hold; none when the client went away.
  asio::awaitable<std::optional<PortalReply>> replyFor(PendingPtr p, const Incoming& in) {
    PortalReply r = choose(p->key);
    bool stayed = co_await wait(p, r);
    if (!stayed) co_return std::nullopt;
    if (r.own) {
      // Locked after the last suspension, so mu is not held across a co_await. The log entry is
      // looked up under the lock too, since another request's push_back may have moved the
      // vector's contents.
      std::lock_guard lk(mu);
      r = answer(in, log[p->id - 1]);
    }
    co_return r;
  }

  // Closes the log entry, lowers the in-flight count and withdraws the id from release. A second
  // call returns at once, so paths that may both end a request, such as a failed write and a
  // closed stream, lower the count once.
  void finish(const PendingPtr& p, int status, bool abandoned) {
    if (p->done) return;
    p->done = true;
    std::lock_guard lk(mu);
    auto& r = log[p->id - 1];
    r.status = status;
    r.held = false;
    if (abandoned) r.abandoned = true;
    else r.answered = std::chrono::steady_clock::now();
    --inFlight[p->key];
    pending.erase(p->id);
  }

  // The write of an answer counted already failed.
  void markAbandoned(const PendingPtr& p) {
    // finish ignores a second call, so a write that fails after it needs this step; the status and
    // answer time already logged remain.
    std::lock_guard lk(mu);
    log[p->id - 1].abandoned = true;
  }

  // The flag is what tells wait of a departure; the cancel alone could also be a release, or find
  // nothing waiting. The log entry is left to finish.
  static void leave(const PendingPtr& p) {
    p->gone = true;
    p->wake.cancel();
  }

  // ---- the portal's own answers (mu held) ----

  std::string newCode(const std::string& identity, PortalRequest& r) {
    // 10000000 plus 0 to 89999999 gives eight digits without a leading zero. A new code replaces
    // the identity's former one, which then stops working.
    std::string code = std::to_string(10000000 + rng() % 90000000);
    codes[identity] = code;
    r.code = code;
    return code;
  }

  std::string newToken(int64_t user) {
    // Sixteen hex digits and the terminator. A first token for user 42 starts with nvt-42-1-, and
    // the running number keeps tokens distinct whatever the random tail.
    char tail[17];
    std::snprintf(tail, sizeof tail, "%016llx", static_cast<unsigned long long>(rng()));
    std::string t = "nvt-" + std::to_string(user) + "-" + std::to_string(++issued) + "-" + tail;
    tokens[t] = user;
    return t;
  }

  // Null for an empty or unknown token and for one whose user does not exist. The pointer leads
  // into users, so it is good while mu is held.
  PortalUser* byToken(const std::string& token) {
    auto it = tokens.find(token);
    if (token.empty() || it == tokens.end()) return nullptr;
    auto u = users.find(it->second);
    return u == users.end() ? nullptr : &u->second;
  }

  // A Telegram id compares as decimal text, which fits the text helper in answer: a JSON 77 and a
  // JSON "77" find the same user. E-mail addresses compare exactly, case included.
  PortalUser* byIdentity(const std::string& identity, bool telegram) {
    for (auto& [id, u] : users) {
      if (!telegram && u.email && *u.email == identity) return &u;
      if (telegram && u.telegram && std::to_string(*u.telegram) == identity) return &u;
    }
    return nullptr;
  }

  PortalReply answer(const Incoming& in, PortalRequest& r) {
    static const PortalReply unauthorized = json(401, R"({"detail":"Could not validate credentials"})");
    static const PortalReply ok = json(200, "{}");
    // An empty body parses as null and a malformed one as a discarded value. Neither is an object,
    // so text reads fields as empty strings and no exception leaves the coroutine.
    Json body = Json::parse(in.body.empty() ? std::string("null") : in.body, nullptr, false);
    auto text = [&](const char* k) -> std::string {
      if (!body.is_object() || !body.contains(k)) return {};
      const Json& v = body[k];
      if (v.is_string()) return v.get<std::string>();
      if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
      return {};
    };
    auto tokenReply = [&](int64_t user) {
      return json(200, Json{{"access_token", newToken(user)}, {"token_type", "bearer"}}.dump());
    };
    const std::string& m = r.method;
    const std::string& path = r.path;

    if (m == "POST" && (path == "/auth/email/login/request-code" || path == "/auth/telegram/request-code")) {
      bool telegram = path == "/auth/telegram/request-code";
      std::string identity = text(telegram ? "telegram_id" : "email");
      if (!byIdentity(identity, telegram)) return portalError(404, "user_not_found");
      // newCode also writes the code into the log entry, where lastCode finds it in place of a
      // delivered message.
      newCode(identity, r);
      return ok;
    }
    if (m == "POST" && path == "/auth/email/register/request-code") {
      std::string email = text("email");
      if (email.empty()) return portalError(422, "invalid_email");
      if (byIdentity(email, false)) return portalError(409, "user_exists");
      // Kept besides the entry newCode makes in codes, so that confirm accepts a code issued for
      // registration and not one sent for a login.
      registering[email] = newCode(email, r);
      return ok;
    }
    if (m == "POST" && (path == "/auth/email/login/exchange-code" || path == "/auth/telegram/exchange-code")) {
      bool telegram = path == "/auth/telegram/exchange-code";
      std::string identity = text(telegram ? "telegram_id" : "email");
      auto code = codes.find(identity);
      PortalUser* u = byIdentity(identity, telegram);
      // A wrong code leaves the stored one in place, so the client can try again; the right one is
      // erased below and works once.
      if (!u || code == codes.end() || code->second != text("one_time_code")) return portalError(400, "invalid_code");
      codes.erase(code);
      return tokenReply(u->id);
    }
    if (m == "POST" && path == "/auth/email/register/confirm") {
      std::string email = text("email");
      auto reg = registering.find(email);
      if (reg == registering.end() || reg->second != text("one_time_code")) return portalError(400, "invalid_code");
      registering.erase(reg);
      // newCode stored the registration code here too. Left in place, it could be exchanged for a
      // login now that the user exists.
      codes.erase(email);
      PortalUser u;
      u.id = nextUser++;
      u.email = email;
      u.balance = opts.newUserBalance;
      users[u.id] = u;
      return tokenReply(u.id);
    }
    if (path == "/auth/me" || path == "/auth/logout" || path == "/auth/payments/link" ||
        path == "/vpn/subscription-link") {
      // The token is checked before the method, so a wrong method on these paths gets 401 with a
      // bad token and falls through to the last 404 with a good one.
      PortalUser* u = byToken(r.token);
      if (!u) return unauthorized;
      if (m == "GET" && path == "/auth/me") {
        Json a = {{"main_user_id", u->id}, {"email", u->email ? Json(*u->email) : Json()}, {"balance", u->balance}};
        return json(200, a.dump());
      }
      if (m == "POST" && path == "/auth/logout") {
        // Ends the token used for this request; the user's other tokens stay live.
        tokens.erase(r.token);
        return ok;
      }
      if (m == "POST" && path == "/auth/payments/link") {
        // The type test turns down 10.0 and "10" as well as a missing amount; 0 and negative
        // numbers fail the last comparison.
        if (!body.is_object() || !body.contains("amount") || !body["amount"].is_number_integer() ||
            body["amount"].get<int64_t>() < 1)
          return json(422, R"({"detail":"amount must be a positive whole number"})");
        std::string url = "https://pay.portal.test/checkout?user=" + std::to_string(u->id) +
                          "&amount=" + std::to_string(body["amount"].get<int64_t>());
        return json(200, Json{{"payment_url", url}}.dump());
      }
      if (m == "GET" && path == "/vpn/subscription-link") {
        if (!u->subscription) return portalError(404, "subscription_not_found");
        return json(200, Json{{"subscription_url", origin() + "/subscriptions/" + lower(*u->subscription) + ".txt"}}.dump());
      }
    }
    if (path.rfind(kSubscriptionPrefix, 0) == 0) {
      // For an id abc and the rest /servers/de1/profile, sub becomes abc and tail
      // /servers/de1/profile. With no slash after the id, sub takes everything and tail is empty.
      std::string rest = path.substr(kSubscriptionPrefix.size());
      std::string sub = rest.substr(0, rest.find('/'));
      std::string tail = rest.substr(sub.size());
      auto s = subscriptions.find(sub);
      if (m == "GET" && tail == "/servers") {
        // Denial is tested before the catalogue, so it hides one that is set.
        if (s != subscriptions.end() && s->second.denied) return portalError(404, "subscription_unavailable");
        if (s == subscriptions.end() || !s->second.catalogue) {
          PortalReply missing;
          missing.status = 404;
          return missing;
        }
        Json list = Json::array();
        for (const auto& e : *s->second.catalogue) {
          Json j = {{"id", e.id}, {"name", e.name}, {"protocol", e.protocol}};
          // Unset optional values are left out of the entry instead of being sent as null.
          if (e.countryCode) j["countryCode"] = *e.countryCode;
          if (e.autoEligible) j["autoEligible"] = *e.autoEligible;
          list.push_back(std::move(j));
        }
        return json(200, list.dump());
      }
      const std::string servers = "/servers/", profile = "/profile";
      // The length test demands a server id between the two parts: "/servers//profile" has 17
      // characters, exactly 9 + 8, and fails. It also keeps the subtraction below from wrapping on
      // "/servers/profile", where the parts share a slash.
      if (m == "POST" && tail.rfind(servers, 0) == 0 && tail.size() > servers.size() + profile.size() &&
          tail.compare(tail.size() - profile.size(), profile.size(), profile) == 0) {
        std::string server = tail.substr(servers.size(), tail.size() - servers.size() - profile.size());
        if (s != subscriptions.end() && s->second.denied) return portalError(404, "subscription_unavailable");
        if (s != subscriptions.end() && s->second.catalogue) {
          for (const auto& e : *s->second.catalogue)
            if (lower(e.id) == server && e.profile) return json(200, *e.profile);
        }
        // A server in the catalogue without a profile ends here as well, just like an unknown one.
        return portalError(404, "server_not_found");
      }
    }
    return portalError(404, "not_found");
  }

  // ---- HTTP/1.1 ----

  asio::awaitable<void> serve1(std::shared_ptr<asio::ssl::stream<tcp::socket>> stream) {
    // Lives as long as the connection, because a read may take in bytes beyond the current request
    // and the next read must start with them.
    boost::beast::flat_buffer buf;
    for (;;) {
      // A parser serves one message, so each request gets a new one, and with it a new body limit.
      http::request_parser<http::string_body> parser;
      parser.body_limit(kBodyLimit);
      auto [rec, n] = co_await http::async_read(*stream, buf, parser, kTuple);
      // A closed connection, a malformed request and an oversized body all end here, before begin,
      // and leave no log entry.
      if (rec) co_return;
      auto& req = parser.get();
      Incoming in;
      in.method = std::string(req.method_string());
      in.target = std::string(req.target());
      in.protocol = "http/1.1";
      for (const auto& f : req) in.headers.push_back({std::string(f.name_string()), std::string(f.value())});
      in.body = req.body();
      bool keepAlive = req.keep_alive();
      PendingPtr p = begin(in);

      // While the reply waits, a readable socket means the client has closed or reset it: it
      // sends nothing else before its reply.
      auto& sock = stream->next_layer();
      // Waits for readability without reading, so the TLS stream is left untouched. A cancelled
      // wait comes back with an error and does not mark the client as gone.
      sock.async_wait(tcp::socket::wait_read, [p](boost::system::error_code ec) {
        if (!ec) leave(p);
      });
      std::optional<PortalReply> reply = co_await replyFor(p, in);
      boost::system::error_code ignored;
      // Ends the wait above before the connection carries its reply. Nothing else is outstanding
      // on the socket at this point, so the cancel reaches that wait alone.
      sock.cancel(ignored);
      if (!reply) {
        finish(p, 0, true);
        sock.close(ignored);
        co_return;
      }
      if (reply->dropConnection) {
        // A scripted drop is logged as answered with status 0, unlike a client that left, which is
        // marked abandoned.
        finish(p, 0, false);
        sock.close(ignored);
        co_return;
      }
      std::string out = "HTTP/1.1 " + std::to_string(reply->status) + " Reply\r\n";
      for (const auto& [k, v] : reply->headers) out += k + ": " + v + "\r\n";
      // An announced length takes the place of the real one: a body of 5 bytes announced as 10
      // leaves the client expecting 5 more when the connection closes below.
      out += "Content-Length: " + std::to_string(reply->announcedLength.value_or(reply->body.size())) + "\r\n\r\n";
      // Counted as answered once the last bytes are handed to the socket, so that a client
      // holding its reply finds it answered in the log.
      bool trickle = reply->trickle.count() > 0 && !reply->body.empty();
      if (!trickle) {
        out += reply->body;
        finish(p, reply->status, false);
      }
      auto [wec, w] = co_await asio::async_write(*stream, asio::buffer(out), kTuple);
      // One write and one delay per byte: 5 bytes at 100 ms take about half a second. The request
      // stays in flight until just before its last byte, and a failed write stops the loop.
      for (size_t i = 0; !wec && trickle && i < reply->body.size(); ++i) {
        asio::steady_timer t(io, reply->trickle);
        co_await t.async_wait(kTuple);
        if (i + 1 == reply->body.size()) finish(p, reply->status, false);
        std::tie(wec, w) = co_await asio::async_write(*stream, asio::buffer(&reply->body[i], 1), kTuple);
      }
      if (wec) {
        // If the trickle broke off early, this closes the entry as abandoned. If the entry was
        // finished before the write, this does nothing and markAbandoned sets the flag.
        finish(p, 0, true);
        markAbandoned(p);
      }
      // After an announced length the connection cannot be reused, since the client could not tell
      // where the next reply begins.
      if (wec || reply->announcedLength || !keepAlive) {
        sock.close(ignored);
        co_return;
      }
    }
  }

  // ---- HTTP/2 ----

  struct H2;
  asio::awaitable<void> serve2(std::shared_ptr<asio::ssl::stream<tcp::socket>> stream);

  // ---- accepting ----

  asio::awaitable<void> serve(tcp::socket sock) {
    auto stream = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(sock), tls);
    auto [hec] = co_await stream->async_handshake(asio::ssl::stream_base::server, kTuple);
    if (hec) co_return;
    const uint8_t* alpn = nullptr;
    unsigned len = 0;
    // A client that sends no ALPN leaves alpn null; the name is then empty and the connection is
    // served as HTTP/1.1.
    SSL_get0_alpn_selected(stream->native_handle(), &alpn, &len);
    if (std::string(reinterpret_cast<const char*>(alpn), alpn ? len : 0) == "h2") co_await serve2(stream);
    else co_await serve1(stream);
  }

  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      // Connections run in coroutines of their own, so a held reply on one does not keep the next
      // from being accepted.
      asio::co_spawn(io, serve(std::move(sock)), asio::detached);
    }
  }
};

// One HTTP/2 connection: every request stream is answered by a coroutine of its own.
struct FakePortal::Impl::H2 : std::enable_shared_from_this<H2> {
  struct Stream {
    Incoming in;
    PendingPtr p;
    int status = 0;
    std::string out;
    // How much of out nghttp2 has taken; the bytes before it stay in the string.
    size_t pos = 0;
    bool eof = false;         // the body is complete
    bool shortBody = false;   // end the connection once `out` is sent
    // nghttp2 was told to stop asking for this body until more resumes it.
    bool deferred = false;
    bool submitted = false;
  };

  // wake starts at the far end of time and its expiry is not changed later, so writeLoop sleeps on
  // it until a kick.
  H2(Impl* s, std::shared_ptr<asio::ssl::stream<tcp::socket>> st)
      : srv(s), stream(std::move(st)), wake(srv->io, asio::steady_timer::time_point::max()) {}
  // The connection's coroutines hold shared pointers to it, so the session is deleted after the
  // last of them has ended.
  ~H2() {
    if (session) nghttp2_session_del(session);
  }

  Impl* srv;
  std::shared_ptr<asio::ssl::stream<tcp::socket>> stream;
  nghttp2_session* session = nullptr;
  asio::steady_timer wake;
  // onStreamClose erases entries while respond may still be waiting. The shared pointer keeps its
  // Stream usable, and a failed find tells it the stream is gone.
  std::map<int32_t, std::shared_ptr<Stream>> streams;
  bool dead = false;
  bool closeWhenFlushed = false;

  // Needed after anything that gives the session output. A kick while the writer is busy is not
  // lost work: the writer asks the session again before it sleeps.
  void kick() { wake.cancel(); }

  std::shared_ptr<Stream> find(int32_t sid) {
    auto it = streams.find(sid);
    return it == streams.end() ? nullptr : it->second;
  }

  static H2* self(void* u) { return static_cast<H2*>(u); }

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* u) {
    // Trailers come as HEADERS too but in another category; the test keeps them from replacing the
    // stream's entry.
    if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
      auto s = std::make_shared<Stream>();
      s->in.protocol = "h2";
      self(u)->streams[f->hd.stream_id] = s;
    }
    return 0;
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl, const uint8_t* v,
                      size_t vl, uint8_t, void* u) {
    auto s = self(u)->find(f->hd.stream_id);
    if (!s) return 0;
    // :authority is stored as host, the name it has in HTTP/1.1, so tests look it up the same way
    // for both. Other pseudo-headers, such as :scheme, are dropped.
    std::string name(reinterpret_cast<const char*>(n), nl), value(reinterpret_cast<const char*>(v), vl);
    if (name == ":method") s->in.method = value;
    else if (name == ":path") s->in.target = value;
    else if (name == ":authority") s->in.headers.push_back({"host", value});
    else if (!name.empty() && name[0] != ':') s->in.headers.push_back({name, value});
    return 0;
  }

  static int onData(nghttp2_session* session, uint8_t, int32_t sid, const uint8_t* d, size_t n, void* u) {
    auto s = self(u)->find(sid);
    if (!s) return 0;
    // Checked before the append, so the stored body stays within the limit. The reset ends this
    // stream and leaves the connection's others running.
    if (s->in.body.size() + n > kBodyLimit) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, sid, NGHTTP2_REFUSED_STREAM);
      return 0;
    }
    s->in.body.append(reinterpret_cast<const char*>(d), n);
    return 0;
  }

  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* u) {
    bool request = f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA;
    // END_STREAM comes on HEADERS for a request without a body and otherwise on its last frame.
    // Until then the request is incomplete and is not logged.
    if (!request || !(f->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    auto* c = self(u);
    auto s = c->find(f->hd.stream_id);
    if (!s || s->p) return 0;
    s->p = c->srv->begin(s->in);
    asio::co_spawn(c->srv->io, c->shared_from_this()->respond(f->hd.stream_id, s), asio::detached);
    return 0;
  }

  static int onFrameSend(nghttp2_session*, const nghttp2_frame* f, void* u) {
    bool response = f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA;
    if (!response || !(f->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    auto* c = self(u);
    // Runs inside nghttp2_session_mem_send, before writeLoop puts those bytes on the socket, so a
    // client holding the whole reply finds it answered in the log.
    if (auto s = c->find(f->hd.stream_id); s && s->p) c->srv->finish(s->p, s->status, false);
    return 0;
  }

  static int onStreamClose(nghttp2_session*, int32_t sid, uint32_t, void* u) {
    auto* c = self(u);
    // A stream that closes before its request is finished was given up: the wait is ended and the
    // entry marked abandoned. After a normal answer, done is already set and just the map entry
    // goes.
    if (auto s = c->find(sid); s && s->p && !s->p->done) {
      leave(s->p);
      c->srv->finish(s->p, 0, true);
    }
    c->streams.erase(sid);
    return 0;
  }

  static ssize_t readBody(nghttp2_session*, int32_t sid, uint8_t* buf, size_t len, uint32_t* flags,
                          nghttp2_data_source*, void* u) {
    auto* c = self(u);
    auto s = c->find(sid);
    if (!s) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    // With bytes left they are copied, at most len at a time. With none left, the flags decide
    // among the end of the body, a body cut short and one that is still growing.
    size_t avail = s->out.size() - s->pos;
    if (avail == 0) {
      // The end is reported on a call of its own, so END_STREAM travels on an empty DATA frame
      // after the last bytes.
      if (s->eof) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      // A body shorter than announced gets no END_STREAM, so onFrameSend will not finish the
      // request and it is done here. writeLoop closes the connection once its output is gone.
      if (s->shortBody) {
        c->closeWhenFlushed = true;
        c->srv->finish(s->p, s->status, false);
      }
      s->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    size_t n = std::min(len, avail);
    std::memcpy(buf, s->out.data() + s->pos, n);
    s->pos += n;
    return static_cast<ssize_t>(n);
  }

  void more(int32_t sid, Stream& s) {
    // Resuming is meant for a stream that was deferred. If nghttp2 has not asked yet, it finds the
    // new bytes or the end flag at its next readBody.
    if (s.deferred) {
      s.deferred = false;
      nghttp2_session_resume_data(session, sid);
    }
    kick();
  }

  asio::awaitable<void> respond(int32_t sid, std::shared_ptr<Stream> s) {
    auto keep = shared_from_this();
    std::optional<PortalReply> reply = co_await srv->replyFor(s->p, s->in);
    // During the wait the client may have reset the stream or the connection may have closed, so
    // nothing may be submitted for this id. If either path has finished the request, this finish
    // does nothing.
    if (!reply || dead || !find(sid)) {
      srv->finish(s->p, 0, true);
      co_return;
    }
    if (reply->dropConnection) {
      // Finished before close, which would otherwise mark this request abandoned. The drop takes
      // the connection's other open streams with it, and those are marked so.
      srv->finish(s->p, 0, false);
      close();
      co_return;
    }
    s->status = reply->status;
    std::vector<std::pair<std::string, std::string>> hs = {{":status", std::to_string(reply->status)}};
    // HTTP/2 requires lower-case field names, while scripted headers may be written as in
    // HTTP/1.1.
    for (const auto& [k, v] : reply->headers) hs.emplace_back(lower(k), v);
    hs.emplace_back("content-length", std::to_string(reply->announcedLength.value_or(reply->body.size())));
    // The entries point into the strings of hs, which must not change until the submit. With
    // NGHTTP2_NV_FLAG_NONE nghttp2 copies names and values there.
    std::vector<nghttp2_nv> nva;
    for (auto& [k, v] : hs)
      nva.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    // For a trickled body out stays empty and both flags unset, so the headers go out and readBody
    // defers until the loop below adds a byte.
    if (reply->trickle.count() == 0) {
      s->out = reply->body;
      s->eof = !reply->announcedLength;
      s->shortBody = bool(reply->announcedLength);
    }
    nghttp2_data_provider provider{};
    provider.read_callback = readBody;
    nghttp2_submit_response(session, sid, nva.data(), nva.size(), &provider);
    s->submitted = true;
    kick();
    for (size_t i = 0; reply->trickle.count() > 0 && i < reply->body.size(); ++i) {
      asio::steady_timer t(srv->io, reply->trickle);
      co_await t.async_wait(kTuple);
      // onStreamClose or close has finished the request by now, so there is nothing left to log.
      if (dead || !find(sid)) co_return;
      s->out += reply->body[i];
      more(sid, *s);
    }
    if (reply->trickle.count() > 0) {
      // Set after the last byte is in out, since either flag makes readBody end the body as soon
      // as it runs out of bytes.
      if (reply->announcedLength) s->shortBody = true;
      else s->eof = true;
      more(sid, *s);
    }
  }

  void close() {
    // Both loops and a scripted drop end here, and the first call does the work. dead is what
    // respond and the loops check after a suspension before they touch the session again.
    if (dead) return;
    dead = true;
    boost::system::error_code ignored;
    stream->next_layer().close(ignored);
    for (auto& [sid, s] : streams) {
      // A stream whose request has not arrived in full has no Pending and no log entry to close.
      if (s->p && !s->p->done) {
        leave(s->p);
        srv->finish(s->p, 0, true);
      }
    }
    // The closed socket ends a pending read or write with an error, but a writer asleep on wake
    // needs this to notice dead.
    kick();
  }

  asio::awaitable<void> writeLoop() {
    auto keep = shared_from_this();
    std::vector<uint8_t> out;
    while (!dead) {
      out.clear();
      for (;;) {
        const uint8_t* d;
        ssize_t n = nghttp2_session_mem_send(session, &d);
        if (n <= 0) break;
        // Copied because the memory behind d belongs to the session and lasts until the next call.
        // Gathering stops once more than 65536 bytes are waiting, so a long body goes out in
        // several writes.
        out.insert(out.end(), d, d + n);
        if (out.size() > 65536) break;
      }
      if (out.empty()) {
        // Looked at when the session has nothing to send, so the bytes of a short body have been
        // written before the connection closes.
        if (closeWhenFlushed || (!nghttp2_session_want_read(session) && !nghttp2_session_want_write(session))) break;
        // No suspension lies between the empty answer from the session and this wait, so a kick
        // cannot slip in between.
        co_await wake.async_wait(kTuple);
        continue;
      }
      // The connection's one place that writes after the handshake, so writes on the TLS stream do
      // not overlap.
      auto [ec, n] = co_await asio::async_write(*stream, asio::buffer(out), kTuple);
      if (ec) break;
    }
    close();
  }

  asio::awaitable<void> run() {
    auto keep = shared_from_this();
    nghttp2_session_callbacks* cb;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cb, onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, onData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, onFrameRecv);
    nghttp2_session_callbacks_set_on_frame_send_callback(cb, onFrameSend);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, onStreamClose);
    // The callbacks get this pointer back through self. It stays good because the session is
    // deleted in this object's destructor.
    nghttp2_session_server_new(&session, cb, this);
    nghttp2_session_callbacks_del(cb);
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
    // Queued before the write loop starts, since a server's first HTTP/2 frame must be SETTINGS.
    // It allows a client 100 open streams at a time.
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, iv, 1);
    asio::co_spawn(srv->io, writeLoop(), asio::detached);
    std::vector<uint8_t> buf(65536);
    while (!dead) {
      auto [ec, n] = co_await stream->async_read_some(asio::buffer(buf), kTuple);
      if (ec || dead) break;
      if (nghttp2_session_mem_recv(session, buf.data(), n) < 0) break;
      // Parsing may have queued acknowledgements, window updates or resets, which the sleeping
      // writer would not send without being woken.
      kick();
    }
    close();
  }
};

asio::awaitable<void> FakePortal::Impl::serve2(std::shared_ptr<asio::ssl::stream<tcp::socket>> stream) {
  auto c = std::make_shared<H2>(this, std::move(stream));
  co_await c->run();
}

FakePortal::FakePortal(const CertificateFiles& pki, PortalOptions options) : impl_(std::make_unique<Impl>()) {
  auto& m = *impl_;
  m.opts = std::move(options);
  m.caPEM = pki.caPEM;
  m.tls.use_certificate_chain_file(pki.certFile);
  m.tls.use_private_key_file(pki.keyFile, asio::ssl::context::pem);
  SSL_CTX_set_min_proto_version(m.tls.native_handle(), TLS1_3_VERSION);
  // Each name follows its length byte: h2 and http/1.1 become 2, h2, 8, http/1.1, 12 bytes in all.
  for (const auto& p : m.opts.protocols) m.protocolList += char(p.size()) + p;
  SSL_CTX_set_alpn_select_cb(
      m.tls.native_handle(),
      [](SSL*, const uint8_t** out, uint8_t* outlen, const uint8_t* in, unsigned inlen, void* arg) {
        // The server's preference decides, as in common servers.
        const std::string& ours = static_cast<Impl*>(arg)->protocolList;
        // The outer loop walks the server's names and the inner one the client's, both stepping
        // over a length byte and its name. A client offering http/1.1 before h2 still gets h2 if
        // the server lists that first.
        for (size_t i = 0; i < ours.size(); i += 1 + uint8_t(ours[i])) {
          for (unsigned j = 0; j < inlen; j += 1 + in[j]) {
            // The bound is tested before memcmp, so a length byte that points past the offer is
            // not followed.
            if (in[j] == uint8_t(ours[i]) && j + 1 + in[j] <= inlen && std::memcmp(in + j + 1, &ours[i + 1], in[j]) == 0) {
              *out = in + j + 1;
              *outlen = in[j];
              return SSL_TLSEXT_ERR_OK;
            }
          }
        }
        // Without a common name the handshake fails, serve returns, and no request is logged.
        return SSL_TLSEXT_ERR_ALERT_FATAL;
      },
      &m);
  tcp::endpoint ep(asio::ip::make_address(m.opts.address), m.opts.port);
  m.acceptor.open(ep.protocol());
  m.acceptor.set_option(tcp::acceptor::reuse_address(true));
  m.acceptor.bind(ep);
  m.acceptor.listen();
  // Queued before the thread starts, because run returns at once when the context has no work. The
  // socket listens by then, so port() and connections work as soon as the constructor returns.
  asio::co_spawn(m.io, m.accept(), asio::detached);
  m.thread = std::thread([io = &m.io] { io->run(); });
}

FakePortal::FakePortal(const CertificateFiles& pki, const std::string& address)
    : FakePortal(pki, [&] {
        PortalOptions o;
        o.address = address;
        return o;
      }()) {}

FakePortal::~FakePortal() {
  // Replies still waiting are not sent. The join must come before impl_ is destroyed, as the io
  // thread uses its members.
  impl_->io.stop();
  impl_->thread.join();
}

uint16_t FakePortal::port() const { return impl_->acceptor.local_endpoint().port(); }
std::string FakePortal::origin() const { return impl_->origin(); }
std::string FakePortal::subscriptions() const { return origin() + "/subscriptions"; }

std::string FakePortal::dialAddress() const {
  const std::string& a = impl_->opts.address;
  return (a.find(':') != std::string::npos ? "[" + a + "]" : a) + ":" + std::to_string(port());
}

std::shared_ptr<app::AccountAPI> FakePortal::client() const {
  auto api = std::make_shared<app::AccountAPI>(origin(), subscriptions());
  api->http().trustPEM = impl_->caPEM;
  // The client connects to the listening address while its URLs carry opts.host, so the two may
  // differ. The CA from the given files makes it accept this server's certificate.
  api->http().connectTo = dialAddress();
  return api;
}

void FakePortal::addUser(PortalUser user) {
  std::lock_guard lk(impl_->mu);
  impl_->users[user.id] = std::move(user);
}

void FakePortal::setBalance(int64_t user, int64_t balance) {
  std::lock_guard lk(impl_->mu);
  impl_->users.at(user).balance = balance;
}

void FakePortal::setSubscription(int64_t user, std::optional<std::string> subscription) {
  std::lock_guard lk(impl_->mu);
  impl_->users.at(user).subscription = std::move(subscription);
}

std::string FakePortal::tokenFor(int64_t user) {
  std::lock_guard lk(impl_->mu);
  // Throws std::out_of_range for an unknown user before a token is made.
  impl_->users.at(user);
  return impl_->newToken(user);
}

void FakePortal::revokeTokens(int64_t user) {
  std::lock_guard lk(impl_->mu);
  // A request already waiting for an own answer is refused as well, since its token is looked up
  // after the wait.
  std::erase_if(impl_->tokens, [&](const auto& t) { return t.second == user; });
}

std::optional<std::string> FakePortal::lastCode(const std::string& identity) const {
  std::lock_guard lk(impl_->mu);
  // Searches from the newest entry, so the latest code for the identity wins. Codes used already
  // are found too, because an exchange does not clear them from the log.
  for (auto it = impl_->log.rbegin(); it != impl_->log.rend(); ++it) {
    if (it->code.empty()) continue;
    Json body = Json::parse(it->body, nullptr, false);
    if (!body.is_object()) continue;
    auto e = body.find("email"), t = body.find("telegram_id");
    if ((e != body.end() && *e == identity) || (t != body.end() && t->dump() == identity)) return it->code;
  }
  return std::nullopt;
}

void FakePortal::setCatalogue(const std::string& subscription, std::vector<PortalServer> servers) {
  std::lock_guard lk(impl_->mu);
  // Replaces the whole list, with the profiles set on its servers, so setProfile comes after this.
  impl_->subscriptions[lower(subscription)].catalogue = std::move(servers);
}

void FakePortal::setProfile(const std::string& subscription, const std::string& server,
                            std::optional<std::string> document) {
  std::lock_guard lk(impl_->mu);
  auto& catalogue = impl_->subscriptions[lower(subscription)].catalogue;
  if (!catalogue) catalogue.emplace();
  for (auto& e : *catalogue) {
    if (lower(e.id) == lower(server)) {
      e.profile = std::move(document);
      return;
    }
  }
  // The server has to be in the catalogue first. A profile without a listing would leave clients
  // nothing to request it by.
  throw std::invalid_argument("no such server in the catalogue: " + server);
}

void FakePortal::denySubscription(const std::string& subscription, bool denied) {
  std::lock_guard lk(impl_->mu);
  // The catalogue stays stored during a denial and is served again once it is lifted.
  impl_->subscriptions[lower(subscription)].denied = denied;
}

void FakePortal::script(const std::string& method, const std::string& path, std::vector<PortalReply> replies) {
  std::lock_guard lk(impl_->mu);
  // Replaces what the route had, queued replies included. An empty list leaves the route to the
  // portal's own answers.
  impl_->scripts[key(method, path)] = {std::deque<PortalReply>(replies.begin(), replies.end()), true};
}

void FakePortal::queue(const std::string& method, const std::string& path, std::vector<PortalReply> replies) {
  std::lock_guard lk(impl_->mu);
  auto& s = impl_->scripts[key(method, path)];
  // Applies to the whole route: replies left from an earlier script call are used up too and no
  // longer repeat.
  s.repeatLast = false;
  s.replies.insert(s.replies.end(), replies.begin(), replies.end());
}

void FakePortal::clearScripts() {
  std::lock_guard lk(impl_->mu);
  impl_->scripts.clear();
}

std::vector<PortalRequest> FakePortal::requests() const {
  std::lock_guard lk(impl_->mu);
  // A copy taken under the lock; requests that arrive or finish later do not show in it.
  return impl_->log;
}

std::vector<PortalRequest> FakePortal::requests(const std::string& method, const std::string& path) const {
  std::lock_guard lk(impl_->mu);
  std::vector<PortalRequest> out;
  for (const auto& r : impl_->log)
    if (r.method == method && r.path == path) out.push_back(r);
  return out;
}

// Counts from begin to finish, so time spent in a delay, a hold or a trickle is included.
size_t FakePortal::inFlight(const std::string& method, const std::string& path) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->inFlight.find(key(method, path));
  return it == impl_->inFlight.end() ? 0 : it->second;
}

size_t FakePortal::maxInFlight(const std::string& method, const std::string& path) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->maxInFlight.find(key(method, path));
  return it == impl_->maxInFlight.end() ? 0 : it->second;
}

size_t FakePortal::held(const std::string& method, const std::string& path) const {
  std::lock_guard lk(impl_->mu);
  return size_t(std::count_if(impl_->log.begin(), impl_->log.end(),
                              [&](const PortalRequest& r) { return r.held && r.method == method && r.path == path; }));
}

bool FakePortal::release(uint64_t id) {
  PendingPtr p;
  {
    std::lock_guard lk(impl_->mu);
    auto it = impl_->pending.find(id);
    // The request has been finished or the id was not given out. A true result says it was pending
    // at this moment, and it may still end before the posted step runs.
    if (it == impl_->pending.end()) return false;
    p = it->second;
  }
  // released and wake belong to the io thread, so the change is made there. The handler's copy of
  // p keeps the Pending alive if finish drops it from the map first.
  asio::post(impl_->io, [p] {
    p->released = true;
    p->wake.cancel();
  });
  return true;
}

size_t FakePortal::releaseAll(const std::string& method, const std::string& path) {
  // Every request still waiting for its reply: one just read has not reached its hold yet, and
  // would otherwise stay held after this.
  std::vector<uint64_t> ids;
  {
    std::lock_guard lk(impl_->mu);
    for (const auto& r : impl_->log)
      if (r.method == method && r.path == path && impl_->pending.count(r.id)) ids.push_back(r.id);
  }
  // Done after the lock is gone, because release takes mu itself.
  for (auto id : ids) release(id);
  return ids.size();
}

}  // namespace nv::testing
