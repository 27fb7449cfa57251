#include "core/internal/split/router.hpp"

namespace nv::split {

// Without direct routing every device packet is for the tunnel, unchanged.
boost::asio::awaitable<Result<Packet>> Router::ReadPacket() { return device_->ReadPacket(); }

boost::asio::awaitable<Error> Router::WritePacket(Packet packet) { return device_->WritePacket(std::move(packet)); }

Error Router::Close() {
  if (closed_.exchange(true)) return nullptr;
  return device_->Close();
}

Result<std::shared_ptr<Router>> New(ContextPtr, std::shared_ptr<core::Session> device, int,
                                    std::vector<IPAddr>, std::vector<IPAddr>,
                                    std::shared_ptr<const rupolicy::Policy>, DevicePath) {
  auto r = std::make_shared<Router>();
  r->device_ = std::move(device);
  return r;
}

}  // namespace nv::split
