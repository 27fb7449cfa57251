/*
 * Sorts an engine failure into a class word, a retry verdict, a next-server verdict and an event
 * result. The order of the tests matters, because one error can match several of them: a
 * certificate failure may sit inside ErrPolicy. connectionResult starts from FailureClass and
 * refines only what that leaves general.
 */
#include "core/failure.hpp"

#include <cerrno>

#include "core/base/errors.hpp"
#include "core/net/quic.hpp"
#include "core/net/tls.hpp"
#include "core/supervise.hpp"

namespace nv::core {
namespace {

// The category is checked before the number, since the same value in another category, such as a
// resolver's, means something else.
bool hasErrno(const Error& err, std::initializer_list<int> codes) {
  return static_cast<bool>(find(err, [&](const ErrorNode& n) {
    if (!n.code) return false;
    // On Linux the generic and the system category both carry errno values.
    const auto& cat = n.code.category();
    if (cat != std::generic_category() && cat != std::system_category()) return false;
    for (int c : codes)
      if (n.code.value() == c) return true;
    return false;
  }));
}

bool canceled(const Error& err) { return is(err, ErrCanceled) || hasKind(err, kindCanceled); }
bool certificate(const Error& err) { return is(err, ErrCertificate) || hasKind(err, kindCertificate); }
bool echRejected(const Error& err) { return is(err, ErrECHRejected) || hasKind(err, kindECHRejected); }
bool endOfStream(const Error& err) {
  return is(err, net::ErrEOF) || is(err, net::ErrUnexpectedEOF) || hasKind(err, kindEOF);
}

}  // namespace

bool permanentFailure(const Error& err) {
  return is(err, ErrPolicy) || certificate(err) || echRejected(err);
}

std::string FailureClass(const Error& err) {
  if (!err) return "";
  if (is(err, ErrPathUnresponsive)) return "path_unresponsive";
  if (echRejected(err)) return "ech";
  if (certificate(err)) return "certificate";
  if (is(err, ErrAdmission)) return "admission";
  // ECH, certificate and admission errors have already returned, so only other ErrPolicy refusals
  // get this word.
  if (permanentFailure(err)) return "policy";
  if (hasKind(err, kindDNS)) return "dns";
  if (hasKind(err, kindTimeout) || hasErrno(err, {ETIMEDOUT})) return "timeout";
  return "connection";
}

bool CanTryNext(const Error& err) {
  if (!err || canceled(err) || hasKind(err, kindPermission) || hasErrno(err, {EACCES, EPERM})) return false;
  if (is(err, ErrAdmission)) return false;
  // A status decides before the policy test: 503 allows the next server, 429 does not.
  if (auto status = httpStatus(err)) return *status >= 500 && *status <= 599;
  return !is(err, ErrPolicy);
}

std::string connectionResult(const Error& err) {
  std::string cls = FailureClass(err);
  // "connection" and "path_unresponsive" fall through to the finer tests below and come back
  // unchanged if none matches.
  if (cls == "dns" || cls == "ech" || cls == "policy" || cls == "timeout" || cls == "admission" || cls == "certificate")
    return cls;
  if (!err) return "ok";
  if (hasErrno(err, {ENETDOWN, ENETUNREACH, EHOSTUNREACH})) return "unreachable";
  if (hasErrno(err, {ECONNREFUSED})) return "refused";
  if (hasErrno(err, {ECONNRESET})) return "reset";
  if (hasErrno(err, {EMSGSIZE})) return "mtu";
  if (is(err, ErrClosed) || hasKind(err, kindClosed) || canceled(err)) return "closed";
  if (endOfStream(err)) return "eof";
  return cls;
}

}  // namespace nv::core
