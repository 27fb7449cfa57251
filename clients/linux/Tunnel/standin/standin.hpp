// Stand-ins for shared sources that are not on main yet, with the same names and behaviour
// where the tunnel host and its test client rely on them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "clients/linux/Platform/tunnel/provider.hpp"
#include "clients/linux/Shared/common/uuid.hpp"
#include "clients/linux/Shared/profiles/saved_profile.hpp"

namespace nv::app {

// A ping's state and its value in one. The private constructor leaves the three factories as the
// way to make one, so milliseconds other than 0 occur only with the measured kind.
class TunnelPing {
 public:
  enum class Kind { measured, measuring, unavailable };
  static TunnelPing measured(int64_t ms) { return TunnelPing(Kind::measured, ms); }
  static TunnelPing measuring() { return TunnelPing(Kind::measuring, 0); }
  static TunnelPing unavailable() { return TunnelPing(Kind::unavailable, 0); }
  Kind kind() const { return kind_; }
  int64_t milliseconds() const { return ms_; }
  // Compares kind and value; finishPing relies on it to recognise a running measurement.
  bool operator==(const TunnelPing&) const = default;

 private:
  TunnelPing(Kind k, int64_t ms) : kind_(k), ms_(ms) {}
  Kind kind_;
  int64_t ms_;
};

// The tunnel's state as it is reported, plus the keys for entries in the start options. encode and
// decode carry the fields as JSON.
struct TunnelStatus {
  static constexpr const char* automatic = "neravel.automatic.v1";
  static constexpr const char* retry = "neravel.retry.v1";
  static constexpr const char* accountStart = "neravel.account-start.v1";
  static constexpr const char* paidScope = "neravel.profile-scope.v1";

  // Plain text, not an enum; "online" is the one value that changePhase and finishPing treat
  // differently.
  std::string phase = "dialing";
  std::string transport;
  // Has a value only while online when set through changePhase.
  std::optional<TunnelPing> ping;
  std::optional<bool> keyRejected;
  std::optional<UUID> resolvedID;
  std::optional<bool> canTryNext;
  std::optional<int64_t> httpStatus;
  std::optional<UUID> requestID;

  void changePhase(std::string_view phase);
  void finishPing(std::optional<int64_t> milliseconds);
  std::string encode() const;
  static TunnelStatus decode(std::string_view json);
};

// Ties an automatically chosen server to one key. matches compares it with a profile, authorized
// with the saved session.
struct AutomaticBinding {
  UUID id;
  std::string name;
  // Raw bytes here, base64 text in the JSON.
  std::vector<uint8_t> fingerprint;
  uint32_t index = 0;
  bool hasReserve = false;

  std::vector<uint8_t> json() const;
  static AutomaticBinding decode(std::string_view json);
  bool matches(const SavedProfile& profile, std::string_view scope) const;
  bool authorized(const std::optional<std::vector<uint8_t>>& session, std::string_view scope) const;
};

namespace standin {

using Options = platform::ProviderConfiguration;

// What open recovers from the box; the owner is exactly 32 bytes.
struct Opened {
  SavedProfile profile;
  Bytes journalOwner;
};

// Builds the configuration that open later needs to recognise the same key.
platform::ProviderConfiguration settings(std::span<const uint8_t> key);
// Throws ProfileIssue unless key and owner are 32 bytes each. The result carries the open key
// beside the box, but not the binding and scope: the caller adds those, or open refuses a box that
// contains them.
Options seal(const SavedProfile& profile, std::span<const uint8_t> journalOwner, std::span<const uint8_t> key,
             const std::optional<Bytes>& binding, const std::optional<std::string>& scope);
// Throws ProfileIssue, or std::runtime_error for the cipher and coder.
Opened open(const std::optional<platform::ProviderConfiguration>& configuration, const std::optional<Options>& options);

// The retry message: a binary property list of the options.
Bytes encodeOptions(const Options& options);
// Throws std::runtime_error.
Options decodeOptions(std::span<const uint8_t> bytes);

}  // namespace standin
}  // namespace nv::app
