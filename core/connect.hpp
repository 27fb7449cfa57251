// One authenticated packet session with the exit server from one Options record.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/base/context.hpp"
#include "core/session/options.hpp"
#include "core/session/session.hpp"

namespace nv::core {

using ConnectFunc =
    std::function<boost::asio::awaitable<Result<std::shared_ptr<Session>>>(ContextPtr, Options)>;

boost::asio::awaitable<Result<std::shared_ptr<Session>>> Connect(ContextPtr ctx, Options options);

// The option checks Connect makes before any network activity; every refusal wraps ErrPolicy.
Error checkOptions(const Options& options);

// Refreshed options may replace the running ones only when nothing but the token, the trust
// certificates' content and the ECH list's content changed.
Result<Options> updateCredentials(const Options& current, const Options& refreshed);

// Whether encrypted client hello is in use: demanded, or a list given (even an empty one).
bool echInUse(const Options& o);

}  // namespace nv::core
