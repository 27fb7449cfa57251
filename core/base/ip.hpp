// IP addresses, address:port pairs and prefixes with strict parsing and canonical text
// (dotted IPv4; RFC 5952 IPv6, where only IPv4-mapped addresses keep a dotted tail).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nv {

class IPAddr {
 public:
  IPAddr() = default;  // the invalid address
  static IPAddr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IPAddr v4(const std::array<uint8_t, 4>& b);
  static IPAddr v4(uint32_t hostOrder);
  static IPAddr v6(const std::array<uint8_t, 16>& b);
  // Strict forms only: no leading zeros in IPv4 parts, no zones, no surrounding spaces.
  static std::optional<IPAddr> parse(std::string_view text);

  bool valid() const { return family_ != 0; }
  bool is4() const { return family_ == 4; }
  bool is6() const { return family_ == 6; }
  bool is4in6() const;
  // An IPv4-mapped IPv6 address as IPv4; every other address unchanged.
  IPAddr unmap() const;
  int bitLen() const { return family_ == 4 ? 32 : family_ == 6 ? 128 : 0; }

  bool isUnspecified() const;
  bool isLoopback() const;
  bool isMulticast() const;
  bool isLinkLocalUnicast() const;
  bool isLinkLocalMulticast() const;
  bool isPrivate() const;
  // Valid, not unspecified, not 255.255.255.255, not loopback, multicast or link-local;
  // an IPv4-mapped address is judged by its IPv4 address.
  bool isGlobalUnicast() const;

  // 4 or 16 meaningful bytes.
  const std::array<uint8_t, 16>& bytes16() const { return b_; }
  std::array<uint8_t, 4> bytes4() const { return {b_[12], b_[13], b_[14], b_[15]}; }
  uint32_t v4Value() const;
  std::string str() const;

  auto operator<=>(const IPAddr&) const = default;

 private:
  uint8_t family_ = 0;
  std::array<uint8_t, 16> b_{};  // IPv4 kept in the last four bytes
};

class AddrPort {
 public:
  AddrPort() = default;
  AddrPort(IPAddr a, uint16_t p) : addr_(a), port_(p) {}
  // "1.2.3.4:443" or "[2001:db8::1]:443"; the port is decimal 0-65535 without sign.
  static std::optional<AddrPort> parse(std::string_view text);
  const IPAddr& addr() const { return addr_; }
  uint16_t port() const { return port_; }
  bool valid() const { return addr_.valid(); }
  std::string str() const;
  auto operator<=>(const AddrPort&) const = default;

 private:
  IPAddr addr_;
  uint16_t port_ = 0;
};

class Prefix {
 public:
  Prefix() = default;
  Prefix(IPAddr a, int bits) : addr_(a), bits_(bits) {}
  // "198.18.0.0/15"; the address must have no bits set past the length.
  static std::optional<Prefix> parse(std::string_view text);
  const IPAddr& addr() const { return addr_; }
  int bits() const { return bits_; }
  bool valid() const { return addr_.valid() && bits_ >= 0 && bits_ <= addr_.bitLen(); }
  bool contains(const IPAddr& a) const;
  // The prefix with host bits cleared.
  Prefix masked() const;
  std::string str() const;
  auto operator<=>(const Prefix&) const = default;

 private:
  IPAddr addr_;
  int bits_ = -1;
};

}  // namespace nv
