/*
 * Runs one packet session over a request stream, with capsules arriving as stream bytes and IP
 * packets as datagrams. newStream ties the session to a child context. When a write or a capsule
 * fails fatally, its error goes into that context, and the packet calls check there before they
 * touch the wire. Endings meet in Close, reached from the context hook, the destructor, the
 * control loop and callers, and closeOnce_ lets the first one do the work.
 */
#include "core/internal/masque/stream.hpp"

#include "core/net/quic.hpp"
#include "core/net/varint.hpp"

namespace nv::masque {

namespace asio = boost::asio;

asio::awaitable<Result<Capsule>> CapsuleReader::readCapsule(ContextPtr ctx) {
  for (;;) {
    Capsule c;
    // The parser is asked before the wire, because one read may have brought several capsules or
    // just part of one.
    switch (parser_.next(c)) {
      case CapsuleParser::Status::capsule:
        co_return Result<Capsule>(std::move(c));
      case CapsuleParser::Status::tooLarge:
        co_return Result<Capsule>(errProfile);
      case CapsuleParser::Status::needMore:
        break;
    }
    auto bytes = co_await wire_->Read(ctx);
    if (!bytes) co_return Result<Capsule>(bytes.err);
    parser_.feed(bytes.value);
  }
}

asio::awaitable<Error> receiveInitial(const Profile& p, CapsuleReader& r, ContextPtr ctx) {
  bool assigned = false, routed = false;
  for (int i = 0; i < 64; ++i) {
    auto c = co_await r.readCapsule(ctx);
    if (!c) co_return c.err;
    // Checked before it is counted, so a refused capsule ends the wait. Accepted capsules of other
    // types still use up one of the 64 turns.
    if (auto err = validate(p, c.value)) co_return err;
    if (c.value.type == kAddressAssign) assigned = true;
    if (c.value.type == kRouteAdvertisement) routed = true;
    if (assigned && routed) co_return nullptr;
  }
  co_return errProfile;
}

std::shared_ptr<Stream> Stream::newStream(const asio::any_io_executor& ex, ContextPtr ctx,
                                          std::shared_ptr<WireStream> wire, bool server,
                                          std::function<void()> onClose, Profile policy) {
  auto s = std::shared_ptr<Stream>(new Stream());
  auto [c, cancel] = Context::withCancel(ctx);
  s->ctx_ = c;
  s->cancel_ = cancel;
  s->wire_ = std::move(wire);
  s->server_ = server;
  s->onClose_ = std::move(onClose);
  s->policy_ = std::move(policy);
  // Weak, since the stream owns the hook and a strong capture would keep it alive forever. The
  // hook comes last because Close uses the fields set above.
  std::weak_ptr<Stream> weak = s;
  s->endHook_ = s->ctx_->onDone(ex, [weak] {
    if (auto self = weak.lock()) self->Close();
  });
  return s;
}

Stream::~Stream() { Close(); }

asio::awaitable<Result<Packet>> Stream::ReadPacket() {
  auto keep = shared_from_this();
  for (;;) {
    if (ctx_->done()) co_return Result<Packet>(ctx_->cause());
    auto d = co_await wire_->ReceiveDatagram(ctx_);
    if (!d) co_return Result<Packet>(ctx_->done() ? ctx_->cause() : d.err);
    auto id = net::readVarint(d.value);
    // Zero may be spelled in more than one byte: 0x40 0x00 gives length 2, and both bytes are cut
    // off below.
    if (!id || id->value != 0) continue;
    std::span<const uint8_t> packet(d.value.data() + id->length, d.value.size() - id->length);
    if (packet.size() > kPacketLimit) continue;
    if (!allowed(policy_, packet, server_)) continue;
    if ((packet[0] >> 4) == 4 && !ipv4ChecksumOK(packet)) continue;
    // The datagram's own buffer becomes the packet.
    d.value.erase(d.value.begin(), d.value.begin() + static_cast<std::ptrdiff_t>(id->length));
    co_return Result<Packet>(std::move(d.value));
  }
}

asio::awaitable<Error> Stream::WritePacket(Packet packet) {
  auto keep = shared_from_this();
  if (ctx_->done()) co_return ctx_->cause();
  if (packet.size() > kPacketLimit) co_return core::ErrPacketTooLarge;
  // A packet the profile forbids is dropped but reported as sent, so the caller's loop goes on.
  // The direction flag is the reverse of ReadPacket's.
  if (!allowed(policy_, packet, !server_)) co_return nullptr;
  // The packet is ours: its hop count changes in place, and its bytes are copied once, into
  // the connection's queue, behind the context ID.
  if (!forward(packet)) co_return nullptr;
  static constexpr uint8_t kContextIP[1] = {0x00};
  Error err = wire_->SendDatagram(kContextIP, packet);
  if (err && is(err, net::ErrDatagramTooLarge)) {
    Error mtu = errorf("%w: path cannot carry the CONNECT-IP MTU", {ErrPolicy});
    cancel_(mtu);
    co_return mtu;
  }
  co_return err;
}

Error Stream::Close() {
  if (closeOnce_.exchange(true)) return nullptr;
  cancel_(nullptr);
  if (wire_) {
    wire_->CancelRead(kH3RequestCancelled);
    wire_->CancelWrite(kH3RequestCancelled);
  }
  if (onClose_) {
    // Moved out first, so whatever the callback captured is released when this block ends.
    auto f = std::move(onClose_);
    f();
  }
  return nullptr;
}

asio::awaitable<void> Stream::controls(std::shared_ptr<CapsuleReader> reader) {
  auto keep = shared_from_this();
  Error err;
  for (;;) {
    auto c = co_await reader->readCapsule(ctx_);
    if (!c) {
      err = c.err;
      break;
    }
    if ((err = validate(policy_, c.value))) break;
  }
  cancel_(err);
  Close();
}

}  // namespace nv::masque
