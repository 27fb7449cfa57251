// The automatically chosen server as handed to the tunnel host: which server, which key its
// profile carries, on which physical interface the race ran, and whether reserves wait. The
// host checks it against the profile about to start and against the stored account session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clients/linux/Shared/common/uuid.hpp"

namespace nv::app {

class SavedProfile;

struct AutomaticBinding {
  UUID id;
  std::string name;
  std::vector<uint8_t> fingerprint;
  uint32_t index = 0;
  bool hasReserve = false;

  // {"id","name","fingerprint","index","hasReserve"} in that order, no white space, the
  // identifier in upper case and the fingerprint in standard base64.
  std::string encode() const;
  std::vector<uint8_t> json() const;
  // All five keys required, others ignored, the identifier in either case. Throws DecodeError.
  static AutomaticBinding decode(std::string_view json);

  // Trimmed of white space and line breaks and upper-cased, the code is "FR" or "FRA".
  static bool isFrench(const std::optional<std::string>& countryCode);

  // The scope names this server in lower case, the profile carries the bound key, and the
  // engine allows the server with that profile.
  bool matches(const SavedProfile& profile, std::string_view scope) const;
  // The stored account session (the bytes the vault writes) still allows this automatic
  // start under scope: no manual or fixed choice, the key not rejected, a positive balance,
  // and exactly one cached server of this id that automatic selection may use.
  bool authorized(const std::optional<std::vector<uint8_t>>& session, std::string_view scope) const;

  bool operator==(const AutomaticBinding&) const = default;
};

}  // namespace nv::app
