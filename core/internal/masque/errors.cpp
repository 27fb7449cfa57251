#include "core/internal/masque/errors.hpp"

#include <cerrno>

#include "core/net/quic.hpp"

namespace nv::masque {

namespace {
const char* const udpWriteSyscalls[] = {"sendmsg", "sendto"};
}

bool localUDPPathError(const Error& err) {
  return find(err, [](const ErrorNode& n) {
           if (n.code.category() != std::generic_category() && n.code.category() != std::system_category())
             return false;
           return n.code.value() == ECONNREFUSED || n.code.value() == EMSGSIZE;
         }) != nullptr;
}

Error classifyHandshake(const ContextPtr& ctx, const Error& err, const std::string& network,
                        const std::string& local, const std::string& remote) {
  if (ctx && ctx->err()) return ctx->err();
  if (auto q = net::quicError(err); q && !q->application) {
    if (q->code >= 0x100 && q->code <= 0x1ff) return errorf("%w: %w", {ErrPolicy, err});
    if (q->remote) return err;
    if (q->code == 1) {
      for (const char* sc : udpWriteSyscalls) {
        auto text = net::udpWriteErrorText(network, local, remote, sc, std::make_error_code(std::errc::message_size));
        if (q->reason == text) return errorf("%w: %w", {ErrUDPPath, err});
      }
    }
  }
  if (is(err, net::ErrQuicHandshakeTimeout) || is(err, net::ErrQuicIdleTimeout) || localUDPPathError(err))
    return errorf("%w: %w", {ErrUDPPath, err});
  return err;
}

}  // namespace nv::masque
