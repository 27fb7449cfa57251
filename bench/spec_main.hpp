// The command line of the namespace benchmarks: "--seconds N" and specs "what:rest", run in
// the order given.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace nv::bench {

// run(what, rest, seconds) measures one spec and returns non-zero when it failed.
template <class Run>
int runSpecs(int argc, char** argv, Run run) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "needs root\n");
    return 2;
  }
  int seconds = 5, failed = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) {
      seconds = std::atoi(argv[++i]);
      continue;
    }
    auto colon = a.find(':');
    if (colon == std::string::npos) {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
    failed |= run(a.substr(0, colon), a.substr(colon + 1), seconds);
    std::fflush(stdout);
  }
  return failed;
}

}  // namespace nv::bench
