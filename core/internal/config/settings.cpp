#include "core/internal/config/settings.hpp"

#include <cstdlib>
#include <mutex>
#include <optional>

namespace nv::config {
namespace {

IPAddr addr(std::string_view s) { return IPAddr::parse(s).value_or(IPAddr()); }

bool lowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::mutex mu;
std::optional<Settings> current;

}  // namespace

Settings defaultSettings() {
  Settings s;
  // Placeholders until the service's deployment values are configured: an address from a
  // documentation range and a digest no certificate has.
  s.managedAddress = addr("203.0.113.10");
  s.managedV1Block = *Prefix::parse("10.77.0.0/23");
  s.managedCertDigest = std::string(64, '0');
  s.resolver4 = addr("1.1.1.1");
  s.resolver6 = addr("2606:4700:4700::1111");
  s.excludedServerID = "2f0c9b1e-6a4d-4c3e-9b7a-5d8e1f2a3b4c";
  s.frenchIP = addr("203.0.113.20");

  if (const char* a = std::getenv("NERAVEL_MANAGED_ADDRESS")) {
    if (auto ip = IPAddr::parse(a); ip && ip->is4()) s.managedAddress = *ip;
  }
  if (const char* d = std::getenv("NERAVEL_MANAGED_CERT_SHA256")) {
    if (lowerHex64(d)) s.managedCertDigest = d;
  }
  return s;
}

Settings settings() {
  std::lock_guard lk(mu);
  if (!current) current = defaultSettings();
  return *current;
}

void setSettings(Settings s) {
  std::lock_guard lk(mu);
  current = std::move(s);
}

}  // namespace nv::config
