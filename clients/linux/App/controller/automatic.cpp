// Automatic preparation: a catalogue, at least one stored paid profile of a server that may race,
// and the race's winner, whose stored profile becomes the one to start.
#include "clients/linux/App/controller/issues.hpp"
#include "clients/linux/App/controller/vpn_controller.hpp"

namespace nv::app {

namespace {

constexpr const char* kGettingSettings = "Получаем настройки VPN…";
constexpr const char* kChoosing = "Выбираем сервер…";

// A refusal belongs to a key, not to the server: a new profile with another fingerprint is
// accepted again. Fingerprints of different lengths count as different.
bool refused(const AccountSession& s, const UUID& server, const SavedProfile& p) {
  if (!s.rejectedKeys) return false;
  auto it = s.rejectedKeys->find(server);
  return it != s.rejectedKeys->end() &&
         std::equal(it->second.begin(), it->second.end(), p.keyFingerprint().begin(), p.keyFingerprint().end());
}

std::string milliseconds(tasks::Clock::Duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Downloads the missing profiles while the preparation waits; it clears automaticWarmup only
// while the run that started it still owns the field.
tasks::Async<void> warmForRace(std::shared_ptr<VPNController> c, std::vector<PaidServer> missing, UUID subscription,
                               UUID current, UUID owner) {
  // A failed download is not reported from here. The preparation finds no candidate and no warmup
  // left, and raises the error itself.
  try {
    auto warming = c->warmAutomaticProfiles(missing, subscription, current);
    co_await warming;
  } catch (...) {
  }
  if (c->resolvingID == owner) c->automaticWarmup = tasks::Task<void>();
}

}  // namespace

// On success resolve() has set the profile to start; on failure the automatic state is reset and
// the error rethrown. The controller can change at every co_await, so session, generation and
// access are checked again after the waits.
tasks::Async<void> VPNController::prepareAutomatic() {
  // Keeps the controller alive while the coroutine is suspended, as guard holds only a bare this.
  auto self = shared_from_this();
  resetAutomatic();
  const UUID G = generation;
  const Instant T0 = clocks.continuous->now();
  selectionProgress = std::string(kGettingSettings);
  tasks::EventStream stream;
  preparationUpdates = stream;
  auto guard = [this, G] {
    tasks::checkCancellation();
    if (generation != G || !session()) throw Cancelled();
  };
  // An event, or the cancellation error once the stream has ended.
  auto wait = [stream]() -> tasks::Async<void> {
    // The coroutine reads stream from the closure, not from its own frame, so wait must outlive
    // each call it makes.
    auto next = stream.next();
    bool got = co_await next;
    if (!got) throw Cancelled();
  };

  std::exception_ptr error;
  try {
    if (!catalogTicket) {
      // A refresh already running is waited for, not doubled. Only if it ends without a catalogue
      // is one requested below.
      while (refreshTask() && !catalogTicket) {
        guard();
        auto event = wait();
        co_await event;
      }
      guard();
      ensureLocalAccess();
      if (!catalogTicket) {
        auto balance = refreshBalance();
        co_await balance;
        ensureLocalAccess();
        auto catalogue = refreshCatalogue(std::nullopt, false, false);
        co_await catalogue;
      }
    }
    if (!session() || !session()->subscriptionID || !automatic()) throw AccountIssue(AccountIssue::Case::server);
    // A copy, so every candidate list of this run uses the same scopes and refused keys, while
    // session() is still checked for changes.
    const AccountSession signedIn = *session();
    const UUID S = *signedIn.subscriptionID;

    // Entries that share an id are all left out; eligibility is asked of every server.
    auto eligible = raceable(servers());
    if (eligible.empty()) throw AccountIssue(AccountIssue::Case::noAutomaticServer);

    auto list = candidates(eligible, signedIn, S);
    // One stored profile is enough to start the race; downloads are awaited only when there is
    // none.
    if (list.empty()) {
      std::vector<PaidServer> missing;
      auto needs = needsProfile(signedIn, S);
      for (const auto& s : eligible)
        if (needs(s)) missing.push_back(s);
      if (missing.empty()) throw AccountIssue(AccountIssue::Case::noAutomaticServer);
      if (!profileWarmup()) {
        auto balance = refreshBalance();
        co_await balance;
        ensureLocalAccess();
        auto subscriptionRefresh = refreshSubscription();
        UUID now = co_await subscriptionRefresh;
        // The missing list and the scopes were built for S, so another subscription makes them
        // useless.
        if (now != S) throw AccountIssue(AccountIssue::Case::server);
      }
      guard();
      ensureLocalAccess();
      // Downloads need a known positive balance.
      if (!account() || account()->balance < 1) throw AccountIssue(AccountIssue::Case::balance);
      if (!profileWarmup()) {
        UUID W = UUID::random();
        resolvingID = W;
        automaticWarmup = tasks::spawn(warmForRace(self, missing, S, G, W));
      }
      // Meant to differ from any real revision, so the first pass reads the vault before it waits.
      // Later passes read it only when profileRevision has moved.
      int64_t waitCounter = -1;
      for (;;) {
        guard();
        ensureLocalAccess();
        if (!session() || session()->subscriptionID != S ||
            session()->selectionMode() != AccountSession::SelectionMode::automatic)
          throw Cancelled();
        if (profileRevision != waitCounter) {
          waitCounter = profileRevision;
          list = candidates(eligible, signedIn, S);
          if (!list.empty()) break;
        }
        // Tested after the list, so a profile saved by the last download still wins over this
        // error.
        if (!automaticWarmup() && !profileWarmup()) throw AccountIssue(AccountIssue::Case::automaticProfile);
        auto event = wait();
        co_await event;
      }
    }
    guard();
    ensureLocalAccess();
    // From here the race is woken through the selection.
    if (preparationUpdates == stream) preparationUpdates.reset();

    const UUID R = replies.generation;
    auto race = makeSelection();
    selection = race;
    selectionProgress = std::string(kChoosing);
    const Instant T1 = clocks.continuous->now();
    // No co_await lies between building list and reading profileRevision, so the revision matches
    // the list given to the race. Keep it that way.
    auto more = moreProfiles(std::make_shared<int64_t>(profileRevision), eligible, signedIn, S, race);
    auto racing = race->winner(list, more);
    AutomaticCandidate winner = co_await racing;
    // The winner is dropped if anything it was chosen under has changed, including the race object
    // itself, which a later run may have replaced.
    if (tasks::isCancelled() || generation != G || !session() || selection != race || replies.generation != R ||
        !automatic() || session()->subscriptionID != S)
      throw Cancelled();
    resolve(winner);
    const Instant resolved = clocks.continuous->now();
    // With the start at 0, the race at 1200 ms and the winner resolved at 1550 ms, wait_ms is 1200
    // and ms is 350.
    record("ui_command", {{"kind", "connect"},
                          {"phase", "selected"},
                          {"ms", milliseconds(resolved - T1)},
                          {"wait_ms", milliseconds(T1 - T0)},
                          {"candidates", std::to_string(race->attempted().size())}});
  } catch (...) {
    // Held back so that the cleanup below runs for success and failure alike.
    error = std::current_exception();
  }
  stream.finish();
  if (preparationUpdates == stream) preparationUpdates.reset();
  selectionProgress = std::nullopt;
  if (error) {
    resetAutomatic();
    std::rethrow_exception(error);
  }
}

std::vector<AutomaticCandidate> VPNController::candidates(const std::vector<PaidServer>& list,
                                                          const AccountSession& signedIn, UUID subscription) {
  std::vector<AutomaticCandidate> out;
  for (const auto& server : list) {
    std::optional<SavedProfile> stored;
    try {
      stored = vault->paid(signedIn.scope(server.id, subscription));
    } catch (const ProfileIssue& e) {
      // Only invalid stored bytes are skipped; another vault failure ends the call instead of
      // passing for a missing profile.
      if (e.kind() != ProfileIssue::Case::invalid) throw;
      continue;
    }
    if (!stored || refused(signedIn, server.id, *stored)) continue;
    if (server.allows(*stored)) out.emplace_back(server, *stored);
  }
  return out;
}

// Every check comes before the three assignments, so a refusal leaves the previous target
// untouched.
void VPNController::resolve(const AutomaticCandidate& c) {
  ensureLocalAccess();
  const auto& list = servers();
  bool listed = std::find(list.begin(), list.end(), c.node) != list.end();
  if (!automatic() || !listed || !c.node.allows(c.profile) || !session() || !session()->subscriptionID ||
      refused(*session(), c.node.id, c.profile))
    throw AccountIssue(AccountIssue::Case::noAutomaticServer);
  std::string scope = session()->scope(c.node.id, *session()->subscriptionID);
  auto stored = vault->paid(scope);
  // The stored profile may have been replaced or removed during the race; only the very envelope
  // that raced is adopted.
  if (!stored || stored->envelope() != c.profile.envelope()) throw AccountIssue(AccountIssue::Case::noAutomaticServer);
  resolvedServerID = c.node.id;
  selectedScope = scope;
  profile = c.profile;
}

}  // namespace nv::app
