// Test aids between a stack and its link: a fault injector that drops, reorders, duplicates
// and corrupts packets, and a pcap writer of raw IP packets.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "core/internal/netstack/reassembly.hpp"

namespace nv::netstack {

struct Faults {
  double drop = 0, reorder = 0, duplicate = 0, corrupt = 0;  // probabilities per packet
  uint64_t seed = 1;
};

class FaultInjector {
 public:
  explicit FaultInjector(Faults f) : f_(f), rng_(f.seed) {}
  // The packets to deliver now for one offered packet (none, one, or more when a held
  // packet is released behind it).
  std::vector<std::vector<uint8_t>> pass(std::span<const uint8_t> packet);
  // A packet held back for reordering, if any.
  std::vector<std::vector<uint8_t>> drain();
  uint64_t dropped() const { return dropped_; }

 private:
  bool chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  Faults f_;
  std::mt19937_64 rng_;
  std::deque<std::vector<uint8_t>> held_;
  uint64_t dropped_ = 0;
};

class PcapWriter {
 public:
  explicit PcapWriter(const std::string& path);
  ~PcapWriter();
  PcapWriter(const PcapWriter&) = delete;
  PcapWriter& operator=(const PcapWriter&) = delete;
  bool ok() const { return f_ != nullptr; }
  void write(std::span<const uint8_t> packet, Instant at);

 private:
  std::FILE* f_;
};

}  // namespace nv::netstack
