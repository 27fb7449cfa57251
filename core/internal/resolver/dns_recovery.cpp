/*
 * Judges a fetched DNS answer from the outside in: HTTP status and media type, body size, the DNS
 * message against its query, and truncation last. The media type is read by small scanners that
 * each eat from the front of one shared view, so they must be called in the order of the grammar.
 */
#include "core/internal/resolver/dns_recovery.hpp"

#include "core/internal/resolver/dns_answer.hpp"

namespace nv::resolver {
namespace {

bool tchar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

void skipSpace(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

// An empty result means that no token character was in front and nothing was consumed.
std::string_view token(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && tchar(s[n])) ++n;
  auto t = s.substr(0, n);
  s.remove_prefix(n);
  return t;
}

// A quoted string with backslash escapes; false when it does not close.
bool quoted(std::string_view& s) {
  if (s.empty() || s.front() != '"') return false;
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      // Steps over the escaped character, so an escaped quote does not close the string.
      ++i;
    } else if (s[i] == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
  }
  return false;
}

}  // namespace

bool dnsMessageMediaType(std::string_view s) {
  skipSpace(s);
  std::string_view type = token(s);
  if (type.empty() || s.empty() || s.front() != '/') return false;
  s.remove_prefix(1);
  std::string_view sub = token(s);
  if (sub.empty()) return false;
  std::string full = dns::lower(type) + "/" + dns::lower(sub);
  skipSpace(s);
  while (!s.empty()) {
    if (s.front() != ';') return false;
    s.remove_prefix(1);
    skipSpace(s);
    if (s.empty()) break;  // a trailing ";" is tolerated
    if (token(s).empty() || s.empty() || s.front() != '=') return false;
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '"') {
      if (!quoted(s)) return false;
    } else if (token(s).empty()) {
      return false;
    }
    skipSpace(s);
  }
  // Compared last, so a malformed parameter rejects even the right type.
  return full == "application/dns-message";
}

Result<dns::Message> recoveredReply(int status, std::string_view contentType,
                                    std::span<const uint8_t> body, const dns::Message& query) {
  if (status != 200 || !dnsMessageMediaType(contentType)) return ErrInvalidAuthenticatedResponse;
  if (body.size() > kMaxAuthenticatedBody) return ErrInvalidAuthenticatedBody;
  auto reply = parseDNSReply(body, query);
  if (reply.err) return reply.err;
  // parseDNSReply lets a truncated message through, so it has to be caught here.
  if (reply.value.header.tc) return ErrTruncatedAuthenticatedResponse;
  return reply;
}

}  // namespace nv::resolver
