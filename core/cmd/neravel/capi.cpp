// The exported C interface: handle registries, text ownership and the engine functions.
// No exception crosses this boundary; every failure becomes the function's failure value.
#include "core/cmd/neravel/neravel.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/base/context.hpp"
#include "core/cmd/neravel/engine.hpp"
#include "core/internal/autoselect/eligibility.hpp"
#include "core/internal/autoselect/race.hpp"
#include "core/internal/enrollment/fetch.hpp"
#include "core/internal/mobileprofile/launch.hpp"
#include "core/internal/mobileprofile/prepare.hpp"
#include "core/net/crypto.hpp"

namespace {

using nv::host::Engine;

std::atomic<bool> ready{false};

__attribute__((constructor)) void initialise() {
  nv::net::initCrypto();
  ready.store(true);
  ready.notify_all();
}

// Calls made while the library is still loading wait for its initialisation.
void awaitReady() { ready.wait(false); }

std::atomic<uint64_t> nextHandle{0};
uint64_t newHandle() { return nextHandle.fetch_add(1) + 1; }

template <class T>
class Registry {
 public:
  void store(uint64_t h, std::shared_ptr<T> v) {
    std::lock_guard lk(mu_);
    map_.emplace(h, std::move(v));
  }
  std::shared_ptr<T> find(uint64_t h) {
    std::lock_guard lk(mu_);
    auto it = map_.find(h);
    return it == map_.end() ? nullptr : it->second;
  }
  // One atomic step: exactly one caller gets the record.
  std::shared_ptr<T> take(uint64_t h) {
    std::lock_guard lk(mu_);
    auto it = map_.find(h);
    if (it == map_.end()) return nullptr;
    auto v = std::move(it->second);
    map_.erase(it);
    if constexpr (requires { v->unregister(); }) v->unregister();
    return v;
  }

 private:
  std::mutex mu_;
  std::unordered_map<uint64_t, std::shared_ptr<T>> map_;
};

struct EnrollmentRequest {
  nv::ContextPtr ctx;
  nv::Canceler cancel;
};

// Leaked on purpose: engines may still be running when the process exits.
Registry<Engine>& handles() {
  static auto* r = new Registry<Engine>();
  return *r;
}
Registry<nv::autoselect::Selection>& selections() {
  static auto* r = new Registry<nv::autoselect::Selection>();
  return *r;
}
Registry<EnrollmentRequest>& enrollmentRequests() {
  static auto* r = new Registry<EnrollmentRequest>();
  return *r;
}

// The engine of the packet calls, remembered per thread: the host's pump threads call them for
// every packet, and a lookup in the shared registry would make each take the registry's lock
// and touch the engine's reference count, on a cache line all of them share. Handles are never
// reused, and an engine the registry let go of is never taken from here.
Engine* packetEngine(uint64_t h) {
  thread_local uint64_t handle = 0;
  thread_local std::shared_ptr<Engine> engine;
  if (handle != h || !engine || engine->unregistered()) {
    engine = handles().find(h);
    handle = engine ? h : 0;
  }
  return engine.get();
}

std::string_view text(const char* p) { return p ? std::string_view(p) : std::string_view(); }

// A text of at most limit + 1 bytes, so that an over-long argument is seen as such without
// reading all of it.
std::string_view boundedText(const char* p, size_t limit) {
  return p ? std::string_view(p, strnlen(p, limit + 1)) : std::string_view();
}

char* newText(std::string_view s) {
  auto* out = static_cast<char*>(std::malloc(s.size() + 1));
  if (!out) return nullptr;
  std::memcpy(out, s.data(), s.size());
  out[s.size()] = '\0';
  return out;
}

template <class R, class F>
R guarded(R failure, F&& f) noexcept {
  try {
    awaitReady();
    return f();
  } catch (...) {
    return failure;
  }
}

template <class F>
void guardedVoid(F&& f) noexcept {
  try {
    awaitReady();
    f();
  } catch (...) {
  }
}

uint64_t startEngine(const char* launch, uint32_t index, const char* stateDir,
                     std::optional<nv::host::AutomaticRoute> route) {
  auto e = Engine::start(boundedText(launch, nv::host::kMaxLaunchRequest), index,
                         std::string(text(stateDir)), std::move(route));
  if (!e) return 0;
  uint64_t h = newHandle();
  handles().store(h, e.value);
  return h;
}

}  // namespace

