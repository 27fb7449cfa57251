// The package's errors. The refusals, the status mapping and the lease reading are the HTTP/2
// tunnel's own, so that both transports' failures are judged alike.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "core/base/errors.hpp"
#include "core/base/ip.hpp"
#include "core/internal/tunnel/lease.hpp"
#include "core/session/session.hpp"

namespace nv::masque {

inline const Error errProfile = errorf("%w: incompatible CONNECT-IP capsule", {ErrPolicy});

using HeaderList = tunnel::Headers;
using tunnel::AddressLease;
using tunnel::ReadAddressLease;
using tunnel::ResponseError;

// True when the chain holds ECONNREFUSED or EMSGSIZE.
bool localUDPPathError(const Error& err);
// The error to report for a failed QUIC dial.
Error classifyHandshake(const ContextPtr& ctx, const Error& err, const std::string& network,
                        const std::string& local, const std::string& remote);

}  // namespace nv::masque
