// nv_fake_portal: the fake account portal and subscription server as a program, for a person
// or a namespace test to point the application at. See usage() for the scenario file.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/portal/fake_portal.hpp"
#include "tests/portal/profile_documents.hpp"

namespace {
using Json = nlohmann::json;
using namespace nv::testing;

// The readers below look up keys by name and ignore the rest, so a misspelt optional key raises no
// error and leaves its default in force.
const char* kUsage = R"(usage: nv_fake_portal SCENARIO.json [DIR]

Serves the account portal and the subscription server on loopback over TLS with a test CA made
at start (in DIR, else a new directory under /tmp). The first line on standard output is a JSON
object: "origin" and "subscriptions" (the bases), "ca" (the test CA's PEM file), "roots" (the
system roots with the test CA added), "config" (a settings file with NeravelSiteAPI and
NeravelSubscriptionAPI). Then one JSON line per answered request, with the one-time code it
sent, if any. SIGINT or SIGTERM ends it.

To run the application against it (the account client trusts the system roots only):
  NERAVEL_CONFIG=<config>, and in a private mount namespace the roots file over
  /etc/ssl/certs/ca-certificates.crt, for example
  sudo unshare -m sh -c 'mount --bind <roots> /etc/ssl/certs/ca-certificates.crt &&
    exec setpriv --reuid=$SUDO_UID --regid=$SUDO_GID --init-groups env NERAVEL_CONFIG=<config> neravel'

Scenario (every key may be left out):
{
  "address": "127.0.0.1", "port": 0, "protocols": ["h2", "http/1.1"], "new_user_balance": 0,
  "users": [{"id": 7, "email": "anna@example.ru", "telegram": 12345, "balance": 1500,
             "subscription": "3f2504e0-4f89-11d3-9a0c-0305e82c3301"}],
  "subscriptions": [{"id": "3f2504e0-4f89-11d3-9a0c-0305e82c3301", "denied": false,
    "servers": [{"id": "6ba7b810-9dad-11d1-80b4-00c04fd430c8", "name": "Amsterdam",
                 "protocol": "Neravel-Connect", "countryCode": "NL", "autoEligible": true,
                 "profile": {"form": "bundle", "origin": "https://exit.test:8443",
                             "dial": "127.0.0.1:8443", "ca_file": "/tmp/exit/ca.pem",
                             "transport": "h2", "token": "<exit token>"},
                 "profile_file": "<a document to hand out as it is, in place of profile>"}]}],
  "scripts": [{"method": "GET", "path": "/auth/me", "once": false,
               "replies": [{"status": 503, "body": "{\"error\":\"busy\"}", "json": true,
                            "headers": {"Retry-After": "5"}, "delay_ms": 0, "own": false,
                            "drop": false}]}]
}
Profile forms: "bundle", "bare", "bundle_without_pem", "bundle_without_dial". Without "catalogue"
servers a subscription's catalogue is answered 404; "once": true answers each scripted reply
once and then as the portal would.)";

// Throws when the file cannot be opened, which main turns into exit status 1 unless the caller
// catches it. An empty file gives an empty string. Binary mode keeps the bytes as they are.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An unknown name throws instead of falling back to bundle, so a typing error stops the program at
// start.
ProfileForm form(const std::string& name) {
  if (name == "bundle") return ProfileForm::bundle;
  if (name == "bare") return ProfileForm::bare;
  if (name == "bundle_without_pem") return ProfileForm::bundleWithoutPEM;
  if (name == "bundle_without_dial") return ProfileForm::bundleWithoutDial;
  throw std::runtime_error("unknown profile form " + name);
}

// A missing key and an explicit null both give nullopt, while a value of the wrong type throws.
// contains() has to come first, because operator[] on a const object must not be given an absent
// key.
template <class T>
std::optional<T> opt(const Json& j, const char* k) {
  if (!j.contains(k) || j[k].is_null()) return std::nullopt;
  return j[k].get<T>();
}

PortalServer server(const Json& j) {
  PortalServer s;
  // Read with at(), so a server entry without an id throws and ends the start, unlike the optional
  // fields after it.
  s.id = j.at("id").get<std::string>();
  s.name = j.value("name", "");
  s.protocol = j.value("protocol", "Neravel-Connect");
  s.countryCode = opt<std::string>(j, "countryCode");
  s.autoEligible = opt<bool>(j, "autoEligible");
  // The file wins when both keys are present, and its text is handed on unparsed, which lets a
  // scenario serve a malformed document. With neither key the profile keeps PortalServer's own
  // default.
  if (j.contains("profile_file")) {
    s.profile = readAll(j["profile_file"].get<std::string>());
  } else if (j.contains("profile")) {
    const Json& p = j["profile"];
    ExitEndpoint e;
    e.origin = p.at("origin").get<std::string>();
    e.dial = p.value("dial", "");
    // The scenario names a path, but the endpoint carries the PEM text itself, so the file must
    // exist when the scenario is loaded.
    e.caPEM = p.contains("ca_file") ? readAll(p["ca_file"].get<std::string>()) : "";
    e.transport = p.value("transport", "");
    e.token = p.value("token", "");
    s.profile = profileDocument(e, form(p.value("form", "bundle")));
  }
  return s;
}

PortalReply reply(const Json& j) {
  PortalReply r;
  // Must come before the other fields, since it replaces the whole reply. The assignments after it
  // then overwrite status and body, with 200 and an empty body when the scenario gives none.
  if (j.value("own", false)) r = own();
  r.status = j.value("status", 200);
  r.body = j.value("body", "");
  // Scenario headers are appended after this one and do not replace it, so a reply with its own
  // Content-Type needs "json": false.
  if (j.value("json", true) && !r.own) r.headers.push_back({"Content-Type", "application/json"});
  if (j.contains("headers"))
    for (const auto& [k, v] : j["headers"].items()) r.headers.push_back({k, v.get<std::string>()});
  r.delay = std::chrono::milliseconds(j.value("delay_ms", 0));
  r.dropConnection = j.value("drop", false);
  return r;
}

