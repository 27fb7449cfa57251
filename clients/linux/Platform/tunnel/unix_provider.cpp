/*
 * Carries one provider message and one reply per connection over a Unix socket, and reads tunnel
 * configurations from a JSON file. The sending side connects, checks who runs the host and writes
 * on the caller's thread, then leaves the reply to a detached thread. The host side accepts on one
 * thread and reads each message on another; the handler may answer at once or keep the reply
 * function for later. Both directions use a four-byte length before the body, and an empty body
 * stands for no data.
 */
#include "clients/linux/Platform/tunnel/unix_provider.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "clients/linux/Platform/settings/directories.hpp"
#include "clients/linux/Platform/settings/settings.hpp"
#include "core/base/base64.hpp"

namespace nv::platform {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// How long the host waits for a client to finish writing its message.
constexpr auto messageReadLimit = std::chrono::seconds(5);

// Call it before anything else can change errno, which is read here.
[[noreturn]] void throwErrno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// It can be neither copied nor moved, so shared holders go through a shared_ptr, and handing the
// descriptor on means setting fd to -1.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Clearing the structure first leaves the copied path terminated by a zero byte. False for a path
// that is empty, contains a zero byte or leaves no room for the terminator.
bool socketAddress(const fs::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const auto& s = path.native();
  if (s.empty() || s.size() >= sizeof addr.sun_path || s.find('\0') != std::string::npos) return false;
  std::memcpy(addr.sun_path, s.data(), s.size());
  return true;
}

// The kernel supplies the user id, so it does not depend on anything the peer sends.
std::optional<uid_t> peerUid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
  return cred.uid;
}

// Reads exactly n bytes before the deadline; false on end of stream, error or time-out.
bool readExactly(int fd, uint8_t* out, size_t n, Clock::time_point deadline) {
  while (n > 0) {
    // The deadline covers the n bytes together: a peer sending one byte at a time gains no extra
    // time.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, int(std::min<long long>(left, 60'000)));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) continue;  // the loop checks the deadline again
    ssize_t r = ::recv(fd, out, n, 0);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) return false;
    out += r;
    n -= size_t(r);
  }
  return true;
}

// One frame, or none when the stream ends early, times out or announces more than frameLimit.
std::optional<Bytes> readFrame(int fd, Clock::time_point deadline) {
  uint8_t head[4];
  if (!readExactly(fd, head, 4, deadline)) return std::nullopt;
  // The length is big-endian: the bytes 0, 0, 1, 2 announce 258.
  uint32_t len = uint32_t(head[0]) << 24 | uint32_t(head[1]) << 16 | uint32_t(head[2]) << 8 | head[3];
  // Checked before the body is allocated, so an announced length alone cannot claim more memory
  // than the limit.
  if (len > frameLimit) return std::nullopt;
  Bytes body(len);
  if (len > 0 && !readExactly(fd, body.data(), len, deadline)) return std::nullopt;
  return body;
}

// Writes the form that readFrame takes apart. After a false result part of the frame may already
// be sent, so the connection cannot carry another one.
bool writeFrame(int fd, const Bytes& data) {
  if (data.size() > frameLimit) return false;
  uint32_t len = uint32_t(data.size());
  Bytes frame = {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)};
  frame.insert(frame.end(), data.begin(), data.end());
  size_t off = 0;
  while (off < frame.size()) {
    // MSG_NOSIGNAL makes a closed peer an error here instead of a SIGPIPE for the process.
    ssize_t w = ::send(fd, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    off += size_t(w);
  }
  return true;
}

