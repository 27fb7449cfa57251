// neravel-probe: loads the engine library, prints its version and the outcome of a sample
// engine start, packet offer and stop.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "core/cmd/neravel/neravel.h"

#ifndef NERAVEL_VERSION
#define NERAVEL_VERSION "unknown"
#endif

int main() {
  std::printf("neravel engine %s\n", NERAVEL_VERSION);
  char dir[] = "/tmp/neravel-probe-XXXXXX";
  if (!mkdtemp(dir)) {
    std::perror("mkdtemp");
    return 1;
  }
  // A manual profile that trusts the system roots; no connection is made before NVFinish.
  const char* launch =
      R"({"profile":{"interface":"nv0","mtu":1280,"origin":"https://exit.example.net",)"
      R"("token":"3f2b8c1e-4d5a-4b6c-8d7e-9f0a1b2c3d4e","dial_address":"203.0.113.5:443",)"
      R"("addresses":["10.8.0.2"]},"trust_pem":"","dial_address":"203.0.113.5:443"})";
  uint64_t h = NVStart(launch, 1, dir);
  std::printf("NVStart: handle %llu\n", static_cast<unsigned long long>(h));
  if (h == 0) {
    std::filesystem::remove_all(dir);
    return 1;
  }
  unsigned char packet[20] = {0x45};
  std::printf("NVInput: %d\n", NVInput(h, packet, sizeof packet));
  char* events = NVEvents(h);
  std::printf("NVEvents: %s\n", events ? events : "(null)");
  NVFree(events);
  char* summary = NVFinish(h);
  std::printf("NVFinish: %s\n", summary ? summary : "(null)");
  NVFree(summary);
  char* prepared = NVPrepare("", "", "", "");
  std::printf("NVPrepare(\"\"): %s\n", prepared ? prepared : "(null)");
  NVFree(prepared);
  std::filesystem::remove_all(dir);  // the engine left its state there
  return 0;
}
