// neravel-probe: loads the engine library, prints its version and the outcome of a sample
// engine start, packet offer and stop.
#include <cstdio>
#include <cstdlib>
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
  const char* launch = R"({"profile":{"mtu":1280}})";
  uint64_t h = NVStart(launch, 1, dir);
  std::printf("NVStart: handle %llu\n", static_cast<unsigned long long>(h));
  if (h == 0) return 1;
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
  rmdir(dir);
  return 0;
}
