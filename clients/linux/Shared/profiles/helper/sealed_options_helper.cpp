// Started by the sealing tests as a second process, linked like the tunnel host. Reads one
// binary property list on standard input and writes one on standard output:
//   seal  {"request": data, "owner": data, "key": data, ["binding": data], ["scope": text]}
//         -> the start options as the application sends them
//   open  {"configuration": data, "options": data}, both start options as property lists
//         -> {"envelope": data, "journalOwner": data}; a refusal exits 1 with its text on stderr
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>

#include "clients/linux/Shared/profiles/direct_tunnel_profile.hpp"
#include "clients/linux/Shared/profiles/start_options.hpp"
#include "clients/linux/Shared/profiles/tunnel_status.hpp"

using namespace nv;
using namespace nv::app;

namespace {

plist::Bytes readAll() {
  plist::Bytes in;
  uint8_t chunk[65536];
  for (;;) {
    ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n < 0) throw std::runtime_error("read failed");
    if (n == 0) return in;
    in.insert(in.end(), chunk, chunk + n);
  }
}

void writeAll(const plist::Bytes& out) {
  for (size_t at = 0; at < out.size();) {
    ssize_t n = ::write(1, out.data() + at, out.size() - at);
    if (n <= 0) throw std::runtime_error("write failed");
    at += size_t(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::string mode = argv[1];
  try {
    auto in = plist::decodeDictionary(readAll());
    if (mode == "seal") {
      auto profile = SavedProfile::validate(plist::requireData(in, "request"));
      auto binding = plist::optionalData(in, "binding");
      auto scope = plist::optionalText(in, "scope");
      auto options = DirectTunnelProfile::seal(profile, plist::requireData(in, "owner"), plist::requireData(in, "key"),
                                               binding, scope);
      options.emplace(TunnelStatus::accountStart, true);
      if (binding) options.emplace(TunnelStatus::automatic, *binding);
      if (scope) options.emplace(TunnelStatus::paidScope, *scope);
      writeAll(encodeOptions(options));
      return 0;
    }
    if (mode == "open") {
      auto opened = DirectTunnelProfile::open(decodeOptions(plist::requireData(in, "configuration")),
                                              decodeOptions(plist::requireData(in, "options")));
      writeAll(plist::encode(
          plist::Dictionary{{"envelope", opened.profile.envelope()}, {"journalOwner", opened.journalOwner}}));
      return 0;
    }
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