extern "C" {

int32_t NVAutoEligible(const char* id, const char* name) {
  return guarded<int32_t>(0, [&] { return nv::autoselect::Eligible(text(id), text(name)) ? 1 : 0; });
}

int32_t NVAutoAllowed(const char* id, const char* name, const char* launch) {
  return guarded<int32_t>(0, [&] {
    auto parsed = nv::mobileprofile::parseLaunch(text(launch), false, false);
    if (!parsed) return 0;
    return nv::autoselect::Allowed(text(id), text(name), parsed.value.launch.options) ? 1 : 0;
  });
}

uint64_t NVBeginSelection(uint32_t index, int32_t timeoutMs, const char* candidates) {
  namespace as = nv::autoselect;
  return guarded<uint64_t>(0, [&]() -> uint64_t {
    if (index == 0 || timeoutMs < 1 || timeoutMs > 1000) return 0;
    auto [ctx, cancel] = nv::Context::withTimeout(nullptr, std::chrono::milliseconds(timeoutMs));
    auto list = as::decodeCandidates(text(candidates));
    if (!list || list->empty() || ctx->err()) {
      cancel();
      return 0;
    }
    // Every probe socket is bound to the physical interface given here.
    as::CheckFunc check = [network = as::boundNetwork(index)](nv::ContextPtr c, nv::core::Options o) {
      return as::check(std::move(c), std::move(o), network);
    };
    uint64_t h = newHandle();
    selections().store(h, as::Selection::start(ctx, cancel, std::move(*list), std::move(check)));
    return h;
  });
}

char* NVNextSelection(uint64_t h) {
  return guarded<char*>(nullptr, [&]() -> char* {
    auto s = selections().find(h);
    if (!s) return nullptr;
    auto id = s->next();
    return id ? newText(*id) : nullptr;
  });
}

void NVEndSelection(uint64_t h) {
  guardedVoid([&] {
    if (auto s = selections().take(h)) s->end();
  });
}

char* NVPrepare(const char* document, const char* trustPEM, const char* dial, const char* dns) {
  namespace mp = nv::mobileprofile;
  // Never null: even a failure inside (memory) answers with the profile word.
  static const char* const refused = R"({"error":"profile"})";
  char* answer = guarded<char*>(nullptr, [&] {
    // Over-long texts are read one byte past their limit, which is enough to refuse them.
    auto r = mp::Prepare(boundedText(document, mp::kMaxDocument), boundedText(trustPEM, mp::kMaxTrustPEM),
                         boundedText(dial, mp::kMaxDialText), boundedText(dns, mp::kMaxDNSText));
    return newText(r ? mp::encodeLaunchRequest(r.value) : mp::encodePrepareError(r.err));
  });
  return answer ? answer : newText(refused);
}

char* NVUpgradeManaged(const char* launch) {
  namespace mp = nv::mobileprofile;
  return guarded<char*>(nullptr, [&]() -> char* {
    auto request = mp::decodeLaunchRequest(text(launch), false);
    if (!request || !request->UpgradeManaged()) return nullptr;
    return newText(mp::encodeLaunchRequest(*request));
  });
}

void NVFree(void* p) { std::free(p); }

uint64_t NVStart(const char* launch, uint32_t index, const char* stateDir) {
  return guarded<uint64_t>(0, [&] { return startEngine(launch, index, stateDir, std::nullopt); });
}

uint64_t NVStartAutomatic(const char* launch, uint32_t index, const char* stateDir, const char* id,
                          const char* name, int32_t windowMs) {
  return guarded<uint64_t>(0, [&]() -> uint64_t {
    if (index == 0 || windowMs < 1 || windowMs > 30000) return 0;
    nv::host::AutomaticRoute route{std::string(text(id)), std::string(text(name)),
                                   std::chrono::milliseconds(windowMs)};
    return startEngine(launch, index, stateDir, std::move(route));
  });
}

void NVPath(uint64_t h, uint32_t index) {
  guardedVoid([&] {
    if (auto e = handles().find(h)) e->path(index);
  });
}

void NVCheckPath(uint64_t h) {
  guardedVoid([&] {
    if (auto e = handles().find(h)) e->checkPath();
  });
}

int32_t NVInput(uint64_t h, const void* packet, int32_t length) {
  return guarded<int32_t>(-1, [&]() -> int32_t {
    auto* e = packetEngine(h);
    if (!e) return -1;
    if (!packet || length < 1) return 0;
    auto& flow = e->flow();
    if (length > flow.mtu()) return 0;
    if (flow.closed()) return -1;
    switch (flow.offer({static_cast<const uint8_t*>(packet), size_t(length)})) {
      case nv::host::PacketFlow::Offer::queued: return 1;
      case nv::host::PacketFlow::Offer::full: return 0;
      case nv::host::PacketFlow::Offer::stopped: return -1;
    }
    return -1;
  });
}

int32_t NVRead(uint64_t h, void* buffer, int32_t capacity) {
  return guarded<int32_t>(-1, [&]() -> int32_t {
    auto* e = packetEngine(h);
    if (!e || !buffer) return -1;
    auto& flow = e->flow();
    if (capacity < flow.mtu()) return -1;
    auto p = flow.take();
    if (!p) return -1;
    size_t n = std::min(p.value.size(), size_t(capacity));
    std::memcpy(buffer, p.value.data(), n);
    flow.giveBack(std::move(p.value));
    return int32_t(n);
  });
}

char* NVEvents(uint64_t h) {
  return guarded<char*>(nullptr, [&]() -> char* {
    auto e = handles().find(h);
    if (!e) return nullptr;
    return newText(e->events());
  });
}

void NVStop(uint64_t h) {
  guardedVoid([&] {
    if (auto e = handles().take(h)) e->close();
  });
}

char* NVFinish(uint64_t h) {
  return guarded<char*>(nullptr, [&]() -> char* {
    auto e = handles().take(h);
    if (!e) return nullptr;
    e->close();
    return newText(e->finish());
  });
}

uint64_t NVBeginEnrollment(void) {
  return guarded<uint64_t>(0, [] {
    auto r = std::make_shared<EnrollmentRequest>();
    std::tie(r->ctx, r->cancel) = nv::Context::withTimeout(nullptr, std::chrono::seconds(25));
    uint64_t h = newHandle();
    enrollmentRequests().store(h, std::move(r));
    return h;
  });
}

int32_t NVFetchEnrollment(uint64_t h, const char* url, const char* trustPEM, const char* token,
                          int64_t* retryAfter, char** body) {
  namespace en = nv::enrollment;
  return guarded<int32_t>(en::kTransportFailure, [&]() -> int32_t {
    if (!retryAfter || !body) return en::kBadInput;
    *body = nullptr;
    *retryAfter = 0;
    auto r = enrollmentRequests().find(h);
    if (!r) return en::kCanceled;
    // Runs on this thread; NVEndEnrollment from another thread cancels the context and ends it.
    auto result = en::FetchBlocking(r->ctx, std::string(text(url)), std::string(text(trustPEM)),
                                    std::string(text(token)));
    *retryAfter = result.retryAfter;
    if (result.code == 200) {
      *body = newText(result.body);
      if (!*body) return en::kTransportFailure;
    }
    return result.code;
  });
}

void NVEndEnrollment(uint64_t h) {
  guardedVoid([&] {
    if (auto r = enrollmentRequests().take(h)) r->cancel();
  });
}

}  // extern "C"
