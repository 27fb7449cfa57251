// Keeps a session to the exit server up for the engine host: the supervisor's policy, the
// refresh before every dial and the fallback to HTTP/2 after a silent HTTP/3 session.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/base/context.hpp"
#include "core/connect.hpp"
#include "core/session/options.hpp"
#include "core/recovery.hpp"
#include "core/session/session.hpp"

namespace nv::core {

// Returns what the supervisor returns: a start refusal, or the cause that ended it.
boost::asio::awaitable<Error> Maintain(ContextPtr ctx, std::shared_ptr<Session> device, Options options,
                                       RecoveryOptions recovery);
// The same with the connect of each attempt given.
boost::asio::awaitable<Error> MaintainWith(ContextPtr ctx, std::shared_ptr<Session> device, Options options,
                                           RecoveryOptions recovery, ConnectFunc connect);

}  // namespace nv::core
