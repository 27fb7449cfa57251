/*
 * Lets a caller without a window drive the VPN controller by command name and JSON arguments. The
 * table pairs each name with a coroutine that takes what it needs from the arguments, does its
 * work through the controller or the enrollment client, and returns JSON, which is null when there
 * is nothing to report. Failures leave these coroutines as exceptions, and describe() turns a
 * caught one into a JSON object. An import or a sign-in takes two commands, and the caller carries
 * the JSON result of the first into the second.
 */
#include "clients/linux/App/headless/command_table.hpp"

#include <fstream>
#include <iterator>

#include "clients/linux/App/enrollment/enrollment_client.hpp"

namespace nv::app::headless {

namespace {

// ---- Arguments ----------------------------------------------------------------------------

namespace arguments {

// The reference points into a, so a must outlive it. A value that is not an object has no members
// to find and gets the same message as a missing key.
const Json& member(const Json& a, const char* name) {
  auto it = a.find(name);
  if (it == a.end()) throw ArgumentError(std::string("Не хватает аргумента ") + name + ".");
  return *it;
}

int64_t integer(const Json& a, const char* name) {
  const Json& v = member(a, name);
  // Signed and unsigned integers both pass, but 5.0 is held as a floating-point number and is
  // refused even though its value is whole.
  if (!v.is_number_integer()) throw ArgumentError(std::string("Аргумент ") + name + " должен быть целым числом.");
  return v.get<int64_t>();
}

bool flag(const Json& a, const char* name) {
  const Json& v = member(a, name);
  if (!v.is_boolean()) throw ArgumentError(std::string("Аргумент ") + name + " должен быть true или false.");
  return v.get<bool>();
}

std::string text(const Json& a, const char* name) {
  const Json& v = member(a, name);
  if (!v.is_string()) throw ArgumentError(std::string("Аргумент ") + name + " должен быть строкой.");
  return v.get<std::string>();
}

UUID uuid(const Json& a, const char* name) {
  // A missing or non-text value already throws inside text() with its own message; the check below
  // is for text that does not parse.
  auto id = UUID::parse(text(a, name));
  if (!id) throw ArgumentError(std::string("Аргумент ") + name + " должен быть UUID.");
  return *id;
}

AccountChallenge challenge(const Json& a, const char* name) {
  const Json& v = member(a, name);
  if (!v.is_object()) throw ArgumentError(std::string("Аргумент ") + name + " должен быть объектом.");
  AccountChallenge c;
  // The inner members go through the same helpers, so an error names just the inner key, such as
  // "identity", without the outer name.
  c.identity = text(v, "identity");
  c.telegram = flag(v, "telegram");
  c.registering = flag(v, "registering");
  return c;
}

}  // namespace arguments

// ---- Run functions, one per command -------------------------------------------------------

// Every published value at once: the driver's own command, for a start without a window.
tasks::Async<Json> state(std::shared_ptr<VPNController> c, Json) {
  // The keys come from the controller's own property list, so a property added there appears in
  // the result with no change here.
  Json all = Json::object();
  for (const auto& p : VPNController::publishedProperties()) all[p.name] = p.value(*c);
  co_return all;
}

// The shared pointer is taken by value, so the coroutine frame keeps the controller alive while it
// is suspended. Awaiting holds the result back until the operation ends, and an exception from it
// becomes the command's failure.
tasks::Async<Json> disconnect(std::shared_ptr<VPNController> c, Json) {
  co_await c->disconnect();
  co_return nullptr;
}

tasks::Async<Json> cancelExtensionApproval(std::shared_ptr<VPNController> c, Json) {
  c->cancelExtensionApproval();
  co_return nullptr;
}

tasks::Async<Json> reopenExtensionSettings(std::shared_ptr<VPNController> c, Json) {
  c->reopenExtensionSettings();
  co_return nullptr;
}

tasks::Async<Json> payment(std::shared_ptr<VPNController> c, Json a) {
  // Only the type is checked here; zero or a negative amount goes on to the controller unchanged.
  int64_t amount = arguments::integer(a, "amount");
  auto url = co_await c->payment(amount);
  co_return Json{{"url", url}};
}

tasks::Async<Json> signOut(std::shared_ptr<VPNController> c, Json a) {
  bool remote = arguments::flag(a, "remote");
  // The call is not awaited, so the null result says only that it has returned.
  c->signOut(remote);
  co_return nullptr;
}

tasks::Async<Json> refreshBalance(std::shared_ptr<VPNController> c, Json) {
  co_await c->refreshBalance();
  co_return nullptr;
}

tasks::Async<Json> requestCode(std::shared_ptr<VPNController> c, Json a) {
  std::string identity = arguments::text(a, "identity");
  bool telegram = arguments::flag(a, "telegram");
  auto challenge = co_await c->requestCode(identity, telegram);
  // These are the three keys arguments::challenge reads, so the caller can send this object back
  // unchanged as "challenge" of signIn. Renaming a key on one side breaks the other.
  co_return Json{{"identity", challenge.identity}, {"telegram", challenge.telegram}, {"registering", challenge.registering}};
}

tasks::Async<Json> signIn(std::shared_ptr<VPNController> c, Json a) {
  AccountChallenge challenge = arguments::challenge(a, "challenge");
  std::string code = arguments::text(a, "code");
  co_await c->signIn(challenge, code);
  co_return nullptr;
}

tasks::Async<Json> refresh(std::shared_ptr<VPNController> c, Json) {
  co_await c->refresh();
  co_return nullptr;
}

tasks::Async<Json> setSceneActive(std::shared_ptr<VPNController> c, Json a) {
  bool active = arguments::flag(a, "active");
  c->setSceneActive(active);
  co_return nullptr;
}

tasks::Async<Json> acknowledgeCatalogWarning(std::shared_ptr<VPNController> c, Json) {
  c->acknowledgeCatalogWarning();
  co_return nullptr;
}

tasks::Async<Json> selectAutomatic(std::shared_ptr<VPNController> c, Json) {
  c->selectAutomatic();
  co_return nullptr;
}

tasks::Async<Json> selectServer(std::shared_ptr<VPNController> c, Json a) {
  // A malformed id throws here, before the controller is called.
  UUID id = arguments::uuid(a, "id");
  co_await c->selectServer(id);
  co_return nullptr;
}

tasks::Async<Json> selectManual(std::shared_ptr<VPNController> c, Json) {
  c->selectManual();
  co_return nullptr;
}

tasks::Async<Json> beginManualSelection(std::shared_ptr<VPNController> c, Json) {
  c->beginManualSelection();
  co_return nullptr;
}

tasks::Async<Json> refreshSelectedProfile(std::shared_ptr<VPNController> c, Json) {
  co_await c->refreshSelectedProfile();
  co_return nullptr;
}

tasks::Async<Json> connect(std::shared_ptr<VPNController> c, Json) {
  co_await c->connect();
  co_return nullptr;
}

tasks::Async<Json> cancelConnection(std::shared_ptr<VPNController> c, Json) {
  c->cancelConnection();
  co_return nullptr;
}

// ---- Arguments of the import commands -------------------------------------------------------

const Json& argument(const Json& arguments, const char* name, Json::value_t type) {
  // A missing key and a wrong type give the same message, unlike in the arguments helpers.
  // Comparing the exact type suits texts, booleans and objects, which have one type value each. It
  // would not suit integers: a parsed 5 is stored as unsigned and would not match number_integer.
  auto it = arguments.find(name);
  if (it == arguments.end() || it->type() != type)
    throw ArgumentError(std::string("Нужен аргумент ") + name + ".");
  return *it;
}

std::string text(const Json& arguments, const char* name) {
  return argument(arguments, name, Json::value_t::string).get<std::string>();
}

bool flag(const Json& arguments, const char* name) {
  return argument(arguments, name, Json::value_t::boolean).get<bool>();
}

// The bytes of the file the user picked, as the window would hand them over.
Bytes fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ArgumentError("Не удалось открыть файл " + path + ".");
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration. An empty file gives empty Bytes and is not an error here.
  Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw ArgumentError("Не удалось прочитать файл " + path + ".");
  return data;
}

// The caller holds the draft between beginImport and save, so every field must be written here and
// read back by draftOf under the same key and type. The id travels as text because JSON has no
// UUID type.
Json draftJSON(const ImportDraft& d) {
  return {{"id", d.id.upper()},
          {"document", d.document},
          {"needsCertificate", d.needsCertificate},
          {"needsDialAddress", d.needsDialAddress},
          {"defaultDNS", d.defaultDNS},
          {"defaultDialAddress", d.defaultDialAddress},
          {"embeddedCertificate", d.embeddedCertificate}};
}

// The draft as beginImport gave it.
ImportDraft draftOf(const Json& arguments) {
  // All seven members are required, and one that is missing or of another type throws, so a draft
  // cut short by the caller never reaches save.
  const Json& j = argument(arguments, "draft", Json::value_t::object);
  ImportDraft d;
  auto id = UUID::parse(text(j, "id"));
  if (!id) throw ArgumentError("Аргумент draft.id не является UUID.");
  d.id = *id;
  d.document = text(j, "document");
  d.needsCertificate = flag(j, "needsCertificate");
  d.needsDialAddress = flag(j, "needsDialAddress");
  d.defaultDNS = text(j, "defaultDNS");
  d.defaultDialAddress = text(j, "defaultDialAddress");
  d.embeddedCertificate = flag(j, "embeddedCertificate");
  return d;
}

// Output for display; unlike a draft, nothing here reads it back.
Json profileJSON(const SavedProfile& p) {
  return {{"origin", p.origin()},         {"dialAddress", p.dialAddress()}, {"transport", p.transport()},
          {"requireECH", p.requireECH()}, {"dnsServers", p.dnsServers()},   {"addresses", p.addresses()},
          {"mtu", p.mtu()}};
}

// {"path": the profile file} → the draft for save.
tasks::Async<Json> beginImport(std::shared_ptr<VPNController> c, Json arguments) {
  // The file is read before the controller is involved, so a bad path is reported as an argument
  // error and no import begins.
  Bytes data = fileBytes(text(arguments, "path"));
  co_return draftJSON(c->beginImport(data));
}

// {"draft": what beginImport gave, "dns": text, "dialAddress": text, "pem": path of the PEM
//  file, left out or null for none}
tasks::Async<Json> save(std::shared_ptr<VPNController> c, Json arguments) {
  ImportDraft draft = draftOf(arguments);
  std::string dns = text(arguments, "dns");
  std::string dialAddress = text(arguments, "dialAddress");
  std::optional<Bytes> pem;
  // A missing key and null both leave pem unset, while any other non-text value falls through to
  // text() and throws. A picked but empty file is different from none: pem is then set and holds
  // zero bytes.
  if (auto p = arguments.find("pem"); p != arguments.end() && !p->is_null()) pem = fileBytes(text(arguments, "pem"));
  co_await c->save(std::move(draft), std::move(dns), std::move(pem), std::move(dialAddress));
  co_return nullptr;
}

tasks::Async<Json> remove(std::shared_ptr<VPNController> c, Json) {
  co_await c->remove();
  co_return nullptr;
}

// The profile the enrollment service issues to this device, from the application's endpoint
// file; it is shown, not stored.
tasks::Async<Json> enroll(std::shared_ptr<VPNController> c, Json) {
  // Throws the configuration issue when the endpoint file is missing or invalid, before an
  // identity is looked up or a request made.
  EnrollmentEndpoint from = EnrollmentEndpoint::bundled();
  // This has to come before the request, which is given from by move; the URL must not be read
  // from it afterwards.
  std::string identity = c->store->enrollmentIdentity(std::string(from.url.buffer()));
  SavedProfile issued = co_await EnrollmentClient::request(std::move(from), std::move(identity));
  co_return profileJSON(issued);
}

// A new command needs its run function above and a row here. The names are what callers send, so
// renaming one breaks them even though the code still compiles.
constexpr Command kCommands[] = {
    {"state", state},
    {"disconnect", disconnect},
    {"cancelExtensionApproval", cancelExtensionApproval},
    {"reopenExtensionSettings", reopenExtensionSettings},
    {"payment", payment},
    {"signOut", signOut},
    {"refreshBalance", refreshBalance},
    {"requestCode", requestCode},
    {"signIn", signIn},
    {"refresh", refresh},
    {"setSceneActive", setSceneActive},
    {"acknowledgeCatalogWarning", acknowledgeCatalogWarning},
    {"selectAutomatic", selectAutomatic},
    {"selectServer", selectServer},
    {"selectManual", selectManual},
    {"beginManualSelection", beginManualSelection},
    {"refreshSelectedProfile", refreshSelectedProfile},
    {"connect", connect},
    {"cancelConnection", cancelConnection},
    {"beginImport", beginImport},
    {"save", save},
    {"remove", remove},
    {"enroll", enroll},
};

// ---- Case names ---------------------------------------------------------------------------

const char* caseName(AccountIssue::Case c) {
  using C = AccountIssue::Case;
  // These strings go out in the "case" field of describe(), so they are part of the output format.
  // With no default branch, a compiler can warn when a new case has no name.
  switch (c) {
    case C::http: return "http";
    case C::network: return "network";
    case C::noAutomaticServer: return "noAutomaticServer";
    case C::automaticProfile: return "automaticProfile";
    case C::subscriptionUnavailable: return "subscriptionUnavailable";
    case C::catalogNotFound: return "catalogNotFound";
    case C::subscriptionLinkMissing: return "subscriptionLinkMissing";
    case C::configuration: return "configuration";
    case C::invalidResponse: return "invalidResponse";
    case C::signIn: return "signIn";
    case C::balance: return "balance";
    case C::server: return "server";
    case C::identity: return "identity";
    case C::amount: return "amount";
    case C::code: return "code";
  }
  return "";
}

const char* caseName(ProfileIssue::Case c) {
  using C = ProfileIssue::Case;
  switch (c) {
    case C::unreadable: return "unreadable";
    case C::invalid: return "invalid";
    case C::certificate: return "certificate";
    case C::endpoint: return "endpoint";
    case C::dns: return "dns";
    case C::storage: return "storage";
    case C::missing: return "missing";
    case C::busy: return "busy";
    case C::systemVPN: return "systemVPN";
    case C::accountRequired: return "accountRequired";
  }
  return "";
}

const char* caseName(ActivationIssue::Case c) {
  using C = ActivationIssue::Case;
  switch (c) {
    case C::failed: return "failed";
    case C::location: return "location";
    case C::restart: return "restart";
    case C::denied: return "denied";
    case C::newerInstalled: return "newerInstalled";
  }
  return "";
}

const char* caseName(EnrollmentIssue::Case c) {
  using C = EnrollmentIssue::Case;
  // Some names also occur in the other enums: "certificate" and "storage" are ProfileIssue cases
  // too, and "denied" is also an ActivationIssue case. A reader has to look at "type" together
  // with "case".
  switch (c) {
    case C::limited: return "limited";
    case C::configuration: return "configuration";
    case C::certificate: return "certificate";
    case C::connection: return "connection";
    case C::unavailable: return "unavailable";
    case C::denied: return "denied";
    case C::invalidProfile: return "invalidProfile";
    case C::storage: return "storage";
  }
  return "";
}

}  // namespace

