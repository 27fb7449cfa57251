/*
 * Turns a small JSON document into the address and certificate text used for enrollment, or throws
 * the same configuration issue whatever went wrong. bundled() takes a path from the settings,
 * reads that file whole and hands its bytes to the constructor, which decodes the two texts first
 * and then checks the URL part by part. Callers therefore can't tell a missing file from a bad
 * field.
 */
#include "clients/linux/App/enrollment/enrollment_endpoint.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include <boost/url/parse.hpp>

#include "clients/linux/App/enrollment/enrollment_issue.hpp"
#include "clients/linux/Platform/settings/settings.hpp"
#include "clients/linux/Shared/common/json_decode.hpp"

namespace nv::app {
namespace {

[[noreturn]] void refuse() { throw EnrollmentIssue(EnrollmentIssue::Case::configuration); }

// The whole file, or none when it cannot be opened or read (a directory included).
std::optional<std::vector<uint8_t>> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::vector<uint8_t> out;
  uint8_t buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt the read before any byte arrives; that is retried, not taken for a
    // failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

}  // namespace

EnrollmentEndpoint::EnrollmentEndpoint(std::span<const uint8_t> document) {
  std::string urlText;
  try {
    Json doc = parseJson(std::string_view(reinterpret_cast<const char*>(document.data()), document.size()));
    requireObject(doc);
    urlText = requireString(doc, "url");
    pinnedPEM = requireString(doc, "trust_pem");
  } catch (const DecodeError&) {
    refuse();
  }
  auto parsed = boost::urls::parse_uri(urlText);
  if (!parsed) refuse();
  if (parsed->scheme() != "https") refuse();
  if (!parsed->has_authority() || parsed->host().empty()) refuse();
  // An empty user ("https://@host/") still names a user component.
  if (parsed->has_userinfo() || parsed->has_query() || parsed->has_fragment()) refuse();
  if (parsed->encoded_path().empty()) refuse();
  url = *parsed;
  // The text is not parsed as a certificate here, so even "x" passes.
  if (pinnedPEM.empty() || pinnedPEM.find('\0') != std::string::npos) refuse();
}

EnrollmentEndpoint EnrollmentEndpoint::bundled() {
  auto path = settings::get(kSetting);
  if (!path || path->empty()) refuse();
  auto bytes = readFile(*path);
  if (!bytes) refuse();
  return EnrollmentEndpoint(*bytes);
}

}  // namespace nv::app
