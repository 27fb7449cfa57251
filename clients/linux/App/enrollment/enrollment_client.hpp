// Fetches the profile the enrollment service issues to this device and returns it validated.
// The HTTPS exchange is the engine's; it blocks, so it runs on the engine pool while the caller's
// task waits on the loop. The client keeps no state between calls.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "clients/linux/App/enrollment/enrollment_endpoint.hpp"
#include "clients/linux/App/enrollment/enrollment_issue.hpp"
#include "clients/linux/App/tasks/tasks.hpp"
#include "clients/linux/Shared/profiles/saved_profile.hpp"

namespace nv::app {

// The engine's enrollment calls, with the C interface's shapes. Each may be called from any
// thread; end may run while fetch blocks on the same request and makes it return -5.
struct EnrollmentEngine {
  std::function<uint64_t()> begin;
  std::function<int32_t(uint64_t request, const char* url, const char* pem, const char* token, int64_t* retryAfter,
                        char** body)>
      fetch;
  std::function<void(uint64_t request)> end;
  std::function<void(char* text)> free;

  // NVBeginEnrollment, NVFetchEnrollment, NVEndEnrollment and NVFree.
  static EnrollmentEngine live();
};

class EnrollmentClient {
 public:
  EnrollmentClient() = delete;

  // identity: the device token, the unpadded base64url text of 32 bytes that
  // ProfileStore::enrollmentIdentity gives for the endpoint's URL. Throws EnrollmentIssue (never
  // storage) or, when the calling task is cancelled, Cancelled; a cancel ends the engine request
  // at once. Journals "ui_enrollment" once for every fetch that ended with an HTTP status.
  static tasks::Async<SavedProfile> request(EnrollmentEndpoint from, std::string identity);
  static tasks::Async<SavedProfile> request(EnrollmentEndpoint from, std::string identity, EnrollmentEngine engine);
};

}  // namespace nv::app
