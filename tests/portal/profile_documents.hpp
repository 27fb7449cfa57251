// Profile documents that the fake subscription server hands out, made at test start for a test
// exit server: its origin, its dial address and the PEM of the CA that signed its certificate.
#pragma once

#include <string>

namespace nv::testing {

struct ExitEndpoint {
  std::string origin;     // "https://exit.test:<port>"
  std::string dial;       // "127.0.0.1:<port>"
  std::string caPEM;
  std::string transport;  // "h2", "h3", "h3-h2"; empty: the profile names none
  std::string token;      // empty: profileToken(0)
};

enum class ProfileForm {
  bundle,            // the distribution wrapper with the trust PEM; the dial address inside
  bare,              // the client profile alone, naming a trust file: the PEM must still be given
  bundleWithoutPEM,  // the wrapper with an empty trust PEM
  bundleWithoutDial, // the wrapper with the PEM, but no dial address and a host name origin
};

std::string profileDocument(const ExitEndpoint& exit, ProfileForm form = ProfileForm::bundle);
// Distinct bearer tokens of the exit servers' form: each gives a profile its own key fingerprint.
std::string profileToken(int n);

}  // namespace nv::testing
