// Where the enrollment service is and the only certificates trusted for it. The application
// carries them in its data file "bootstrap.json", whose path is the setting
// "NeravelEnrollmentBootstrap".
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include <boost/url/url.hpp>

namespace nv::app {

struct EnrollmentEndpoint {
  boost::urls::url url;   // https, with a host and a path; no user, password, query or fragment
  std::string pinnedPEM;  // not empty, no NUL

  static constexpr const char* kSetting = "NeravelEnrollmentBootstrap";

  // A JSON object with the texts "url" and "trust_pem"; other keys are ignored. Throws
  // EnrollmentIssue::configuration on every failure.
  explicit EnrollmentEndpoint(std::span<const uint8_t> document);
  // The application's own endpoint file; configuration when it is missing or unreadable.
  static EnrollmentEndpoint bundled();
};

}  // namespace nv::app
