// The tunnel host's side of its socket: accepts connections, takes each peer's credentials
// from the kernel, reads length-framed JSON requests and hands them to the handler together
// with the connection's channel, on which the handler answers (now or later, from any thread)
// and may push events for as long as the peer stays connected.
//
// A frame that announces too much, a frame that is not a JSON object, or a frame not finished
// in time closes that connection only. Connections beyond the limits are closed at once.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "clients/linux/Platform/tunnel/socket_io.hpp"
#include "clients/linux/Platform/tunnel/wire.hpp"

namespace nv::platform {

class HostChannel {
 public:
  HostChannel(int fd, io::Peer peer) : fd_(fd), peer_(std::move(peer)) {}
  const io::Peer& peer() const { return peer_; }
  // Writes one frame; false once the connection is closed or the write fails.
  bool send(const wire::Json& message);
  bool open() const { return open_; }
  // Ends the connection; the peer sees the end of the stream.
  void close();
  int fd() const { return fd_.fd; }

 private:
  io::Fd fd_;
  io::Peer peer_;
  std::mutex mu_;
  std::atomic<bool> open_{true};
};

class HostServer {
 public:
  struct Limits {
    size_t connections = 64;
    size_t perUser = 16;
    // How long a peer may take to finish a frame it began.
    std::chrono::milliseconds frameTime = std::chrono::seconds(10);
  };

  class Handler {
   public:
    virtual ~Handler() = default;
    // One request; answer through the channel. An exception closes the connection.
    virtual void request(const std::shared_ptr<HostChannel>& channel, const wire::Json& request) = 0;
  };

  // Makes the socket's directory when missing (dirMode), replaces a stale socket and binds the
  // socket with socketMode. Throws std::system_error.
  HostServer(std::filesystem::path path, Handler& handler, mode_t socketMode, mode_t dirMode, Limits limits);
  // Stops accepting, ends every connection and waits for their threads, removes the socket.
  ~HostServer();
  HostServer(const HostServer&) = delete;
  HostServer& operator=(const HostServer&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  void acceptLoop();
  void serve(std::shared_ptr<HostChannel> channel);

  std::filesystem::path path_;
  Handler& handler_;
  Limits limits_;
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::map<HostChannel*, std::weak_ptr<HostChannel>> live_;
  std::map<uid_t, size_t> perUser_;
  bool stopping_ = false;
};

}  // namespace nv::platform
