// A user's secret store, reached only as that user: the host runs its own program again in a
// child process that drops to the user's ids before it touches a file, so that nothing in the
// store can make the host read or write beyond what the user may. The child answers on its
// standard output and ends.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "clients/linux/Shared/profiles/profile_issue.hpp"

namespace nv::tunnel {

using Bytes = std::vector<uint8_t>;

struct UserContext {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string root;   // the store's root, as the application uses it
  std::string group;  // the access group
};

// What the child is told to do.
inline constexpr const char* kUserStoreFlag = "--user-store";

// The stored account session, or none. Throws app::ProfileIssue (storage when the child fails).
std::optional<Bytes> readSession(const UserContext& user);
// Installs the launch request as the imported profile unless one is stored; returns the launch
// request to start (the stored one when there was one). Throws app::ProfileIssue or
// app::DecodeError's text as ProfileIssue::invalid.
Bytes installIfMissing(const UserContext& user, const Bytes& envelope);

// The child's side, run by main() before anything else when argv[1] is kUserStoreFlag.
int userStoreMain(int argc, char** argv);

}  // namespace nv::tunnel