// Fills the portal through its public calls. main runs it before printing the first line, so
// whoever waits for that line finds the users, catalogues and scripts in place.
void load(FakePortal& portal, const Json& sc) {
  for (const auto& u : sc.value("users", Json::array())) {
    PortalUser user;
    user.id = u.at("id").get<int64_t>();
    user.email = opt<std::string>(u, "email");
    user.telegram = opt<int64_t>(u, "telegram");
    // value() returns the type of its default, so the int64_t here keeps large balances from being
    // narrowed to int.
    user.balance = u.value("balance", int64_t(0));
    user.subscription = opt<std::string>(u, "subscription");
    portal.addUser(user);
  }
  for (const auto& s : sc.value("subscriptions", Json::array())) {
    std::string id = s.at("id").get<std::string>();
    // An empty "servers" array still sets a catalogue, one with no entries, which differs from
    // leaving the key out.
    if (s.contains("servers")) {
      std::vector<PortalServer> list;
      for (const auto& e : s["servers"]) list.push_back(server(e));
      portal.setCatalogue(id, std::move(list));
    }
    // Independent of the catalogue: a subscription can have servers and be denied as well.
    if (s.value("denied", false)) portal.denySubscription(id);
  }
  for (const auto& s : sc.value("scripts", Json::array())) {
    std::vector<PortalReply> replies;
    for (const auto& r : s.at("replies")) replies.push_back(reply(r));
    std::string method = s.value("method", "GET"), path = s.at("path").get<std::string>();
    if (s.value("once", false)) portal.queue(method, path, std::move(replies));
    else portal.script(method, path, std::move(replies));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The count is tested first, so argv[1] is read only when it exists. Usage goes to standard
  // error, leaving standard output to JSON lines.
  if (argc < 2 || argc > 3 || std::string(argv[1]) == "--help") {
    std::fprintf(stderr, "%s\n", kUsage);
    return 2;
  }
  try {
    Json sc = Json::parse(readAll(argv[1]));
    std::string dir = argc == 3 ? argv[2] : "";
    if (dir.empty()) {
      // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
      // and not a pointer to a literal.
      char tmpl[] = "/tmp/nv-fake-portal-XXXXXX";
      if (!::mkdtemp(tmpl)) throw std::runtime_error("cannot make a directory under /tmp");
      dir = tmpl;
    }
    PortalOptions o;
    o.address = sc.value("address", "127.0.0.1");
    o.host = o.address;
    o.port = sc.value("port", uint16_t(0));
    if (sc.contains("protocols")) o.protocols = sc["protocols"].get<std::vector<std::string>>();
    o.newUserBalance = sc.value("new_user_balance", int64_t(0));
    CertificateFiles pki = CertificateFiles::make(dir, {o.address, "localhost", "portal.test"});

    // Server threads start blocking the signals that end the program here.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    // Threads inherit the mask of the thread that creates them, so this has to precede the
    // FakePortal. A thread with SIGTERM unblocked could take it and end the process by default
    // action, bypassing sigtimedwait below.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    FakePortal portal(pki, o);
    load(portal, sc);

    std::string roots = dir + "/roots.pem", config = dir + "/neravel.conf";
    std::string system;
    // A system without this bundle is accepted: the roots file then holds the test CA alone.
    try {
      system = readAll("/etc/ssl/certs/ca-certificates.crt");
    } catch (const std::exception&) {
    }
    // A PEM header must begin its own line, so a newline is put in when the system bundle does not
    // end with one.
    writeFile(roots, system + (system.empty() || system.back() == '\n' ? "" : "\n") + pki.caPEM);
    writeFile(config, "NeravelSiteAPI = " + portal.origin() + "\nNeravelSubscriptionAPI = " + portal.subscriptions() + "\n");
    // std::endl flushes, so a reader on a pipe gets the line at once and not when the buffer
    // fills.
    std::cout << Json{{"origin", portal.origin()},
                      {"subscriptions", portal.subscriptions()},
                      {"port", portal.port()},
                      {"ca", pki.caFile},
                      {"roots", roots},
                      {"config", config}}
                     .dump()
              << std::endl;

    // Ids already reported, needed because each pass below walks the portal's request list again.
    std::set<uint64_t> printed;
    timespec tick{0, 100'000'000};
    for (;;) {
      // Waits up to 100 ms, then returns -1 if no signal came, so the loop doubles as a poll for
      // finished requests.
      int sig = sigtimedwait(&stop, nullptr, &tick);
      for (const auto& r : portal.requests()) {
        // done() is tested before the insert, so an open request is not marked as printed. If
        // request 3 is still open on one pass, it is skipped and gets its line on a later pass
        // once answered.
        if (!r.done() || !printed.insert(r.id).second) continue;
        Json line = {{"id", r.id}, {"method", r.method}, {"path", r.path}, {"protocol", r.protocol},
                     {"status", r.status}, {"abandoned", r.abandoned}, {"body", r.body}};
        if (!r.token.empty()) line["token"] = r.token;
        if (!r.code.empty()) line["code"] = r.code;
        std::cout << line.dump() << std::endl;
      }
      // Checked after the printing, so requests finished by the time the signal arrives are still
      // reported.
      if (sig == SIGINT || sig == SIGTERM) break;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nv_fake_portal: %s\n", e.what());
    return 1;
  }
  return 0;
}