void setSendTimeout(int fd, std::chrono::seconds s) {
  timeval tv{s.count(), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

std::optional<fs::path> tunnelSocketPath() {
  // A relative or empty setting is passed over, not resolved against the working directory.
  if (auto s = settings::get("NeravelTunnelSocket"); s && !s->empty() && s->front() == '/') return fs::path(*s);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // Without an absolute runtime directory there is no default. With /run/user/1000 the result is
  // /run/user/1000/neravel/tunnel.sock.
  if (!runtime || *runtime != '/') return std::nullopt;
  return fs::path(runtime) / "neravel" / "tunnel.sock";
}

// ---- the application's side

UnixProviderSession::UnixProviderSession(fs::path socket, std::chrono::milliseconds readLimit)
    : socket_(std::move(socket)), readLimit_(readLimit) {}

// Failures up to the end of the write are thrown and reply is then not called. After that the
// outcome arrives through reply alone, and a time-out or a broken stream looks the same as a host
// that sent no data.
void UnixProviderSession::sendProviderMessage(Bytes message, std::function<void(std::optional<Bytes>)> reply) {
  if (message.size() > frameLimit) throw ProviderError("message too long");
  sockaddr_un addr;
  if (!socketAddress(socket_, addr)) throw ProviderError("invalid tunnel host socket path");
  // Shared so that the reader thread can keep the connection open after this call returns.
  auto fd = std::make_shared<Fd>(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd->fd < 0) throw ProviderError(std::string("socket: ") + std::strerror(errno));
  if (::connect(fd->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw ProviderError(std::string("the tunnel host is not reachable: ") + std::strerror(errno));
  // The message carries the owner token: only a host of this user, or the system's, may read it.
  auto uid = peerUid(fd->fd);
  // Checked after connecting, when the kernel knows the other side, and before the first byte is
  // written.
  if (!uid || (*uid != ::geteuid() && *uid != 0)) throw ProviderError("the tunnel host runs as another user");
  setSendTimeout(fd->fd, std::chrono::seconds(5));
  if (!writeFrame(fd->fd, message)) throw ProviderError(std::string("send: ") + std::strerror(errno));
  // The reply's time starts after the message is sent, so a slow send does not shorten it.
  auto deadline = Clock::now() + readLimit_;
  // The thread captures no part of the session object, so the session may go while a reply is
  // still awaited.
  std::thread([fd, deadline, reply = std::move(reply)] {
    auto frame = readFrame(fd->fd, deadline);
    // The host answers "no data" with an empty frame; callers get it as none.
    if (frame && frame->empty()) frame.reset();
    reply(std::move(frame));
  }).detach();
}

// ---- the tunnel host's side

struct ProviderMessageServer::Shared {
  // Set before the accept thread starts and only called afterwards, possibly by several connection
  // threads at once.
  Handler handler;
  std::mutex mu;
  std::condition_variable idle;
  // Connections whose thread has not yet finished reading and running the handler, guarded by mu.
  // A reply kept for later is not counted.
  int reading = 0;
};

namespace {

// One accepted connection; closed when the last holder (the reader or a pending reply) lets go.
struct Connection {
  Fd fd;
  std::mutex mu;
  // Guarded by mu; the first answer wins and later ones are dropped.
  bool answered = false;
  explicit Connection(int f) : fd(f) {}
  // The handler's reply and the fallback for an unhandled message may come from different threads;
  // the lock lets just one frame out. No data is sent as an empty frame, four zero bytes.
  void answer(const std::optional<Bytes>& data) {
    std::lock_guard lk(mu);
    if (answered) return;
    answered = true;
    writeFrame(fd.fd, data.value_or(Bytes{}));
  }
};

}  // namespace

ProviderMessageServer::ProviderMessageServer(fs::path path, Handler handler)
    : path_(std::move(path)), shared_(std::make_shared<Shared>()) {
  shared_->handler = std::move(handler);
  sockaddr_un addr;
  if (!socketAddress(path_, addr)) throw std::system_error(ENAMETOOLONG, std::generic_category(), "socket path");
  settings::makeDirectories(path_.parent_path(), 0700);
  struct stat st {};
  // lstat looks at the path itself, so a symbolic link there is an error even when it leads to a
  // socket.
  if (::lstat(path_.c_str(), &st) == 0) {
    // Only a socket left by an earlier host is replaced; anything else at the path is an error.
    if (!S_ISSOCK(st.st_mode)) throw std::system_error(EEXIST, std::generic_category(), "socket path is taken");
    ::unlink(path_.c_str());
  }
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.fd < 0) throwErrno("socket");
  // bind creates the socket file, so the failures after this point remove it again.
  if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throwErrno("bind");
  // Set before listen: until then connects are refused, so no client gets in under the mode bind
  // gave the file.
  if (::chmod(path_.c_str(), 0600) != 0) {
    ::unlink(path_.c_str());
    throwErrno("chmod socket");
  }
  if (::listen(listener.fd, 16) != 0) {
    ::unlink(path_.c_str());
    throwErrno("listen");
  }
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    ::unlink(path_.c_str());
    throwErrno("pipe");
  }
  // The server owns the descriptor from here; -1 stops the local owner from closing it.
  listen_ = listener.fd;
  listener.fd = -1;
  thread_ = std::thread([this] { acceptLoop(); });
}

// The accept thread must end first, so that the reading count can only fall. The wait then lasts
// until running handlers return, but not for replies they kept: those hold their own connection
// and can still be sent after the server is gone.
ProviderMessageServer::~ProviderMessageServer() {
  char b = 1;
  (void)!::write(wake_[1], &b, 1);
  thread_.join();
  {
    std::unique_lock lk(shared_->mu);
    shared_->idle.wait(lk, [&] { return shared_->reading == 0; });
  }
  ::close(listen_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  ::unlink(path_.c_str());
}

void ProviderMessageServer::acceptLoop() {
  for (;;) {
    pollfd p[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake pipe is looked at first, so a stop wins over a connection that is waiting.
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors: the pending connection stays readable, so do not spin on it.
      if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    auto uid = peerUid(fd);
    // Stricter than the sending side: for a host running as user 1000, even a client running as
    // root is closed.
    if (!uid || *uid != ::geteuid()) {
      ::close(fd);
      continue;
    }
    setSendTimeout(fd, std::chrono::seconds(5));
    auto conn = std::make_shared<Connection>(fd);
    {
      std::lock_guard lk(shared_->mu);
      // Counted before the thread starts; otherwise the destructor could see zero while a reader
      // is about to run.
      ++shared_->reading;
    }
    // Captures the shared state rather than the server, so the lock and the condition outlive the
    // server if this thread is still leaving them.
    std::thread([conn, shared = shared_] {
      auto message = readFrame(conn->fd.fd, Clock::now() + messageReadLimit);
      if (message) {
        // The reply function holds the connection. If the handler accepts the message but drops
        // the function uncalled, the connection closes without a frame and the sender gets none.
        auto reply = [conn](std::optional<Bytes> data) { conn->answer(data); };
        bool handled = false;
        try {
          handled = shared->handler(*message, reply);
        } catch (...) {
        }
        // Reached when the handler declines or throws. If it had already replied, this does
        // nothing.
        if (!handled) conn->answer(std::nullopt);
      }
      std::lock_guard lk(shared->mu);
      if (--shared->reading == 0) shared->idle.notify_all();
    }).detach();
  }
}

// ---- tunnel configurations

FileTunnelManagers::FileTunnelManagers(fs::path file) : file_(std::move(file)) {}

// An empty path when there is no settings path, which loadAll takes as no configurations.
fs::path FileTunnelManagers::defaultFile() {
  auto config = settings::configPath();
  if (config.empty()) return {};
  return fs::path(config).parent_path() / "tunnels.json";
}

namespace {

// Turns one JSON value into text, a flag, an integer or bytes. Fractions, null, arrays and other
// objects throw.
ProviderValue configValue(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>();
  // The parser keeps non-negative integers as unsigned, so they need a range check:
  // 9223372036854775807 passes, one more is refused instead of turning negative.
  if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX)))
    return v.get<int64_t>();
  // JSON has no byte strings, so they are written as an object with this single member: {"base64":
  // "AQID"} gives the bytes 1, 2, 3. Text that does not decode falls through to the error.
  if (v.is_object() && v.size() == 1 && v.contains("base64") && v["base64"].is_string()) {
    auto bytes = base64::decode(v["base64"].get<std::string>());
    if (bytes) return *bytes;
  }
  throw ProviderError("tunnel configuration value of unknown form");
}

}  // namespace

// Builds the list anew from the file on each call, in the file's order. One malformed entry fails
// the whole load, so callers never get a partial list.
std::vector<TunnelProviderManager> FileTunnelManagers::loadAll() {
  if (file_.empty()) return {};
  struct stat st {};
  // A missing file is an empty list; other stat failures go on to the open below, which reports a
  // file it cannot read.
  if (::stat(file_.c_str(), &st) != 0 && errno == ENOENT) return {};
  std::ifstream in(file_, std::ios::binary);
  if (!in) throw ProviderError("tunnel configurations cannot be read");
  std::ostringstream buf;
  buf << in.rdbuf();
  // Parsing without exceptions gives a discarded value on bad JSON, so that case ends in a
  // ProviderError too.
  auto j = nlohmann::json::parse(buf.str(), nullptr, false);
  if (j.is_discarded() || !j.is_array()) throw ProviderError("tunnel configurations are not a JSON array");
  std::vector<TunnelProviderManager> out;
  for (const auto& e : j) {
    if (!e.is_object()) throw ProviderError("tunnel configuration is not an object");
    TunnelProviderManager m;
    // A missing field or one of the wrong type stays unset, while a bad value inside
    // providerConfiguration throws.
    if (auto id = e.find("providerBundleIdentifier"); id != e.end() && id->is_string())
      m.providerBundleIdentifier = id->get<std::string>();
    if (auto c = e.find("providerConfiguration"); c != e.end() && c->is_object()) {
      ProviderConfiguration config;
      for (const auto& [k, v] : c->items()) config[k] = configValue(v);
      m.providerConfiguration = std::move(config);
    }
    std::optional<fs::path> socket;
    // An entry may name its own socket, which is taken as written; otherwise the common path
    // applies.
    if (auto s = e.find("socket"); s != e.end() && s->is_string()) socket = fs::path(s->get<std::string>());
    else socket = tunnelSocketPath();
    // With no socket path from either source, the configuration is still listed, but without a
    // connection.
    if (socket) m.connection = std::make_shared<UnixProviderSession>(*socket);
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace nv::platform
