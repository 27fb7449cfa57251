// The packet-device shape shared by tunnel sessions, the split router and the engine's
// packet queues: one IP packet per call.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/base/error.hpp"
#include "core/base/packet_queue.hpp"

namespace nv::core {

using nv::Packet;

// A device or session returns it for a packet it cannot carry; the packet is then dropped
// and the flow goes on.
inline const Error ErrPacketTooLarge = makeError("packet exceeds interface MTU");

class Session {
 public:
  virtual ~Session() = default;
  virtual boost::asio::awaitable<Result<Packet>> ReadPacket() = 0;
  virtual boost::asio::awaitable<Error> WritePacket(Packet packet) = 0;
  // Idempotent; never fails for devices that have nothing to flush.
  virtual Error Close() = 0;
};

// The supervisor's name for the same shape.
using Endpoint = Session;

}  // namespace nv::core
