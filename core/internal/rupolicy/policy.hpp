// The embedded domestic routing list: Russian domain rules and IPv4/IPv6 prefixes, verified
// against its manifest once per process and then shared read-only by every engine.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/base/ip.hpp"

namespace nv::rupolicy {

// What the split router asks of the list.
class Policy {
 public:
  virtual ~Policy() = default;
  // Whether a DNS name is a policy name (goes direct).
  virtual bool Domain(std::string_view name) const = 0;
  // Whether an address is on the direct list.
  virtual bool IP(const IPAddr& address) const = 0;
  virtual std::string_view Version() const { return {}; }
};

// The bytes of the routing data files.
struct Sources {
  std::string_view manifest;  // data/manifest.json
  std::string_view domains;   // data/domains.txt
  std::string_view ipv4;      // data/ipv4.txt
  std::string_view ipv6;      // data/ipv6.txt
};

// The copy built into the program.
const Sources& embedded();
// The upstream licence text that travels with the data.
std::string_view licenseText();

// Parses and verifies a copy of the data.
Result<std::shared_ptr<const Policy>> readPolicy(const Sources& src);

// The process's policy from the embedded copy: the first call verifies it, every call returns
// that same result, error included.
Result<std::shared_ptr<const Policy>> Load();

// The canonical form of a DNS name (lower case, IDNA lookup form, no trailing dot), or empty
// when the name is not acceptable.
std::string canonical(std::string_view name);

}  // namespace nv::rupolicy
