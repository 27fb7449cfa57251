// A scriptable HTTPS server on loopback standing in for the account portal and the
// subscription server: TLS with a test certificate, HTTP/2 and HTTP/1.1 by ALPN (one request
// per connection, as the account client sends them, or several in a row over HTTP/1.1).
//
// Unless a script says otherwise it answers as the portal does, from its own accounts: code
// sign-in and registration (the one-time code is in the request log and in lastCode()), the
// account, logout, the payment link, the subscription link, the catalogue and the profile of
// each server. Scripts replace its answers per method and path, with delays, replies held
// until released, dropped connections and short or trickled bodies. It logs every request
// with its times and keeps a count of the requests in flight per method and path.
// Every method is thread-safe; the server runs on its own thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/certificate_files.hpp"

namespace nv::app {
class AccountAPI;
}

namespace nv::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;
using SteadyTime = std::chrono::steady_clock::time_point;

struct PortalReply {
  int status = 200;
  Headers headers;  // "Content-Type" included only when given
  std::string body;
  // The portal's own answer at the moment it is sent (status, headers and body above unused),
  // with this reply's delay and hold.
  bool own = false;
  std::chrono::milliseconds delay{0};  // before the reply head
  bool hold = false;                   // kept back, after the delay, until release()
  bool dropConnection = false;         // close the connection instead of answering
  // Announce this length but send only the body, then close (a short body).
  std::optional<size_t> announcedLength;
  // Send the body one byte at a time with this pause before each byte.
  std::chrono::milliseconds trickle{0};
};

// A JSON reply.
PortalReply json(int status, const std::string& body, Headers extra = {});
// The portal's refusal {"error": code}, with a Retry-After header when given.
PortalReply portalError(int status, const std::string& code, std::optional<std::string> retryAfter = std::nullopt);
// The portal's own answer, after a delay.
PortalReply own(std::chrono::milliseconds delay = {});
// The reply, held until released.
PortalReply held(PortalReply reply = own());

struct PortalRequest {
  uint64_t id = 0;  // 1, 2, ... in the order the requests were read
  std::string method, target, path;  // path: the target without its query
  std::string protocol;              // "h2" or "http/1.1"
  Headers headers;
  std::string body;
  std::string token;  // of "Authorization: Bearer <token>"; empty without one
  std::string code;   // the one-time code this request had the portal send
  SteadyTime received;                 // the whole request was read
  std::optional<SteadyTime> answered;  // the whole reply was handed to the socket, or the connection dropped
  int status = 0;                      // of the reply written; 0 before
  bool abandoned = false;              // the client went away before the reply was complete
  bool held = false;                   // waiting for release() now

  std::string header(const std::string& name) const;
  bool done() const { return answered.has_value() || abandoned; }
};

struct PortalUser {
  int64_t id = 0;
  std::optional<std::string> email;   // as the client sends it: trimmed, lower case
  std::optional<int64_t> telegram;
  int64_t balance = 0;
  std::optional<std::string> subscription;  // UUID text; none: the portal has no link for them
};

// One catalogue entry and the profile document it hands out.
struct PortalServer {
  std::string id;  // UUID text, written into the catalogue as given
  std::string name;
  std::string protocol = "Neravel-Connect";
  std::optional<std::string> countryCode;
  std::optional<bool> autoEligible;
  std::optional<std::string> profile;  // none: 404 "server_not_found"
};

struct PortalOptions {
  std::string address = "127.0.0.1";  // on the calling thread's network namespace
  uint16_t port = 0;                  // 0: any free one
  std::string host = "portal.test";   // of origin(); the certificate must name it
  // What ALPN selects from, in the server's order of preference.
  std::vector<std::string> protocols = {"h2", "http/1.1"};
  int64_t newUserBalance = 0;  // of an address registered by code
};

class FakePortal {
 public:
  explicit FakePortal(const CertificateFiles& pki, PortalOptions options = {});
  FakePortal(const CertificateFiles& pki, const std::string& address);
  ~FakePortal();
  FakePortal(const FakePortal&) = delete;
  FakePortal& operator=(const FakePortal&) = delete;

  uint16_t port() const;
  // "https://portal.test:<port>"; dial 127.0.0.1:<port> to reach it.
  std::string origin() const;
  // origin() + "/subscriptions": the subscription server's base.
  std::string subscriptions() const;
  std::string dialAddress() const;
  // An account client for origin() and subscriptions() that trusts the test CA and dials here.
  std::shared_ptr<app::AccountAPI> client() const;

  // ---- accounts ----
  void addUser(PortalUser user);
  void setBalance(int64_t user, int64_t balance);
  void setSubscription(int64_t user, std::optional<std::string> subscription);
  // A token of the user, as a code sign-in would give.
  std::string tokenFor(int64_t user);
  // Every token the user has is answered 401 from now on.
  void revokeTokens(int64_t user);
  // The last code sent to an e-mail address or a Telegram ID (decimal text).
  std::optional<std::string> lastCode(const std::string& identity) const;

  // ---- subscriptions ----
  // Without a catalogue a subscription's catalogue is answered 404 with no body.
  void setCatalogue(const std::string& subscription, std::vector<PortalServer> servers);
  void setProfile(const std::string& subscription, const std::string& server, std::optional<std::string> document);
  // Catalogue and profiles of the subscription are answered 404 "subscription_unavailable".
  void denySubscription(const std::string& subscription, bool denied = true);
  // The request paths of the subscription server.
  static std::string catalogPath(const std::string& subscription);
  static std::string profilePath(const std::string& subscription, const std::string& server);

  // ---- scripts ----
  // Replies for "METHOD /path", taken in order; the last one repeats.
  void script(const std::string& method, const std::string& path, std::vector<PortalReply> replies);
  // Replies for the next requests of "METHOD /path", one each; then the portal answers again.
  void queue(const std::string& method, const std::string& path, std::vector<PortalReply> replies);
  void clearScripts();

  // ---- what happened ----
  std::vector<PortalRequest> requests() const;
  std::vector<PortalRequest> requests(const std::string& method, const std::string& path) const;
  // Requests read and not yet completely answered (or abandoned), now and at most so far.
  size_t inFlight(const std::string& method, const std::string& path) const;
  size_t maxInFlight(const std::string& method, const std::string& path) const;
  size_t held(const std::string& method, const std::string& path) const;
  // Lets a held reply go (also one whose hold has not begun yet); false for an unknown id.
  bool release(uint64_t id);
  // Lets every reply of "METHOD /path" still to be sent go, held or not yet at its hold, oldest
  // first; how many there were.
  size_t releaseAll(const std::string& method, const std::string& path);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace nv::testing
