// Names and list files from the fuzzer: canonical names stay canonical, and a list that
// verifies answers for its own rules.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/base/hex.hpp"
#include "core/internal/rupolicy/policy.hpp"
#include "core/net/crypto.hpp"

namespace {

std::string hexDigest(std::string_view s) {
  return nv::hexEncode(nv::net::sha256({reinterpret_cast<const uint8_t*>(s.data()), s.size()}));
}

size_t lines(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

std::string entry(std::string_view body) {
  return "{\"bytes\":" + std::to_string(body.size()) + ",\"records\":" + std::to_string(lines(body)) +
         ",\"sha256\":\"" + hexDigest(body) + "\"}";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  std::string c = nv::rupolicy::canonical(in);
  if (!c.empty()) {
    if (c.size() > 253 || nv::rupolicy::canonical(c) != c) std::abort();
  }

  // The input as each of the three files in turn, the others kept small and valid.
  const std::string d = "domain:example.ru\n", v4 = "10.0.0.0/8\n", v6 = "2001:db8::/32\n";
  for (int which = 0; which < 3; ++which) {
    std::string files[3] = {d, v4, v6};
    files[which] = std::string(in);
    std::string digests = hexDigest(files[0]) + hexDigest(files[1]) + hexDigest(files[2]);
    std::string manifest = "{\"schema\":1,\"version\":\"" + hexDigest(digests).substr(0, 20) +
                           "\",\"files\":{\"domains.txt\":" + entry(files[0]) + ",\"ipv4.txt\":" + entry(files[1]) +
                           ",\"ipv6.txt\":" + entry(files[2]) + "}}";
    auto p = nv::rupolicy::readPolicy({manifest, files[0], files[1], files[2]});
    if (!p || which != 0) continue;
    std::string_view rest = files[0];
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest.remove_prefix(nl + 1);
      if (!p.value->Domain(line.substr(line.find(':') + 1))) std::abort();
    }
  }
  return 0;
}
