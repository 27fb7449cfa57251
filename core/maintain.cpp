#include "core/maintain.hpp"

namespace nv::core {

// No exit-server transport is wired in yet: the device stays open, without a session,
// until the engine is stopped.
boost::asio::awaitable<Error> Maintain(ContextPtr ctx, std::shared_ptr<Session> device, Options,
                                       RecoveryOptions) {
  co_await waitDone(ctx);
  device->Close();
  co_return nullptr;
}

}  // namespace nv::core
