/*
 * Runs the program in a rig of network namespaces and lets a test talk to it through two pipes.
 * The constructor builds the rig, portal, catalogue and home; storeImported() may follow, and
 * start() then writes the configuration and launches the program. Commands go down one pipe with a
 * growing id, while a reader thread appends each line from the other to a list shared under a
 * mutex and wakes the waiters, which search it by id or by property. A failed setup step leaves
 * its reason in error(), which has to be empty before the portal is used or start() is called.
 */
#include "tests/road/headless_road.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "clients/linux/Platform/secrets/secret_store.hpp"
#include "clients/linux/Shared/profiles/profile_store.hpp"
#include "tests/portal/profile_documents.hpp"

namespace nv::road {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace host = nv::testing::host;

namespace {

// Used both for storing the imported profile and in the program's configuration; the two have to
// agree for the program to find that profile.
constexpr const char* kGroup = "group.test";

struct ExitOf {
  const char* transport;
  char letter;
};
ExitOf exitOf(int n) {
  if (n == 2) return {"h2", 'B'};
  if (n == 3) return {"h3", 'C'};
  return {"h3", 'A'};
}

using nv::testing::netns::readAll;

// The iterator does not yield the root itself, so that is changed separately. An iterator error
// ends the walk instead of throwing, and lchown changes a symbolic link rather than its target.
void chownTree(const std::string& root, uid_t uid) {
  std::error_code ec;
  ::chown(root.c_str(), uid, uid);
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); it.increment(ec))
    ::lchown(it->path().c_str(), uid, uid);
}

}  // namespace

// The profile documents hold the tunnel's IPv4 address only, so the HTTP/3 exits assign no more.
HeadlessRoad::HeadlessRoad(uid_t uid) : uid_(uid) {
  rig_ = std::make_unique<host::HostRig>(host::RigOptions{.ipv6Profile = false, .mtu = 1280, .thirdExit = true, .publicResolver = true});
  if (!rig_->error().empty()) {
    error_ = rig_->error();
    return;
  }
  if (!rig_->startHost()) {
    error_ = rig_->error();
    return;
  }
  pkiDir_ = rig_->dir() + "/portal-pki";
  pki_ = std::make_unique<testing::CertificateFiles>(testing::CertificateFiles::make(pkiDir_, {host::kDomestic4}));
  // A socket belongs to the network namespace of the thread that creates it, so the portal is
  // built on a thread inside the isp namespace.
  bool made = nv::testing::netns::onThreadIn(rig_->isp(), [&] {
    testing::PortalOptions o;
    o.address = host::kDomestic4;
    o.host = host::kDomestic4;
    portal_ = std::make_unique<testing::FakePortal>(*pki_, o);
  });
  if (!made || !portal_) {
    error_ = "the portal did not start in the isp namespace";
    return;
  }
  portal_->addUser({kUser, std::string(kEmail), std::nullopt, 500, std::string(kSubscription)});
  std::vector<testing::PortalServer> catalogue;
  for (int n = 1; n <= 3; ++n) {
    auto e = exitOf(n);
    auto& h3 = rig_->exit("h3", e.letter);
    auto& h2 = rig_->exit("h2", e.letter);
    // Origin and dial address come from the h3 entry for server 2 as well, where only the
    // transport word says h2. The CAs of both entries are joined, so a certificate from either can
    // be verified.
    testing::ExitEndpoint end{h3.origin(), h3.dialAddress(), h3.caPEM() + h2.caPEM(), e.transport, testing::profileToken(n)};
    catalogue.push_back({serverID(n), serverName(n), "Neravel-Connect", std::nullopt, std::nullopt,
                         testing::profileDocument(end, testing::ProfileForm::bundle)});
  }
  portal_->setCatalogue(kSubscription, std::move(catalogue));

  home_ = rig_->dir() + "/headless-home";
  fs::create_directories(home_ + "/.local/share");
  ::chmod(home_.c_str(), 0700);
}

