// Keeps sessions to the exit server up until the context ends.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/base/context.hpp"
#include "core/options.hpp"
#include "core/recovery.hpp"
#include "core/session.hpp"

namespace nv::core {

// Returns when ctx ends, or with an error when the supervisor cannot start or loses its
// device. The device is closed before it returns.
boost::asio::awaitable<Error> Maintain(ContextPtr ctx, std::shared_ptr<Session> device,
                                       Options options, RecoveryOptions recovery);

}  // namespace nv::core
