// Pings to direct destinations: the request goes out over the physical interface and the
// answer comes back to the operating system as if the pinged address had sent it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/internal/split/addresses/addresses.hpp"
#include "core/internal/split/echo.hpp"
#include "core/internal/split/router.hpp"

namespace nv::split {
namespace asio = boost::asio;

void Router::echo(std::span<const uint8_t> packet, const IPAddr& source, const IPAddr& destination) {
  if (!path_.Echo) return;
  auto req = parseEchoRequest(packet);
  if (!req) return;
  IPAddr target = destination;
  if (isAlias(destination)) {
    auto real = aliases_.real(destination);
    if (!real) return;
    target = *real;
  } else if (!policy_->IP(destination)) {
    return;
  }
  if (!acquire()) return;
  (void)source;

  auto self = shared_from_this();
  auto ctx = pathContext();
  asio::co_spawn(
      ex_,
      [self, ctx, target, req = std::move(*req)]() -> asio::awaitable<void> {
        auto [bounded, cancel] = Context::withTimeout(ctx, self->tuning_.echoTimeout);
        std::vector<uint8_t> message = req.message;
        auto reply = co_await self->path_.Echo(std::move(bounded), target, std::move(message));
        cancel();
        if (!reply) co_return;
        auto answer = matchEchoReply(reply.value, req);
        if (!answer) co_return;
        auto out = echoReplyPacket(req, *answer);
        if (out.empty()) co_return;
        Error ignored = co_await self->write(std::move(out));
        (void)ignored;
      },
      [self](std::exception_ptr) { self->release(); });
}

}  // namespace nv::split
