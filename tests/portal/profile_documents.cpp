/*
 * Builds the JSON text of a client profile for a test exit, either bare or wrapped in a bundle
 * with the trust PEM, keeping keys in insertion order.
 */
#include "tests/portal/profile_documents.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

namespace nv::testing {

std::string profileToken(int n) {
  char tail[13];
  // Twelve hex digits and the terminator fill the buffer: 26 gives 00000000001a. A negative n
  // wraps to unsigned, so -1 gives 0000ffffffff and stays distinct.
  std::snprintf(tail, sizeof tail, "%012x", unsigned(n));
  return std::string("3f2b8c1e-4d5a-4b6c-8d7e-") + tail;
}

std::string profileDocument(const ExitEndpoint& exit, ProfileForm form) {
  nlohmann::ordered_json client = {{"interface", "nv0"}, {"mtu", 1280}, {"origin", exit.origin},
                                   {"token", exit.token.empty() ? profileToken(0) : exit.token}};
  if (!exit.transport.empty()) client["transport"] = exit.transport;
  // The engine takes a bundle's PEM only for a profile that names a trust file.
  if (form != ProfileForm::bundleWithoutPEM) client["trust_file"] = "ca.pem";
  if (form != ProfileForm::bundleWithoutDial) client["dial_address"] = exit.dial;
  client["addresses"] = {"10.8.0.2"};
  if (form == ProfileForm::bare) return client.dump();
  nlohmann::ordered_json bundle = {{"format", "neravel-client-v1"},
                                   {"profile", client},
                                   {"trust_pem", form == ProfileForm::bundleWithoutPEM ? "" : exit.caPEM}};
  return bundle.dump();
}

}  // namespace nv::testing
