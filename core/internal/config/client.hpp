// The client profile: the JSON object that describes one exit server and the tunnel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/ip.hpp"
#include "core/base/json_writer.hpp"

namespace nv::config {

struct Device {
  std::string Interface;
  int64_t MTU = 0;
};

struct Client : Device {
  bool DynamicAddress = false;
  std::string Transport;
  bool RequireECH = false;
  // Present but empty is not the same as absent: it still asks for ECH.
  std::optional<std::vector<uint8_t>> ECHConfigList;
  std::string Origin;
  std::string Token;
  std::string TrustFile;
  std::string DialAddress;
  std::vector<IPAddr> Addresses;  // an empty text reads as the invalid address

  // Moves an old profile of the managed server to its leased-address endpoint; true when it
  // applied. dialAddress and trustPEM are the launch request's.
  bool UpgradeManagedEndpoint(std::string_view dialAddress, std::string_view trustPEM);
};

// The eleven member names, in the order they are written.
const std::vector<std::string_view>& clientMembers();

// Decodes a raw JSON value into c, over what c already holds (a later duplicate member wins,
// null leaves a field as it is). With strict, a member the profile does not have is refused.
bool decodeClient(std::string_view raw, Client& c, bool strict);
void writeClient(JsonWriter& w, const Client& c);

// Helpers shared with the other records read the same way.
bool decodeString(std::string_view raw, std::string& out);
bool decodeBool(std::string_view raw, bool& out);
bool decodeAddresses(std::string_view raw, std::vector<IPAddr>& out);
bool decodeBytes(std::string_view raw, std::vector<uint8_t>& out);
// The same, keeping whether the member had a value at all: null leaves it absent.
bool decodeBytes(std::string_view raw, std::optional<std::vector<uint8_t>>& out);
void writeAddresses(JsonWriter& w, const std::vector<IPAddr>& addrs);

}  // namespace nv::config