// The order matters. Closing the input lets the program finish by itself, within 10 seconds polled
// every 20 ms, before it is killed. Only its end closes the output pipe and lets the reader thread
// return, so the join comes after the wait, and the descriptor is closed once nobody reads from
// it. The portal goes before the rig whose namespace it lives in.
HeadlessRoad::~HeadlessRoad() {
  if (in_ >= 0) ::close(in_);
  if (pid_ > 0) {
    // The program ends once its input has ended and every command is answered.
    int status = 0;
    bool ended = false;
    for (auto until = Steady::now() + 10s; Steady::now() < until;) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        ended = true;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    if (!ended) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  if (reader_.joinable()) reader_.join();
  if (out_ >= 0) ::close(out_);
  portal_.reset();
  rig_.reset();
}

std::string HeadlessRoad::serverID(int n) { return "c0ffee00-0000-4000-8000-00000000000" + std::to_string(n); }
std::string HeadlessRoad::serverName(int n) { return n == 1 ? "Alpha" : n == 2 ? "Beta" : "Gamma"; }

std::string HeadlessRoad::launch(int n) const {
  auto e = exitOf(n);
  return rig_->launch(e.transport, e.letter);
}

// Has to run before start(): the files are created under the test's own user, and start() then
// hands the whole home to the unprivileged one. An exception becomes false with its text in
// error().
bool HeadlessRoad::storeImported(const std::string& launch) {
  try {
    std::string root = home_ + "/.local/share/neravel/secrets";
    fs::create_directories(root);
    ::chmod(root.c_str(), 0700);
    app::ProfileStore store(std::make_shared<platform::FileSecretStore>(root), kGroup);
    store.write(app::SavedProfile(app::Bytes(launch.begin(), launch.end())));
    return true;
  } catch (const std::exception& e) {
    error_ = std::string("storing the imported profile: ") + e.what();
    return false;
  }
}

bool HeadlessRoad::start() {
  config_ = rig_->dir() + "/headless.conf";
  std::ofstream(config_) << "NeravelSiteAPI = " << portal_->origin() << "\nNeravelSubscriptionAPI = " << portal_->subscriptions()
                         << "\nNeravelTunnelSocket = " << rig_->socket() << "\nNeravelKeychainGroup = " << kGroup
                         << "\nNeravelAppGroup = " << kGroup << "\n";
  ::chmod(config_.c_str(), 0644);
  // The system's roots with the portal's test CA, mounted over the system's file for this process.
  ca_ = rig_->dir() + "/headless-roots.pem";
  std::ofstream(ca_) << readAll("/etc/ssl/certs/ca-certificates.crt") << "\n" << pki_->caPEM;
  ::chmod(ca_.c_str(), 0644);
  chownTree(home_, uid_);
  log_ = rig_->dir() + "/headless.log";

  std::string ids = std::to_string(uid_);
  // The mount needs privileges, so it comes before setpriv gives them up. With exec the shell is
  // replaced rather than kept as a parent, so the pid from launch() is the program's own and the
  // destructor waits for and kills the right process.
  std::string inner = "mount --bind " + ca_ + " /etc/ssl/certs/ca-certificates.crt && exec /usr/bin/setpriv --reuid=" + ids +
                      " --regid=" + ids + " --clear-groups --inh-caps=-all -- " + NV_NERAVEL + " --headless";
  std::vector<std::string> env = {"HOME=" + home_, "NERAVEL_CONFIG=" + config_, "XDG_DATA_HOME=" + home_ + "/.local/share"};
  int in[2], out[2];
  // Close-on-exec keeps our ends out of the program. If it inherited the write end of its own
  // input, that input would never end and the destructor would have to kill it.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return error_ = "pipe", false;
  pid_t pid = nv::testing::netns::launch(rig_->os(), {"/bin/sh", "-c", inner}, log_, env, in[0], out[1]);
  ::close(in[0]);
  ::close(out[1]);
  if (pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    return error_ = "fork", false;
  }
  pid_ = pid;
  in_ = in[1];
  out_ = out[0];
  reader_ = std::thread([this] { read(); });
  // Up once it answers.
  auto state = command("state", Json::object(), 60s);
  if (state.is_null() || state.value("outcome", "") != "value") return error_ = "the program did not answer: " + log(), false;
  return true;
}

void HeadlessRoad::read() {
  std::string pending;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] != '\n') {
        pending.push_back(buf[i]);
        continue;
      }
      // Parsing without exceptions matters here, as one leaving the thread would terminate the
      // test process. A line that does not parse is kept as a plain string, so it still counts in
      // count(), while the waiters skip it because it is not an object.
      auto j = Json::parse(pending, nullptr, false);
      pending.clear();
      std::lock_guard lk(mu_);
      lines_.push_back({Steady::now(), j.is_discarded() ? Json("unreadable") : j});
      cv_.notify_all();
    }
  }
  // Wakes the waiters for good: with the output ended no further line can come, so they return
  // instead of sitting out their limit.
  std::lock_guard lk(mu_);
  ended_ = true;
  cv_.notify_all();
}

int HeadlessRoad::send(const std::string& name, Json arguments) {
  int id;
  {
    std::lock_guard lk(mu_);
    id = ++nextID_;
  }
  std::string line = Json{{"command", name}, {"arguments", std::move(arguments)}, {"id", id}}.dump() + "\n";
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(in_, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += size_t(n);
  }
  return id;
}

Json HeadlessRoad::result(int id, std::chrono::seconds limit) {
  std::unique_lock lk(mu_);
  Json found;
  // The whole list is searched on every wake, so a result that arrived before this call is found
  // too. The search runs before ended_ is looked at, which still finds an answer among the last
  // lines. Null means the limit passed or the output ended.
  cv_.wait_for(lk, limit, [&] {
    for (const auto& l : lines_)
      if (l.json.is_object() && l.json.value("id", Json()) == id && l.json.contains("outcome")) {
        found = l.json;
        return true;
      }
    return ended_;
  });
  return found;
}

Json HeadlessRoad::command(const std::string& name, Json arguments, std::chrono::seconds limit) {
  return result(send(name, std::move(arguments)), limit);
}

std::optional<HeadlessRoad::Line> HeadlessRoad::published(const std::string& property,
                                                          const std::function<bool(const Json&)>& match,
                                                          std::chrono::seconds limit, size_t from) {
  std::unique_lock lk(mu_);
  std::optional<Line> found;
  // Taking count() before an action and passing it as from keeps earlier values of the property
  // from matching. The match function runs with the mutex held, so it must not call lines(),
  // count() or send(), which take the same mutex.
  cv_.wait_for(lk, limit, [&] {
    for (size_t i = from; i < lines_.size(); ++i) {
      const auto& j = lines_[i].json;
      if (j.is_object() && j.value("published", "") == property && match(j["value"])) {
        found = lines_[i];
        return true;
      }
    }
    return ended_;
  });
  return found;
}

std::vector<HeadlessRoad::Line> HeadlessRoad::lines() {
  std::lock_guard lk(mu_);
  return lines_;
}

size_t HeadlessRoad::count() {
  std::lock_guard lk(mu_);
  return lines_.size();
}

std::string HeadlessRoad::log() const { return readAll(log_); }

}  // namespace nv::road
