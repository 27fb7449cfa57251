/*
 * Keeps profiles, the account session and device secrets as records addressed by access group,
 * service and account. Calls go through read, put and erase, or straight to the store's add where
 * the first writer must win, and query builds the address for all of them. A record that is not
 * found is an ordinary outcome for reading and removal, while other store failures become the
 * storage issue. Stored profiles pass through the SavedProfile constructor again whenever they are
 * read.
 */
#include "clients/linux/Shared/profiles/profile_store.hpp"

#include "clients/linux/Platform/settings/settings.hpp"
#include "core/base/base64.hpp"
#include "core/net/crypto.hpp"

namespace nv::app {
namespace {

using C = ProfileIssue::Case;
using platform::SecretStatus;

constexpr size_t kSecretSize = 32;

[[noreturn]] void storage() { throw ProfileIssue(C::storage); }

}  // namespace

// A missing setting becomes an empty group, so construction succeeds and the first operation
// raises storage.
ProfileStore::ProfileStore()
    : ProfileStore(std::make_shared<platform::FileSecretStore>(), settings::get("NeravelKeychainGroup").value_or("")) {}

ProfileStore::ProfileStore(std::shared_ptr<platform::SecretStore> store, std::string group, std::string bundle)
    : store_(std::move(store)), group_(std::move(group)), bundle_(std::move(bundle)) {}

// A bad access group is refused before the store is touched.
platform::SecretQuery ProfileStore::query(const std::string& service, std::optional<std::string> account) const {
  if (!store_ || group_.empty() || group_.find('$') != std::string::npos) storage();
  return {group_, service, std::move(account)};
}

std::optional<Bytes> ProfileStore::read(const std::string& service, const std::string& account) const {
  auto q = query(service, account);
  auto r = store_->read(q);
  if (r.status == SecretStatus::notFound) return std::nullopt;
  // Success without data counts as a failure, so an empty result means only that nothing is
  // stored.
  if (r.status != SecretStatus::success || !r.data) storage();
  return std::move(r.data);
}

void ProfileStore::put(const std::string& service, const std::string& account, const Bytes& data) const {
  auto q = query(service, account);
  // An update that finds no record leads to add. There is a single retry: if the record vanishes
  // again before the second update, the call raises storage.
  auto s = store_->update(q, data);
  if (s == SecretStatus::notFound) {
    s = store_->add(q, data);
    // Another writer came first: replace what it stored.
    if (s == SecretStatus::duplicate) s = store_->update(q, data);
  }
  if (s != SecretStatus::success) storage();
}

// Without an account the query covers the whole service, which clearPaid relies on. A record that
// is already gone is no error, so removal can be repeated.
void ProfileStore::erase(const std::string& service, std::optional<std::string> account) const {
  auto s = store_->remove(query(service, std::move(account)));
  if (s != SecretStatus::success && s != SecretStatus::notFound) storage();
}

std::optional<SavedProfile> ProfileStore::load() const {
  auto bytes = read(profileService(), currentAccount);
  if (!bytes) return std::nullopt;
  return SavedProfile(*bytes);
}

void ProfileStore::write(const SavedProfile& profile) const { put(profileService(), currentAccount, profile.envelope()); }

void ProfileStore::remove() const { erase(profileService(), currentAccount); }

SavedProfile ProfileStore::installIfMissing(const SavedProfile& profile) const {
  auto q = query(profileService(), currentAccount);
  // add leaves an existing record alone, where put would overwrite it. On a duplicate the caller's
  // profile is dropped in favour of the stored one.
  auto s = store_->add(q, profile.envelope());
  if (s == SecretStatus::success) return profile;
  if (s != SecretStatus::duplicate) storage();
  auto stored = read(profileService(), currentAccount);
  if (!stored) storage();
  return SavedProfile(*stored);
}

std::optional<Bytes> ProfileStore::accountSession() const { return read(profileService(), sessionAccount); }

void ProfileStore::saveSession(const Bytes& data) const { put(profileService(), sessionAccount, data); }

void ProfileStore::clearAccount() const {
  // If this step raises, the paid profiles are still there; a repeated call continues even when
  // the session is already gone.
  erase(profileService(), sessionAccount);
  clearPaid();
}

std::optional<SavedProfile> ProfileStore::paidProfile(const std::string& scope) const {
  auto bytes = read(subscriptionService(), scope);
  if (!bytes) return std::nullopt;
  return SavedProfile(*bytes);
}

void ProfileStore::savePaid(const SavedProfile& profile, const std::string& scope) const {
  put(subscriptionService(), scope, profile.envelope());
}

void ProfileStore::discardPaid(const std::string& scope) const { erase(subscriptionService(), scope); }

void ProfileStore::clearPaid() const { erase(subscriptionService(), std::nullopt); }

Bytes ProfileStore::deviceSecret(const std::string& account) const {
  // A stored secret of another length is refused every time and never replaced.
  auto checked = [](std::optional<Bytes> have) {
    if (!have || have->size() != kSecretSize) storage();
    return std::move(*have);
  };
  if (auto have = read(profileService(), account)) return checked(std::move(have));
  Bytes fresh(kSecretSize);
  if (!net::randomBytes(fresh)) storage();
  // add rather than put, so a secret that another caller has already received is not replaced.
  auto s = store_->add(query(profileService(), account), fresh);
  if (s == SecretStatus::success) return fresh;
  // Made at the same moment elsewhere: everybody takes the one that was stored.
  if (s == SecretStatus::duplicate) return checked(read(profileService(), account));
  storage();
}

std::string ProfileStore::enrollmentIdentity(std::string_view url) const {
  // The hash covers the exact text, so URLs that differ by a trailing slash get different secrets.
  auto digest = net::sha256({reinterpret_cast<const uint8_t*>(url.data()), url.size()});
  auto secret = deviceSecret("enrollment.v1." + base64::encode(digest));
  std::string token = base64::encode(secret);
  std::string out;
  // Turns standard base64 into the URL alphabet without padding: 32 bytes encode to 44 characters,
  // the last one "=", which leaves 43.
  for (char c : token) {
    if (c == '=') continue;
    out += c == '+' ? '-' : c == '/' ? '_' : c;
  }
  return out;
}

}  // namespace nv::app
