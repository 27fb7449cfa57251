// A second process for the profile store's tests.
//   secret <root> <group> <account> <go-file>: waits for go-file, then prints the SHA-256 of the
//     account's device secret in hex (never the secret itself), or "issue N".
//   churn <root> <group> <size>: writes the session item over and over, all "a" then all "b",
//     printing "ready" after the first write, until it is killed.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "clients/linux/Shared/profiles/profile_store.hpp"
#include "core/net/crypto.hpp"

using namespace nv;

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  std::string mode = argv[1];
  app::ProfileStore store(std::make_shared<platform::FileSecretStore>(argv[2]), argv[3]);
  if (mode == "secret" && argc == 6) {
    while (!std::filesystem::exists(argv[5])) std::this_thread::sleep_for(std::chrono::microseconds(200));
    try {
      auto digest = net::sha256(store.deviceSecret(argv[4]));
      for (auto b : digest) std::printf("%02x", b);
      std::printf("\n");
    } catch (const app::ProfileIssue& e) {
      std::printf("issue %d\n", int(e.kind()));
    }
    return 0;
  }
  if (mode == "churn" && argc == 5) {
    size_t size = std::stoul(argv[4]);
    app::Bytes a(size, 'a'), b(size, 'b');
    store.saveSession(a);
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
      store.saveSession(b);
      store.saveSession(a);
    }
  }
  return 2;
}
