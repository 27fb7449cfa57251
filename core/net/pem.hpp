// PEM blocks and X.509 certificates, read the way the engine's original reader does.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nv::net {

struct PemBlock {
  std::string type;
  bool hasHeaders = false;
  std::vector<uint8_t> bytes;
};

// The first PEM block in text; text before it is passed over. rest, when given, receives what
// follows the block's end line. Malformed candidates are skipped, as the original reader does.
std::optional<PemBlock> decodePem(std::string_view text, std::string_view* rest = nullptr);

// Whether the DER bytes are exactly one X.509 certificate.
bool parsesAsCertificate(std::span<const uint8_t> der);

// Lenient reading of a root set: every header-less CERTIFICATE block that parses counts;
// other blocks and text are ignored.
size_t countCertificates(std::string_view pem);

}  // namespace nv::net
