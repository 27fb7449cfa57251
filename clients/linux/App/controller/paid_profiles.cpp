// Paid profiles: the one way a server's profile is obtained (a download shared by every caller in
// the same generations), and the warm-ups that fetch a catalogue's profiles ahead of a connect,
// three at a time for the automatic race and one at a time for the rest.
#include "clients/linux/App/account/account_tasks.hpp"
#include "clients/linux/App/controller/issues.hpp"
#include "clients/linux/App/controller/vpn_controller.hpp"

namespace nv::app {

namespace {

using Resource = AccountReplies::Resource;
using Ticket = AccountReplies::Ticket;

constexpr size_t kAutomaticDownloads = 3;
constexpr const char* kDash = " — ";

// The key the exit refused for this server, if the session keeps one.
const std::vector<uint8_t>* rejectedKey(const AccountSession& s, const UUID& server) {
  if (!s.rejectedKeys) return nullptr;
  auto it = s.rejectedKeys->find(server);
  return it == s.rejectedKeys->end() ? nullptr : &it->second;
}

bool sameKey(const std::vector<uint8_t>* refused, const SavedProfile& p) {
  return refused && std::equal(refused->begin(), refused->end(), p.keyFingerprint().begin(), p.keyFingerprint().end());
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : "\n") + l;
  return out;
}

// The download's request; a subscription the server no longer grants is recorded as denied.
tasks::Async<std::string> fetch(VPNController& c, UUID server, UUID subscription, VPNController::DownloadID id,
                                std::shared_ptr<Ticket> ticket) {
  std::exception_ptr error;
  try {
    auto call = accountCall([api = c.api, subscription, server](ContextPtr ctx) {
      return api->profile(std::move(ctx), subscription, server);
    });
    std::string body = co_await call;
    co_return body;
  } catch (...) {
    error = std::current_exception();
  }
  if (issues::http(error, 404, "subscription_unavailable")) {
    tasks::checkCancellation();
    if (c.generation != id.accountGeneration || !c.session()) throw Cancelled();
    c.replies.apply(*ticket);
    c.denySubscription();
    auto balance = c.refreshBalance();
    co_await balance;
    throw AccountIssue::http(404, "subscription_unavailable", issues::account(error)->retryDate());
  }
  std::rethrow_exception(error);
}

// One server of the automatic warm-up: nothing when its profile is stored, else a failure line.
tasks::Async<std::optional<std::string>> warmOne(VPNController& c, PaidServer server, UUID subscription, UUID current) {
  auto guard = [&c, current] {
    if (tasks::isCancelled() || c.generation != current || !c.session()) throw Cancelled();
  };
  guard();
  c.ensureLocalAccess();
  // The catalogue record must still be this one, every field.
  if (std::find(c.servers().begin(), c.servers().end(), server) == c.servers().end()) throw Cancelled();
  std::exception_ptr error;
  try {
    auto acquiring = c.acquirePaid(server.id, subscription, false);
    co_await acquiring;
    co_return std::nullopt;
  } catch (...) {
    error = std::current_exception();
  }
  guard();
  c.ensureLocalAccess();
  co_return server.name + kDash + issues::message(error);
}

}  // namespace

tasks::Async<void> VPNController::acquirePaid(UUID server, UUID subscription, bool replacing) {
  auto self = shared_from_this();
  if (!session() || session()->subscriptionID != subscription) throw AccountIssue(AccountIssue::Case::server);
  const std::string scope = session()->scope(server, subscription);
  if (!replacing) {
    std::optional<SavedProfile> stored;
    try {
      stored = vault->paid(scope);
    } catch (const ProfileIssue& e) {
      // Stored bytes that no longer validate count as nothing stored.
      if (e.kind() != ProfileIssue::Case::invalid) throw;
    }
    if (stored && !sameKey(rejectedKey(*session(), server), *stored)) co_return;
  }
  DownloadID id{scope, generation, replies.generation};
  if (auto it = downloads.find(id); it != downloads.end()) {
    auto joined = it->second;
    auto outcome = joined.value();
    co_await outcome;
    tasks::checkCancellation();
    co_return;
  }
  // Lookup and insert with no suspension between them: one download per key.
  auto ticket = std::make_shared<Ticket>(replies.ticket(Resource::profile(server)));
  auto task = tasks::spawn(downloadPaid(server, subscription, id, ticket));
  downloads[id] = task;
  std::exception_ptr error;
  try {
    // Waiting does not cancel the download when this caller is cancelled.
    auto outcome = task.value();
    co_await outcome;
  } catch (...) {
    error = std::current_exception();
  }
  if (auto it = downloads.find(id); it != downloads.end() && it->second == task) downloads.erase(it);
  if (error) std::rethrow_exception(error);
  tasks::checkCancellation();
}

