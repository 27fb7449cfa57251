#include "clients/linux/App/enrollment/enrollment_client.hpp"

#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "clients/linux/Shared/common/cancelled.hpp"
#include "clients/linux/Shared/journal/diagnostic_journal.hpp"
#include "clients/linux/Shared/profiles/profile_store.hpp"
#include "core/cmd/neravel/neravel.h"

namespace nv::app {
namespace {

using C = EnrollmentIssue::Case;

// The engine's codes besides the HTTP statuses.
constexpr int32_t kTransportFailure = -1;
constexpr int32_t kUntrusted = -2;
constexpr int32_t kBadInput = -3;
constexpr int32_t kBadBody = -4;
constexpr int32_t kEnded = -5;

// Ends the request however the wait for the fetch ended; the engine ignores an end it has seen.
struct FinalEnd {
  const std::function<void(uint64_t)>& end;
  uint64_t handle;
  ~FinalEnd() { end(handle); }
};

// One blocking fetch and what it means; runs on the pool.
SavedProfile fetchOnce(const EnrollmentEngine& engine, uint64_t handle, const std::string& url, const std::string& pem,
                       const std::string& identity) {
  int64_t retryAfter = 0;
  char* text = nullptr;
  int32_t result = engine.fetch(handle, url.c_str(), pem.c_str(), identity.c_str(), &retryAfter, &text);
  // Released on every path below, before the profile or the error leaves.
  std::unique_ptr<char, const std::function<void(char*)>&> body(text, engine.free);

  if (result >= 100 && result <= 599) {
    journal::DiagnosticJournal::record("ui_enrollment",
                                       {{"phase", "received"}, {"http_status", std::to_string(result)}});
  }

  switch (result) {
    case 200: {
      if (!body) throw EnrollmentIssue(C::invalidProfile);
      std::string_view issued(body.get());
      try {
        return ProfileStore::prepareIssued(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(issued.data()), issued.size()));
      } catch (...) {
        // Whatever the preparation refused, the user learns only that the profile was refused.
        throw EnrollmentIssue(C::invalidProfile);
      }
    }
    case 403:
    case 410:
      throw EnrollmentIssue(C::denied);
    case 429:
      throw EnrollmentIssue::limited(retryAfter);
    case kTransportFailure:
      throw EnrollmentIssue(C::connection);
    case kUntrusted:
      throw EnrollmentIssue(C::certificate);
    case kBadInput:
      throw EnrollmentIssue(C::configuration);
    case kBadBody:
      throw EnrollmentIssue(C::invalidProfile);
    case kEnded:
      throw Cancelled();
    default:
      throw EnrollmentIssue(C::unavailable);
  }
}

}  // namespace

EnrollmentEngine EnrollmentEngine::live() {
  return EnrollmentEngine{
      .begin = [] { return NVBeginEnrollment(); },
      .fetch = [](uint64_t h, const char* url, const char* pem, const char* token, int64_t* retryAfter,
                  char** body) { return NVFetchEnrollment(h, url, pem, token, retryAfter, body); },
      .end = [](uint64_t h) { NVEndEnrollment(h); },
      .free = [](char* text) { NVFree(text); },
  };
}

tasks::Async<SavedProfile> EnrollmentClient::request(EnrollmentEndpoint from, std::string identity) {
  return request(std::move(from), std::move(identity), EnrollmentEngine::live());
}

tasks::Async<SavedProfile> EnrollmentClient::request(EnrollmentEndpoint from, std::string identity,
                                                     EnrollmentEngine engine) {
  // The engine's time for this request starts here: 25 s to the end.
  const uint64_t handle = engine.begin();
  FinalEnd finalEnd{engine.end, handle};
  // A cancel ends the request at once, so that a fetch in progress returns -5 promptly; the
  // fetch itself is not interrupted and is still waited for.
  auto registration = tasks::onCancel([end = engine.end, handle] { end(handle); });
  tasks::checkCancellation();

  auto fetch = tasks::offThread([engine, handle, url = std::string(from.url.buffer()),
                                 pem = std::move(from.pinnedPEM), identity = std::move(identity)] {
    return fetchOnce(engine, handle, url, pem, identity);
  });
  SavedProfile profile = co_await fetch;
  co_return profile;
}

}  // namespace nv::app
