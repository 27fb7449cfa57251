// The CONNECT-IP packet session: capsules on the request stream, one IP packet per HTTP
// datagram (Context ID 0), and the watcher that holds the server to the profile for the
// session's whole life.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/base/context.hpp"
#include "core/internal/masque/capsule.hpp"
#include "core/internal/masque/profile.hpp"
#include "core/session/session.hpp"

namespace nv::masque {

// What the session needs of the request stream.
class WireStream {
 public:
  virtual ~WireStream() = default;
  virtual void CancelRead(uint64_t code) = 0;
  virtual void CancelWrite(uint64_t code) = 0;
  // The next bytes of the capsule stream; an error at its end.
  virtual boost::asio::awaitable<Result<std::vector<uint8_t>>> Read(ContextPtr ctx) = 0;
  virtual boost::asio::awaitable<Result<std::vector<uint8_t>>> ReceiveDatagram(ContextPtr ctx) = 0;
  // One datagram: prefix then payload (copied, so both may go once the call returns).
  virtual Error SendDatagram(std::span<const uint8_t> prefix, std::span<const uint8_t> payload) = 0;
  virtual Error Write(std::span<const uint8_t> bytes) = 0;
};

inline constexpr uint64_t kH3RequestCancelled = 0x10c;

// Reads whole capsules off a wire through one parser.
class CapsuleReader {
 public:
  explicit CapsuleReader(std::shared_ptr<WireStream> wire) : wire_(std::move(wire)) {}
  boost::asio::awaitable<Result<Capsule>> readCapsule(ContextPtr ctx);

 private:
  std::shared_ptr<WireStream> wire_;
  CapsuleParser parser_;
};

// The server's first capsules: at least one accepted ADDRESS_ASSIGN and ROUTE_ADVERTISEMENT
// within 64 capsules.
boost::asio::awaitable<Error> receiveInitial(const Profile& p, CapsuleReader& r, ContextPtr ctx);

class Stream : public core::Session, public std::enable_shared_from_this<Stream> {
 public:
  static std::shared_ptr<Stream> newStream(const boost::asio::any_io_executor& ex, ContextPtr ctx,
                                           std::shared_ptr<WireStream> wire, bool server,
                                           std::function<void()> onClose, Profile policy);
  ~Stream() override;

  boost::asio::awaitable<Result<Packet>> ReadPacket() override;
  boost::asio::awaitable<Error> WritePacket(Packet packet) override;
  Error Close() override;
  // Runs until the session ends; its first error ends the session.
  boost::asio::awaitable<void> controls(std::shared_ptr<CapsuleReader> reader);

  const ContextPtr& context() const { return ctx_; }

 private:
  Stream() = default;
  ContextPtr ctx_;
  Canceler cancel_;
  std::shared_ptr<WireStream> wire_;
  Profile policy_;
  bool server_ = false;
  std::atomic<bool> closeOnce_{false};
  std::function<void()> onClose_;
  DoneRegistration endHook_;
};

}  // namespace nv::masque
