/*
 * Builds the settings from constants, lets well-formed environment values replace three of them,
 * and keeps one process-wide copy behind a mutex. That copy is made by the first settings() call
 * unless setSettings stored one earlier, so later changes to the environment do not reach it.
 * Callers get a copy of their own and hold no lock while using it.
 */
#include "core/internal/config/settings.hpp"

#include <cstdlib>
#include <mutex>
#include <optional>

namespace nv::config {
namespace {

// Text that does not parse gives a default IPAddr instead of an error.
IPAddr addr(std::string_view s) { return IPAddr::parse(s).value_or(IPAddr()); }

bool lowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool hostName(std::string_view h) {
  // The empty test must come first, because front() and back() need a character.
  if (h.empty() || h.size() > 253 || h.front() == '.' || h.back() == '.') return false;
  for (char c : h)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
      return false;
  return true;
}

// Keeps empty parts: "a,,b" gives "a", "" and "b", and empty text gives one empty part. The parts
// are views into s, whose text must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

std::mutex mu;
std::optional<Settings> current;

}  // namespace

Settings defaultSettings() {
  Settings s;
  // Placeholders until the service's deployment values are configured: an address from a
  // documentation range and a digest no certificate has.
  s.managedAddress = addr("203.0.113.10");
  // Dereferenced without a test, so this literal must remain a valid prefix.
  s.managedV1Block = *Prefix::parse("10.77.0.0/23");
  s.managedCertDigest = std::string(64, '0');
  s.resolver4 = addr("1.1.1.1");
  s.resolver6 = addr("2606:4700:4700::1111");
  s.excludedServerID = "2f0c9b1e-6a4d-4c3e-9b7a-5d8e1f2a3b4c";
  s.frenchIP = addr("203.0.113.20");
  s.dnsOverHTTPS = {
      {addr("1.1.1.1"), "cloudflare-dns.com"},
      {addr("1.0.0.1"), "cloudflare-dns.com"},
      {addr("2606:4700:4700::1111"), "cloudflare-dns.com"},
      {addr("2606:4700:4700::1001"), "cloudflare-dns.com"},
      {addr("8.8.8.8"), "dns.google"},
      {addr("8.8.4.4"), "dns.google"},
      {addr("2001:4860:4860::8888"), "dns.google"},
      {addr("2001:4860:4860::8844"), "dns.google"},
  };

  if (const char* a = std::getenv("NERAVEL_MANAGED_ADDRESS")) {
    // An IPv6 address is ignored and the built-in one stays.
    if (auto ip = IPAddr::parse(a); ip && ip->is4()) s.managedAddress = *ip;
  }
  if (const char* d = std::getenv("NERAVEL_MANAGED_CERT_SHA256")) {
    if (lowerHex64(d)) s.managedCertDigest = d;
  }
  if (const char* t = std::getenv("NERAVEL_DNS_OVER_HTTPS")) {
    if (auto table = parseDNSOverHTTPS(t)) s.dnsOverHTTPS = std::move(*table);
  }
  return s;
}

std::optional<std::vector<DoHResolver>> parseDNSOverHTTPS(std::string_view text) {
  auto operators = split(text, ';');
  // A trailing ';' makes a third, empty part and so refuses the whole text.
  if (operators.size() != 2) return std::nullopt;
  std::vector<DoHResolver> out;
  for (auto op : operators) {
    size_t eq = op.find('=');
    if (eq == std::string_view::npos || !hostName(op.substr(0, eq))) return std::nullopt;
    std::string host(op.substr(0, eq));
    int v4 = 0, v6 = 0;
    for (auto a : split(op.substr(eq + 1), ',')) {
      auto ip = IPAddr::parse(a);
      if (!ip) return std::nullopt;
      // out holds the rows of both operators, so an address may appear once in the whole table.
      for (const auto& row : out)
        if (row.address == *ip) return std::nullopt;
      (ip->is4() ? v4 : v6)++;
      out.push_back({*ip, host});
    }
    if (v4 != 2 || v6 != 2) return std::nullopt;
  }
  // Each operator added exactly four rows, so rows 0 and 4 are the first of each.
  if (out[0].host == out[4].host) return std::nullopt;
  return out;
}

Settings settings() {
  std::lock_guard lk(mu);
  // Testing and filling under one lock lets simultaneous first callers share a single build.
  if (!current) current = defaultSettings();
  return *current;
}

void setSettings(Settings s) {
  std::lock_guard lk(mu);
  current = std::move(s);
}

}  // namespace nv::config
