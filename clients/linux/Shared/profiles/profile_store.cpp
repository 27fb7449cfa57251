#include "clients/linux/Shared/profiles/profile_store.hpp"

#include <nlohmann/json.hpp>

#include "clients/linux/Shared/common/json_decode.hpp"
#include "core/cmd/neravel/neravel.h"
#include "core/net/crypto.hpp"

namespace nv::app {

const char* ProfileIssue::what() const noexcept {
  switch (case_) {
    case Case::unreadable: return "Не удалось прочитать выбранный файл. Допустимый размер — до 1 МиБ.";
    case Case::invalid: return "Ядро отклонило параметры клиентского профиля Neravel VPN.";
    case Case::certificate: return "Выберите PEM-сертификат, выданный вместе с этим профилем.";
    case Case::endpoint: return "Укажите числовой адрес первого узла с портом.";
    case Case::dns: return "Укажите от одного до четырёх DNS-серверов подходящего семейства.";
    case Case::storage:
      return "Не удалось открыть защищённое хранилище профиля. Проверьте доступ приложения к связке ключей.";
    case Case::missing: return "Сначала импортируйте профиль.";
    case Case::busy: return "Сначала отключите VPN и дождитесь завершения операции.";
    case Case::systemVPN: return "Система не разрешила запустить VPN. Проверьте разрешение VPN и подпись расширения.";
    case Case::accountRequired: return "Откройте Neravel VPN, чтобы проверить баланс и подключиться.";
  }
  return "";
}

namespace {

bool validUTF8(const Bytes& b) {
  for (size_t i = 0; i < b.size();) {
    uint8_t c = b[i];
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > b.size()) return false;
    uint32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    for (size_t k = 1; k < len; ++k) {
      if ((b[i + k] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (b[i + k] & 0x3F);
    }
    static constexpr uint32_t minFor[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < minFor[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::vector<std::string> texts(const nlohmann::json& v) {
  if (!v.is_array() || v.empty()) throw ProfileIssue(ProfileIssue::Case::invalid);
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) throw ProfileIssue(ProfileIssue::Case::invalid);
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace

std::string utf8Lossy(const Bytes& b) {
  std::string out;
  for (size_t i = 0; i < b.size();) {
    Bytes one;
    uint8_t c = b[i];
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len > 0 && i + len <= b.size()) {
      one.assign(b.begin() + long(i), b.begin() + long(i + len));
      if (validUTF8(one)) {
        out.append(one.begin(), one.end());
        i += len;
        continue;
      }
    }
    out += "\xEF\xBF\xBD";
    ++i;
  }
  return out;
}

SavedProfile SavedProfile::validate(const Bytes& bytes) {
  using C = ProfileIssue::Case;
  SavedProfile p;
  p.envelope = bytes;
  if (validUTF8(bytes)) {
    std::string text(bytes.begin(), bytes.end());
    if (text.find('\0') == std::string::npos) {
      if (char* up = NVUpgradeManaged(text.c_str())) {
        std::string s(up);
        NVFree(up);
        p.envelope.assign(s.begin(), s.end());
      }
    }
  }
  auto j = nlohmann::json::parse(p.envelope.begin(), p.envelope.end(), nullptr, false);
  if (j.is_discarded()) throw DecodeError("The data couldn't be read because it isn't in the correct format.");
  if (!j.is_object()) throw ProfileIssue(C::invalid);
  auto prof = j.find("profile");
  if (prof == j.end() || !prof->is_object()) throw ProfileIssue(C::invalid);
  const auto& pr = *prof;
  auto origin = pr.find("origin");
  if (origin == pr.end() || !origin->is_string()) throw ProfileIssue(C::invalid);
  auto mtu = pr.find("mtu");
  if (mtu == pr.end() || !mtu->is_number()) throw ProfileIssue(C::invalid);
  if (mtu->is_number_float()) {
    double d = mtu->get<double>();
    if (d != double(int64_t(d))) throw ProfileIssue(C::invalid);
    p.mtu = int64_t(d);
  } else {
    p.mtu = mtu->get<int64_t>();
  }
  auto token = pr.find("token");
  if (token == pr.end() || !token->is_string() || token->get<std::string>().empty()) throw ProfileIssue(C::invalid);
  auto addresses = pr.find("addresses");
  if (addresses == pr.end()) throw ProfileIssue(C::invalid);
  p.addresses = texts(*addresses);
  auto dial = j.find("dial_address");
  if (dial == j.end() || !dial->is_string() || dial->get<std::string>().empty()) throw ProfileIssue(C::invalid);
  p.dialAddress = dial->get<std::string>();
  auto dns = j.find("dns");
  if (dns == j.end()) throw ProfileIssue(C::invalid);
  p.dns = texts(*dns);
  auto transport = pr.find("transport");
  p.transport = transport != pr.end() && transport->is_string() && !transport->get<std::string>().empty()
                    ? transport->get<std::string>()
                    : "h2";
  auto ech = pr.find("require_ech");
  auto list = pr.find("ech_config_list");
  p.requireECH = (ech != pr.end() && ech->is_boolean() && ech->get<bool>()) ||
                 (list != pr.end() && list->is_string() && !list->get<std::string>().empty());
  std::string t = token->get<std::string>();
  p.keyFingerprint = net::sha256({reinterpret_cast<const uint8_t*>(t.data()), t.size()});
  return p;
}

ProfileStore::ProfileStore(std::shared_ptr<platform::SecretStore> store, std::string group, std::string bundle)
    : store_(std::move(store)), group_(std::move(group)), bundle_(std::move(bundle)) {}

const std::string& ProfileStore::group() {
  if (group_.empty() || group_.find('$') != std::string::npos) throw ProfileIssue(ProfileIssue::Case::storage);
  return group_;
}

// Every failure of the secret store is the storage case.
template <class F>
static auto guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const platform::SecretStoreError&) {
    throw ProfileIssue(ProfileIssue::Case::storage);
  }
}

void ProfileStore::put(const std::string& service, const std::string& account, const Bytes& data) {
  const auto& g = group();
  guarded([&] {
    if (store_->update(g, service, account, data)) return;
    if (store_->add(g, service, account, data)) return;
    // Another process added it meanwhile.
    if (!store_->update(g, service, account, data)) throw ProfileIssue(ProfileIssue::Case::storage);
  });
}

Bytes ProfileStore::deviceSecret(const std::string& account) {
  const auto& g = group();
  return guarded([&]() -> Bytes {
    auto have = store_->read(g, profileService(), account);
    if (!have) {
      Bytes fresh(32);
      if (!net::randomBytes(fresh)) throw ProfileIssue(ProfileIssue::Case::storage);
      if (store_->add(g, profileService(), account, fresh)) return fresh;
      have = store_->read(g, profileService(), account);
    }
    if (!have || have->size() != 32) throw ProfileIssue(ProfileIssue::Case::storage);
    return *have;
  });
}

std::optional<Bytes> ProfileStore::accountSession() {
  const auto& g = group();
  return guarded([&] { return store_->read(g, profileService(), "account-session.v1"); });
}

void ProfileStore::saveSession(const Bytes& data) { put(profileService(), "account-session.v1", data); }

void ProfileStore::clearAccount() {
  const auto& g = group();
  guarded([&] { store_->remove(g, profileService(), "account-session.v1"); });
  clearPaid();
}

void ProfileStore::clearPaid() {
  const auto& g = group();
  guarded([&] { store_->removeAll(g, subscriptionService()); });
}

std::optional<SavedProfile> ProfileStore::load() {
  const auto& g = group();
  auto bytes = guarded([&] { return store_->read(g, profileService(), "current"); });
  if (!bytes) return std::nullopt;
  return SavedProfile::validate(*bytes);
}

void ProfileStore::saveImported(const SavedProfile& p) { put(profileService(), "current", p.envelope); }

std::optional<SavedProfile> ProfileStore::paidProfile(const std::string& scope) {
  const auto& g = group();
  auto bytes = guarded([&] { return store_->read(g, subscriptionService(), scope); });
  if (!bytes) return std::nullopt;
  return SavedProfile::validate(*bytes);
}

void ProfileStore::savePaid(const SavedProfile& p, const std::string& scope) {
  put(subscriptionService(), scope, p.envelope);
}

void ProfileStore::discardPaid(const std::string& scope) {
  const auto& g = group();
  guarded([&] { store_->remove(g, subscriptionService(), scope); });
}

}  // namespace nv::app
