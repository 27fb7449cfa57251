// What a running tunnel changed, kept in the state directory while it runs, so that the next
// host undoes what a killed one left: its routes, its link and the resolver file. The record is
// written before each change is made.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "clients/linux/Tunnel/netconfig.hpp"
#include "clients/linux/Tunnel/resolver_config.hpp"

namespace nv::tunnel {

struct Leftover {
  uid_t uid = 0;
  std::string configuration;
  std::string link;
  std::vector<Route> routes;
  ResolverChange resolver;
};

class LeftoverRecord {
 public:
  explicit LeftoverRecord(std::filesystem::path file) : file_(std::move(file)) {}
  // Throws std::system_error.
  void write(const Leftover& l);
  // None when there is no record; a record that cannot be read counts as none.
  std::optional<Leftover> read();
  void clear();

 private:
  std::filesystem::path file_;
};

// Undoes what the record names and every route of the host's protocol, then drops the record.
// Returns what was found, for the last disconnect error of its configuration.
std::optional<Leftover> cleanLeftovers(LeftoverRecord& record, Netlink& netlink, const ResolverOptions& options);

}  // namespace nv::tunnel
