/*
 * Reaches a user's profile store through a child process that runs under that user's ids.
 * readSession() and installIfMissing() call ask(), which starts this same program with the ids and
 * store location as arguments, sends base64 input on its standard input and reads one JSON object
 * back. In the child, userStoreMain() drops its rights, opens the store, does the operation and
 * prints the answer. Failures cross the pipe as the case names of ProfileIssue and are thrown
 * again on the host's side.
 */
#include "clients/linux/Tunnel/user_store.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <iterator>
#include <memory>

#include <nlohmann/json.hpp>

#include "clients/linux/Platform/secrets/secret_store.hpp"
#include "clients/linux/Shared/profiles/profile_store.hpp"
#include "core/base/base64.hpp"

namespace nv::tunnel {

using Json = nlohmann::json;
using app::ProfileIssue;

namespace {

// 8 MiB. The size is checked after each read is appended, so a reply can pass it by less than one
// 8192-byte buffer before reading stops.
constexpr size_t kReplyLimit = 8 << 20;
// Limits the wait for the reply, counted from the end of the input.
constexpr auto kChildTime = std::chrono::seconds(20);

// These names are the wire form between child and host, and caseOf() reads them back through this
// same function, so the two directions cannot drift apart.
const char* caseName(ProfileIssue::Case c) {
  switch (c) {
    case ProfileIssue::Case::unreadable: return "unreadable";
    case ProfileIssue::Case::invalid: return "invalid";
    case ProfileIssue::Case::certificate: return "certificate";
    case ProfileIssue::Case::endpoint: return "endpoint";
    case ProfileIssue::Case::dns: return "dns";
    case ProfileIssue::Case::storage: return "storage";
    case ProfileIssue::Case::missing: return "missing";
    case ProfileIssue::Case::busy: return "busy";
    case ProfileIssue::Case::systemVPN: return "systemVPN";
    case ProfileIssue::Case::accountRequired: return "accountRequired";
  }
  return "storage";
}

ProfileIssue::Case caseOf(const std::string& n) {
  for (auto c : ProfileIssue::allCases)
    if (n == caseName(c)) return c;
  // An unknown name is treated as a storage failure.
  return ProfileIssue::Case::storage;
}

[[noreturn]] void storageFailure() { throw ProfileIssue(ProfileIssue::Case::storage); }

// Runs this program as the child for one operation; its parsed answer.
Json ask(const UserContext& user, const std::string& op, const std::string& input) {
  int in[2], out[2];
  // Close-on-exec keeps the pipe ends out of the child, except the two copied to 0 and 1 below. If
  // the child held the input's write end, it would never see the end of its input.
  if (::pipe2(in, O_CLOEXEC) != 0) storageFailure();
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    storageFailure();
  }
  // Seven arguments in the order userStoreMain() reads them; it refuses any other count.
  std::vector<std::string> argv = {"neravel-tunnel", kUserStoreFlag, op, std::to_string(user.uid),
                                   std::to_string(user.gid), user.root, user.group};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // The child gets this one variable and nothing of the host's environment.
  char* env[] = {const_cast<char*>("LC_ALL=C"), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, args.data(), env);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    storageFailure();
  }
  size_t off = 0;
  while (off < input.size()) {
    ssize_t n = ::write(in[1], input.data() + off, input.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // A failed write is not reported here; what the child answers, or fails to answer, decides the
    // result.
    if (n <= 0) break;
    off += size_t(n);
  }
  ::close(in[1]);
  std::string reply;
  auto until = std::chrono::steady_clock::now() + kChildTime;
  char buf[8192];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    int r = ::poll(&p, 1, int(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(buf, size_t(n));
    if (reply.size() > kReplyLimit) break;
  }
  ::close(out[0]);
  ::kill(pid, SIGKILL);  // no-op once it has ended
  int status = 0;
  // Collects the ended child so that no zombie stays. The exit status is not used; only the reply
  // counts.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A reply that is empty or cut short by the time or size limit does not parse, and so ends as a
  // storage failure.
  auto j = Json::parse(reply, nullptr, false);
  if (j.is_discarded() || !j.is_object()) storageFailure();
  if (j.value("ok", false)) return j;
  throw ProfileIssue(caseOf(j.value("issue", "storage")));
}

bool dropTo(uid_t uid, gid_t gid) {
  // Clearing the supplementary groups needs privilege, so a failure is accepted only when the
  // process is not root.
  if (::setgroups(0, nullptr) != 0 && ::geteuid() == 0) return false;
  // The group goes first: once the user id is given up, the process may no longer change its
  // group. Setting real, effective and saved ids together leaves no old id to return to.
  if (::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) return false;
  uid_t r, e, s;
  gid_t gr, ge, gs;
  // Reads all six ids back, so that success is reported only when each one really changed.
  if (::getresuid(&r, &e, &s) != 0 || r != uid || e != uid || s != uid) return false;
  if (::getresgid(&gr, &ge, &gs) != 0 || gr != gid || ge != gid || gs != gid) return false;
  ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  return true;
}

// The host parses the whole standard output as one JSON value, so nothing else may be printed
// there.
void answer(const Json& j) {
  auto s = j.dump();
  std::cout << s;
  std::cout.flush();
}

}  // namespace

std::optional<Bytes> readSession(const UserContext& user) {
  auto j = ask(user, "session", "");
  // No "data" in a successful answer means that no session is stored, which is not an error.
  if (!j.contains("data")) return std::nullopt;
  auto b = base64::decode(j["data"].get<std::string>());
  if (!b) storageFailure();
  return b;
}

Bytes installIfMissing(const UserContext& user, const Bytes& envelope) {
  auto j = ask(user, "install", base64::encode(envelope));
  auto b = base64::decode(j.value("data", ""));
  if (!b) storageFailure();
  return *b;
}

int userStoreMain(int argc, char** argv) {
  if (argc != 7) return 2;
  std::string op = argv[2];
  char* end = nullptr;
  unsigned long uid = std::strtoul(argv[3], &end, 10);
  // A remainder after the digits, as in "1000x", is refused.
  if (*end) return 2;
  unsigned long gid = std::strtoul(argv[4], &end, 10);
  if (*end) return 2;
  // The ids go first: nothing below runs with the host's rights.
  if (!dropTo(uid_t(uid), gid_t(gid))) {
    answer({{"ok", false}, {"issue", "storage"}});
    return 1;
  }
  try {
    app::ProfileStore store(std::make_shared<platform::FileSecretStore>(argv[5]), argv[6]);
    if (op == "session") {
      Json j = {{"ok", true}};
      if (auto s = store.accountSession()) j["data"] = base64::encode(*s);
      answer(j);
      return 0;
    }
    if (op == "install") {
      // Reads until the end of the input, which comes when the host closes its end of the pipe.
      std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
      auto envelope = base64::decode(input);
      if (!envelope) throw ProfileIssue(ProfileIssue::Case::invalid);
      // Gives back the profile to use, which may be one stored earlier, so its envelope is sent
      // rather than the input's.
      auto kept = store.installIfMissing(app::SavedProfile(*envelope));
      answer({{"ok", true}, {"data", base64::encode(kept.envelope())}});
      return 0;
    }
  } catch (const ProfileIssue& p) {
    answer({{"ok", false}, {"issue", caseName(p.kind())}});
    return 1;
  } catch (...) {
    // Whatever is not a ProfileIssue, such as an envelope that SavedProfile rejects, is answered
    // as "invalid".
    answer({{"ok", false}, {"issue", "invalid"}});
    return 1;
  }
  // An unknown operation prints nothing, which the host sees as a storage failure.
  return 2;
}

}  // namespace nv::tunnel
