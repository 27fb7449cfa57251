// Built-in values of the engine: the managed exit server, the default resolvers and the
// servers automatic selection must never choose. Tests replace them to make their own
// certificate the managed one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/ip.hpp"

namespace nv::config {

// One row of the DNS-over-HTTPS table: a public resolver's address and its operator's host.
struct DoHResolver {
  IPAddr address;
  std::string host;

  bool operator==(const DoHResolver&) const = default;
};

struct Settings {
  IPAddr managedAddress;          // the managed exit server (IPv4)
  uint16_t managedV1Port = 8443;  // fixed-address profiles
  uint16_t managedV2Port = 9443;  // leased-address sessions
  Prefix managedV1Block;          // where the old profiles took their one address
  std::string managedCertDigest;  // SHA-256 of the certificate's DER, 64 lower-case hex digits
  IPAddr resolver4, resolver6;    // default tunnel resolvers
  std::string excludedServerID;   // never chosen automatically
  IPAddr frenchIP;                // that server's address
  // Where direct DNS answers are fetched again over HTTPS: two operators, each with two IPv4
  // and two IPv6 resolver addresses mapping to its one host.
  std::vector<DoHResolver> dnsOverHTTPS;

  std::string managedV1() const { return AddrPort(managedAddress, managedV1Port).str(); }
  std::string managedV2() const { return AddrPort(managedAddress, managedV2Port).str(); }
};

// The built-in values, with NERAVEL_MANAGED_ADDRESS, NERAVEL_MANAGED_CERT_SHA256 and
// NERAVEL_DNS_OVER_HTTPS from the environment applied when they are well-formed (test rigs use
// them through the C interface).
Settings defaultSettings();
// A DNS-over-HTTPS table written "host=ip,ip,ip,ip;host=ip,ip,ip,ip": exactly two hosts,
// each with two IPv4 and two IPv6 addresses; nothing when the text has another shape.
std::optional<std::vector<DoHResolver>> parseDNSOverHTTPS(std::string_view text);

// The values in force; read at every use, so a replacement applies to later calls.
Settings settings();
// Replaces the values in force (tests).
void setSettings(Settings s);

}  // namespace nv::config
