#include "clients/linux/App/headless/command_table.hpp"

namespace nv::app::headless {

namespace {

// ---- Run functions, one per command -------------------------------------------------------

// Every published value at once: the driver's own command, for a start without a window.
tasks::Async<Json> state(std::shared_ptr<VPNController> c, Json) {
  Json all = Json::object();
  for (const auto& p : VPNController::publishedProperties()) all[p.name] = p.value(*c);
  co_return all;
}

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

constexpr Command kCommands[] = {
    {"state", state},
    {"disconnect", disconnect},
    {"cancelExtensionApproval", cancelExtensionApproval},
    {"reopenExtensionSettings", reopenExtensionSettings},
};

// ---- Case names ---------------------------------------------------------------------------

const char* caseName(AccountIssue::Case c) {
  using C = AccountIssue::Case;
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

}  // namespace

std::span<const Command> commands() { return kCommands; }

Json describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const AccountIssue& e) {
    Json j{{"type", "AccountIssue"}, {"case", caseName(e.kind())}, {"message", e.errorDescription()}};
    if (e.kind() == AccountIssue::Case::http) j["status"] = e.status();
    return j;
  } catch (const ProfileIssue& e) {
    return {{"type", "ProfileIssue"}, {"case", caseName(e.kind())}, {"message", e.errorDescription()}};
  } catch (const ActivationIssue& e) {
    Json j{{"type", "ActivationIssue"}, {"case", caseName(e.kind())}, {"message", e.what()}};
    if (e.kind() == ActivationIssue::Case::failed) j["code"] = e.code();
    return j;
  } catch (const ArgumentError& e) {
    return {{"type", "CommandError"}, {"case", "arguments"}, {"message", e.what()}};
  } catch (const DecodeError& e) {
    return {{"type", "DecodeError"}, {"message", e.what()}};
  } catch (const std::exception& e) {
    return {{"type", "Error"}, {"message", e.what()}};
  } catch (...) {
    return {{"type", "Error"}, {"message", "unknown error"}};
  }
}

}  // namespace nv::app::headless
