// Feeds arbitrary texts to the text-taking C functions: none may crash, leak or hang.
#include <cstdint>
#include <string>
#include <vector>

#include "core/cmd/neravel/neravel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Fields separated by NUL bytes: launch, dial, dns, id, name.
  std::vector<std::string> f(5);
  size_t k = 0;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      if (++k == f.size()) break;
      continue;
    }
    f[k] += char(data[i]);
  }
  NVFree(NVPrepare(f[0].c_str(), "", f[1].c_str(), f[2].c_str()));
  NVFree(NVUpgradeManaged(f[0].c_str()));
  (void)NVAutoEligible(f[3].c_str(), f[4].c_str());
  (void)NVAutoAllowed(f[3].c_str(), f[4].c_str(), f[0].c_str());
  uint64_t sel = NVBeginSelection(1, 1, f[0].c_str());
  if (sel) NVEndSelection(sel);
  uint64_t h = NVStart(f[0].c_str(), 1, "/nonexistent-neravel-fuzz");
  uint64_t a = NVStartAutomatic(f[0].c_str(), 1, "/nonexistent-neravel-fuzz", f[3].c_str(), f[4].c_str(), 1000);
  if (a) NVFree(NVFinish(a));
  if (h) {
    (void)NVInput(h, f[1].data(), int32_t(f[1].size()));
    NVFree(NVFinish(h));
  }
  return 0;
}
