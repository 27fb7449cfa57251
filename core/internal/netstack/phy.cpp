/*
 * Hands packets through with seeded random faults, and logs packets to a pcap file. `pass` decides
 * the fate of one packet at a time and keeps reordered ones in `held_` until a later packet gets
 * through. `drain` takes out what is still held when no more traffic will come.
 */
#include "core/internal/netstack/phy.hpp"

#include <chrono>

namespace nv::netstack {

std::vector<std::vector<uint8_t>> FaultInjector::pass(std::span<const uint8_t> packet) {
  std::vector<std::vector<uint8_t>> out;
  if (chance(f_.drop)) {
    ++dropped_;
    return out;
  }
  std::vector<uint8_t> p(packet.begin(), packet.end());
  if (!p.empty() && chance(f_.corrupt)) p[std::uniform_int_distribution<size_t>(0, p.size() - 1)(rng_)] ^= 0x5a;
  // A held packet comes out behind the next packet that gets through: if A is held and B passes,
  // the result is B, A.
  if (chance(f_.reorder)) {
    held_.push_back(std::move(p));  // overtaken by the next packet
    return out;
  }
  out.push_back(p);
  if (chance(f_.duplicate)) out.push_back(p);
  while (!held_.empty()) {
    out.push_back(std::move(held_.front()));
    held_.pop_front();
  }
  return out;
}

std::vector<std::vector<uint8_t>> FaultInjector::drain() {
  std::vector<std::vector<uint8_t>> out(std::make_move_iterator(held_.begin()), std::make_move_iterator(held_.end()));
  // The moved-from vectors still count as elements, so without this a later `pass` would deliver
  // them as empty packets.
  held_.clear();
  return out;
}

static void le32(std::FILE* f, uint32_t v) {
  uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  std::fwrite(b, 1, 4, f);
}

PcapWriter::PcapWriter(const std::string& path) : f_(std::fopen(path.c_str(), "wb")) {
  if (!f_) return;
  le32(f_, 0xa1b2c3d4);
  le32(f_, 2 | (4u << 16));  // version 2.4
  le32(f_, 0);
  le32(f_, 0);
  le32(f_, 65535);
  le32(f_, 101);  // LINKTYPE_RAW: packets start with the IP header
}

PcapWriter::~PcapWriter() {
  if (f_) std::fclose(f_);
}

void PcapWriter::write(std::span<const uint8_t> packet, Instant at) {
  if (!f_) return;
  // These stamps count from the steady clock's own epoch, so differences between packets mean
  // something but calendar dates do not.
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
  le32(f_, uint32_t(us / 1000000));
  le32(f_, uint32_t(us % 1000000));
  le32(f_, uint32_t(packet.size()));
  le32(f_, uint32_t(packet.size()));
  std::fwrite(packet.data(), 1, packet.size(), f_);
}

}  // namespace nv::netstack
