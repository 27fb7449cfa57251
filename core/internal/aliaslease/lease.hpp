// The alias block lease of an engine's state directory: 512 blocks of 256 alias offsets, the
// blocks of the run before kept out of use for 90 seconds, and one engine per directory.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/base/error.hpp"

namespace nv::aliaslease {

inline constexpr const char* kLockFile = ".split-lock";
inline constexpr const char* kStateFile = ".split-blocks";
inline constexpr size_t kBlocks = 512;
inline constexpr uint32_t kBlockSize = 256;
inline constexpr size_t kStateSize = 4 + 4 * kBlocks;  // 2,052 bytes
inline constexpr uint32_t kQuarantineSeconds = 90;
inline constexpr uint32_t kHeld = 0xFFFFFFFF;

inline const Error ErrInvalidState = makeError("invalid DNS alias allocation state");
inline const Error ErrBusy = makeError("virtual address space busy");
inline const Error ErrLeaseClosed = makeError("alias lease closed");

// Unix time; replaceable in tests.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

class Lease {
 public:
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();

  // Takes one free block and returns its first offset (block number times 256).
  Result<uint32_t> Reserve();
  // Releases the directory's lock; the state file stays as it is. Idempotent.
  void Close();
  const std::string& dir() const { return dir_; }

 private:
  friend Result<std::shared_ptr<Lease>> Open(const std::string&, WallClock);
  Lease(std::string dir, int lock, WallClock now) : dir_(std::move(dir)), lock_(lock), now_(std::move(now)) {}
  uint32_t now32() const;
  // Replaces the state file with `state_` atomically and durably.
  Error save();

  std::string dir_;
  std::mutex mu_;  // Close may come from another thread than Reserve
  int lock_ = -1;
  std::array<uint8_t, kStateSize> state_{};
  WallClock now_;
};

// Locks the state directory for this engine and turns the blocks of the run before into
// quarantine. Fails with the system's would-block error while another lease holds it, in this
// process or another.
Result<std::shared_ptr<Lease>> Open(const std::string& stateDir, WallClock now);
Result<std::shared_ptr<Lease>> Open(const std::string& stateDir);

}  // namespace nv::aliaslease
