/*
 * Runs one table of errors through all four judgements, so that a change in the order of tests in
 * one function shows up beside the others. The rows cover bare errors, wrapped ones, kinds, HTTP
 * statuses and errno values.
 */
#include "core/failure.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "core/base/errors.hpp"
#include "core/net/quic.hpp"
#include "core/net/tls.hpp"
#include "core/supervise.hpp"

namespace nv::core {
namespace {

// Builds an errno error in the generic category, one of the two that the errno lookup accepts.
Error sys(int e) { return makeError(std::error_code(e, std::generic_category()), "dial tcp"); }

TEST(Failure, Judgements) {
  // After the name and the error, each row gives the expected class, whether retrying is
  // pointless, whether another server may be tried, and the event result.
  struct Case {
    const char* name;
    Error err;
    const char* cls;
    bool permanent;
    bool next;
    const char* result;
  } cases[] = {
      {"none", nullptr, "", false, false, "ok"},
      {"503", withStatus(503, errorf("exit server temporarily unavailable")), "connection", false, true, "connection"},
      {"429", withStatus(429, errorf("too many requests")), "connection", false, false, "connection"},
      {"403 admission", withStatus(403, ErrAdmission), "admission", true, false, "admission"},
      {"200 incompatible", withStatus(200, errorf("%w: incompatible response", {ErrPolicy})), "policy", true, false,
       "policy"},
      {"admission", ErrAdmission, "admission", true, false, "admission"},
      {"startup deadline", ErrDeadlineExceeded, "timeout", false, true, "timeout"},
      {"cancelled", ErrCanceled, "connection", false, false, "closed"},
      {"refused", sys(ECONNREFUSED), "connection", false, true, "refused"},
      {"reset", errorf("read: %w", {sys(ECONNRESET)}), "connection", false, true, "reset"},
      {"unreachable", sys(ENETUNREACH), "connection", false, true, "unreachable"},
      {"mtu", sys(EMSGSIZE), "connection", false, true, "mtu"},
      {"path", ErrPathUnresponsive, "path_unresponsive", false, true, "path_unresponsive"},
      {"certificate", withKinds(kindCertificate, makeError("x509: unknown authority")), "certificate", true, true,
       "certificate"},
      {"ech", withKinds(kindECHRejected, makeError("tls: ech rejected")), "ech", true, true, "ech"},
      {"dns", withKinds(kindDNS, makeError("lookup failed")), "dns", false, true, "dns"},
      {"closed", errorf("write: %w", {ErrClosed}), "connection", false, true, "closed"},
      {"eof", withKinds(kindEOF, makeError("unexpected EOF")), "connection", false, true, "eof"},
      {"tls eof", errorf("read: %w", {net::ErrUnexpectedEOF}), "connection", false, true, "eof"},
      {"tls certificate", errorf("%w: unable to get local issuer certificate", {ErrCertificate}), "certificate",
       true, true, "certificate"},
      {"tls ech", errorf("%w", {ErrECHRejected}), "ech", true, true, "ech"},
      {"permission", sys(EPERM), "connection", false, false, "connection"},
      // QUIC's crypto close codes are refusals, but the TLS cause inside decides the class.
      {"quic certificate", errorf("%w: %w", {ErrPolicy, errorf("quic: %w", {ErrCertificate})}), "certificate",
       true, false, "certificate"},
      {"quic ech", errorf("%w: %w", {ErrPolicy, errorf("quic: %w", {ErrECHRejected})}), "ech", true, false,
       "ech"},
  };
  // The row name is printed on failure, because the loop reports the same source position for
  // every row.
  for (const auto& c : cases) {
    EXPECT_EQ(FailureClass(c.err), c.cls) << c.name;
    EXPECT_EQ(permanentFailure(c.err), c.permanent) << c.name;
    // Permanent does not imply staying put: a bare certificate or ECH failure is permanent yet
    // allows another server, while the same cause inside ErrPolicy allows none.
    EXPECT_EQ(CanTryNext(c.err), c.next) << c.name;
    // The result is often finer than the class: ECONNREFUSED has class "connection" but result
    // "refused", and a cancelled start gives "closed".
    EXPECT_EQ(connectionResult(c.err), c.result) << c.name;
  }
}

}  // namespace
}  // namespace nv::core