// The span points at the static table, so it stays valid for the life of the process.
std::span<const Command> commands() { return kCommands; }

// Rethrows the stored exception so that the catch clauses can sort it by type. The pointer must
// not be null, which std::rethrow_exception does not allow. The clauses are tried in order, so a
// type derived from std::exception, as EnrollmentIssue is, needs its clause ahead of the general
// one or its case and extra fields would be lost.
Json describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const AccountIssue& e) {
    Json j{{"type", "AccountIssue"}, {"case", caseName(e.kind())}, {"message", e.errorDescription()}};
    // Present only for http, so readers must not expect "status" in other account issues.
    if (e.kind() == AccountIssue::Case::http) j["status"] = e.status();
    return j;
  } catch (const ProfileIssue& e) {
    return {{"type", "ProfileIssue"}, {"case", caseName(e.kind())}, {"message", e.errorDescription()}};
  } catch (const ActivationIssue& e) {
    Json j{{"type", "ActivationIssue"}, {"case", caseName(e.kind())}, {"message", e.what()}};
    // Likewise "code" accompanies only the failed case.
    if (e.kind() == ActivationIssue::Case::failed) j["code"] = e.code();
    return j;
  } catch (const EnrollmentIssue& e) {
    Json j{{"type", "EnrollmentIssue"}, {"case", caseName(e.kind())}, {"message", e.message()}};
    // limited(60) gives "case": "limited" and "seconds": 60; for the other cases the key is left
    // out, not sent as 0.
    if (e.kind() == EnrollmentIssue::Case::limited) j["seconds"] = e.seconds();
    return j;
  } catch (const ArgumentError& e) {
    // The type sent is "CommandError", not the name of the C++ class, so a search for the class
    // name in the output finds nothing.
    return {{"type", "CommandError"}, {"case", "arguments"}, {"message", e.what()}};
  } catch (const DecodeError& e) {
    // From here on there is no "case" key; only "type" and "message" are present in every result.
    return {{"type", "DecodeError"}, {"message", e.what()}};
  } catch (const std::exception& e) {
    return {{"type", "Error"}, {"message", e.what()}};
  } catch (...) {
    // Something that is not a std::exception carries no text that can be read here, so the message
    // is fixed.
    return {{"type", "Error"}, {"message", "unknown error"}};
  }
}

}  // namespace nv::app::headless
