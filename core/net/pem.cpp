/*
 * Reads PEM text block by block and counts the certificates in it. decodePem finds the next
 * well-formed block, passing over malformed ones, and hands back the text after it, so a caller
 * loops by feeding that remainder in again. countCertificates does so and has each candidate
 * parsed by BoringSSL.
 */
#include "core/net/pem.hpp"

#include <openssl/base.h>
#include <openssl/x509.h>

#include "core/base/ascii.hpp"
#include "core/base/base64.hpp"

#ifndef OPENSSL_IS_BORINGSSL
#error "core/net must be built against BoringSSL, not OpenSSL"
#endif

namespace nv::net {
namespace {

// The leading newline ties a marker to the start of a line; callers drop it with substr(1) where
// the text itself starts at a line.
constexpr std::string_view kBegin = "\n-----BEGIN ";
constexpr std::string_view kEnd = "\n-----END ";
constexpr std::string_view kDashes = "-----";

bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool hasSuffix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// One line without its newline and trailing blanks, and what follows it.
std::pair<std::string_view, std::string_view> line(std::string_view s) {
  size_t nl = s.find('\n');
  std::string_view l = nl == std::string_view::npos ? s : s.substr(0, nl);
  std::string_view rest = nl == std::string_view::npos ? std::string_view() : s.substr(nl + 1);
  while (!l.empty() && (l.back() == ' ' || l.back() == '\t' || l.back() == '\r')) l.remove_suffix(1);
  return {l, rest};
}

}  // namespace

// On failure restOut gets the whole input back, not the point where the search stopped. Each retry
// starts past the BEGIN marker just tried, so the loop ends.
std::optional<PemBlock> decodePem(std::string_view text, std::string_view* restOut) {
  std::string_view rest = text;
  for (;;) {
    if (hasPrefix(rest, kBegin.substr(1))) {
      rest.remove_prefix(kBegin.size() - 1);
    } else if (size_t at = rest.find(kBegin); at != std::string_view::npos) {
      rest.remove_prefix(at + kBegin.size());
    } else {
      if (restOut) *restOut = text;
      return std::nullopt;
    }
    auto [typeLine, afterType] = line(rest);
    rest = afterType;
    if (!hasSuffix(typeLine, kDashes)) continue;
    typeLine.remove_suffix(kDashes.size());

    PemBlock block;
    block.type = std::string(typeLine);
    // Header lines ("Key: value") run until the first line without a colon.
    for (;;) {
      if (rest.empty()) {
        if (restOut) *restOut = text;
        return std::nullopt;
      }
      auto [l, next] = line(rest);
      // rest is not advanced here, so this line stays as the first line of the body.
      if (l.find(':') == std::string_view::npos) break;
      block.hasHeaders = true;
      rest = next;
    }

    size_t endIndex, trailerIndex;
    // With an empty body, the newline before END was already consumed with the BEGIN line, so the
    // usual search would miss it.
    if (!block.hasHeaders && hasPrefix(rest, kEnd.substr(1))) {
      endIndex = 0;
      trailerIndex = kEnd.size() - 1;
    } else {
      endIndex = rest.find(kEnd);
      if (endIndex == std::string_view::npos) continue;
      trailerIndex = endIndex + kEnd.size();
    }
    std::string_view trailer = rest.substr(trailerIndex);
    // For CERTIFICATE this is 11 + 5 = 16 characters; at exactly that length, the prefix and
    // suffix checks together demand an exact match.
    size_t trailerLen = typeLine.size() + kDashes.size();
    if (trailer.size() < trailerLen) continue;
    std::string_view endLineRest = trailer.substr(trailerLen);
    trailer = trailer.substr(0, trailerLen);
    if (!hasPrefix(trailer, typeLine) || !hasSuffix(trailer, kDashes)) continue;
    if (!line(endLineRest).first.empty()) continue;

    std::string body;
    for (char c : rest.substr(0, endIndex))
      if (c != ' ' && c != '\t') body += c;
    auto der = base64::decode(body);
    if (!der) continue;
    block.bytes = std::move(*der);
    // One short of the marker's full size, this offset falls on the END line in both cases above,
    // so the remainder starts on the next line.
    if (restOut) *restOut = line(rest.substr(endIndex + kEnd.size() - 1)).second;
    return block;
  }
}

bool parsesAsCertificate(std::span<const uint8_t> der) {
  if (der.empty()) return false;
  const uint8_t* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, long(der.size()));
  if (!cert) return false;
  // d2i_X509 moves p past what it read, so bytes left after the certificate make the result false.
  bool whole = p == der.data() + der.size();
  X509_free(cert);
  return whole;
}

size_t countCertificates(std::string_view pem) {
  size_t n = 0;
  std::string_view rest = pem;
  while (!asciiTrim(rest).empty()) {
    // rest is passed by value and also overwritten, which works because decodePem keeps its own
    // view. Blocks of other types, with headers or that fail to parse are skipped without ending
    // the count.
    auto block = decodePem(rest, &rest);
    if (!block) break;
    if (block->type != "CERTIFICATE" || block->hasHeaders) continue;
    if (parsesAsCertificate(block->bytes)) ++n;
  }
  return n;
}

}  // namespace nv::net