tasks::Async<void> VPNController::downloadPaid(UUID server, UUID subscription, DownloadID id,
                                               std::shared_ptr<AccountReplies::Ticket> ticket) {
  auto self = shared_from_this();
  auto current = [this, &id] {
    tasks::checkCancellation();
    if (id.accountGeneration != generation || !session()) throw Cancelled();
  };
  current();
  {
    auto it = replies.applied.find(ticket->resource);
    int64_t last = it == replies.applied.end() ? 0 : it->second;
    if (ticket->generation != replies.generation || ticket->number < last) throw Cancelled();
  }

  std::optional<std::string> data;
  std::exception_ptr error;
  try {
    auto first = fetch(*this, server, subscription, id, ticket);
    data = co_await first;
  } catch (...) {
    error = std::current_exception();
  }
  if (!data) {
    // Only a key the server revoked is renewed here.
    if (!issues::http(error, 410, "issuer_revoked")) std::rethrow_exception(error);
    current();
    replies.apply(*ticket);
    replies.startGeneration();
    vault->discardPaid(id.scope);
    if (targetScope() == id.scope) {
      profile = std::nullopt;
      selectedScope.reset();
    }
    auto balance = refreshBalance();
    co_await balance;
    if (!account() || account()->balance <= 0) throw AccountIssue(AccountIssue::Case::balance);
    auto subscriptionRefresh = refreshSubscription();
    UUID now = co_await subscriptionRefresh;
    if (now != subscription) throw AccountIssue(AccountIssue::Case::server);
    *ticket = replies.ticket(Resource::profile(server));
    auto second = fetch(*this, server, subscription, id, ticket);
    data = co_await second;
  }

  current();
  replies.apply(*ticket);
  ensureLocalAccess();
  if (session()->subscriptionID != subscription ||
      std::none_of(servers().begin(), servers().end(), [&](const PaidServer& s) { return s.id == server; }))
    throw AccountIssue(AccountIssue::Case::server);
  const auto* bytes = reinterpret_cast<const uint8_t*>(data->data());
  ImportDraft draft = ProfileStore::inspect(std::span<const uint8_t>(bytes, data->size()));
  // A paid profile arrives complete, with its trust certificate and dial address inside.
  if (!draft.embeddedCertificate || draft.needsDialAddress || draft.needsCertificate)
    throw ProfileIssue(ProfileIssue::Case::invalid);
  SavedProfile prepared = ProfileStore::prepare(draft, draft.defaultDNS, std::nullopt, "");
  if (sameKey(rejectedKey(*session(), server), prepared))
    throw AccountIssue::http(410, "issuer_revoked", std::nullopt);
  vault->savePaid(prepared, id.scope);
  profileRevision = int64_t(uint64_t(profileRevision) + 1);
  if (preparationUpdates) preparationUpdates->yield();
  if (selection) selection->wake();
  // The new key is not the refused one: the server is usable again.
  if (session() && rejectedKey(*session(), server)) {
    AccountSession changed = *session();
    changed.rejectedKeys->erase(server);
    vault->store(changed);
    session = changed;
  }
}

tasks::Async<void> VPNController::warmProfiles(std::vector<PaidServer> list, UUID subscription, UUID current,
                                               int64_t ticket) {
  auto self = shared_from_this();
  std::vector<PaidServer> candidates, walk;
  for (const auto& s : list) (automatic() && s.eligible() ? candidates : walk).push_back(s);
  if (!candidates.empty()) {
    auto automaticPart = warmAutomaticProfiles(candidates, subscription, current);
    co_await automaticPart;
  }
  // Bound to one catalogue: a newer one ends the walk.
  auto guard = [this, current, ticket] {
    if (catalogTicket != ticket || tasks::isCancelled() || generation != current || !session()) throw Cancelled();
  };
  std::vector<std::string> failures;
  for (const auto& server : walk) {
    guard();
    std::exception_ptr error;
    try {
      auto acquiring = acquirePaid(server.id, subscription, false);
      co_await acquiring;
      guard();
      const auto& s = *session();
      if (!s.manual && s.serverID == server.id && s.subscriptionID == subscription) loadSelectedProfile();
    } catch (...) {
      error = std::current_exception();
    }
    if (!error) continue;
    guard();
    if (!account() || account()->balance <= 0) throw AccountIssue(AccountIssue::Case::balance);
    if (session()->subscriptionDenied.value_or(false)) std::rethrow_exception(error);
    failures.push_back(server.name + kDash + issues::message(error));
  }
  if (!failures.empty()) accountMessage = joined(failures);
}

tasks::Async<void> VPNController::warmAutomaticProfiles(std::vector<PaidServer> list, UUID subscription,
                                                        UUID current) {
  auto self = shared_from_this();
  auto guard = [this, current] {
    if (tasks::isCancelled() || generation != current || !session()) throw Cancelled();
  };
  // In the order the downloads finished.
  std::vector<std::string> failures;
  using Line = std::optional<std::string>;
  auto collect = [&failures](const std::optional<Line>& r) {
    if (r && *r) failures.push_back(**r);
  };
  auto run = tasks::withTaskGroup<Line>(kAutomaticDownloads, [&](tasks::TaskGroup<Line>& group) -> tasks::Async<void> {
    for (size_t i = 0; i < list.size(); ++i) {
      guard();
      if (i >= kAutomaticDownloads) {
        auto finished = group.next();
        auto r = co_await finished;
        collect(r);
      }
      auto adding = group.add(warmOne(*this, list[i], subscription, current));
      co_await adding;
    }
    for (;;) {
      auto finished = group.next();
      auto r = co_await finished;
      if (!r) break;
      collect(r);
    }
  });
  co_await run;
  guard();
  if (!failures.empty()) accountMessage = joined(failures);
}

}  // namespace nv::app
