// The tunnel host's answer to "status-v1", its ping value, and the keys of the start options
// and of the retry message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "clients/linux/Shared/common/uuid.hpp"

namespace nv::app {

class TunnelPing {
 public:
  enum class Kind { measured, measuring, unavailable };

  static TunnelPing measured(int64_t milliseconds) { return TunnelPing(Kind::measured, milliseconds); }
  static TunnelPing measuring() { return TunnelPing(Kind::measuring, 0); }
  static TunnelPing unavailable() { return TunnelPing(Kind::unavailable, 0); }

  Kind kind() const { return kind_; }
  // The measured value; 0 for the other kinds.
  int64_t milliseconds() const { return ms_; }
  // The text the dashboard shows.
  std::string label() const;

  bool operator==(const TunnelPing&) const = default;

 private:
  TunnelPing(Kind k, int64_t ms) : kind_(k), ms_(ms) {}
  Kind kind_;
  int64_t ms_;
};

struct TunnelStatus {
  static constexpr const char* automatic = "neravel.automatic.v1";
  static constexpr const char* retry = "neravel.retry.v1";
  static constexpr const char* accountStart = "neravel.account-start.v1";
  static constexpr const char* paidScope = "neravel.profile-scope.v1";

  std::string phase = "dialing";
  std::string transport;
  std::optional<TunnelPing> ping;
  std::optional<bool> keyRejected;
  std::optional<UUID> resolvedID;
  std::optional<bool> canTryNext;
  std::optional<int64_t> httpStatus;
  std::optional<UUID> requestID;

  // A new phase clears the refusal details; entering "online" starts a ping measurement.
  void changePhase(std::string_view phase);
  // Settles a measurement that is running while online; later results are ignored.
  void finishPing(std::optional<int64_t> milliseconds);

  // "phase" and "transport" always, each other field only when present, in declaration order.
  std::string encode() const;
  // Throws DecodeError; a ping without exactly one case key fails with
  // "Invalid number of keys found, expected one.".
  static TunnelStatus decode(std::string_view json);

  bool operator==(const TunnelStatus&) const = default;
};

}  // namespace nv::app
