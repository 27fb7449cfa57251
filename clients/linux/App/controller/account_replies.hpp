// Ordering of account replies: every account, catalogue and profile request takes a ticket just
// before it is sent, and its reply counts only while the ticket is still current. A reply older
// than one already applied for the same resource, or from before the current reply generation,
// ends its operation with the cancellation error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "clients/linux/Shared/common/uuid.hpp"

namespace nv::app {

struct AccountReplies {
  struct Resource {
    enum class Kind { profile, balance, subscription, catalogue };
    Kind kind = Kind::balance;
    std::optional<UUID> server;  // profile only

    static Resource profile(const UUID& server) { return {Kind::profile, server}; }
    static Resource balance() { return {Kind::balance, std::nullopt}; }
    static Resource subscription() { return {Kind::subscription, std::nullopt}; }
    static Resource catalogue() { return {Kind::catalogue, std::nullopt}; }
    auto operator<=>(const Resource&) const = default;
  };

  struct Ticket {
    UUID generation;
    int64_t number = 0;
    Resource resource;
    bool operator==(const Ticket&) const = default;
  };

  UUID generation = UUID::random();
  // One counter for every resource; never reset, not even by a new generation.
  int64_t number = 0;
  // Per resource, the last ticket applied in the current generation.
  std::map<Resource, int64_t> applied;

  Ticket ticket(Resource resource);
  // With the reply in hand, before anything of the controller changes. Throws Cancelled for a
  // cancelled task, a ticket of another generation or one older than the last applied.
  void apply(const Ticket& ticket);
  // Every reply still in flight becomes stale; number keeps running.
  void startGeneration();
};

}  // namespace nv::app
