// The codec on arbitrary input: frames from the kernel are cut without reading or writing out
// of bounds and every segment comes out with a valid checksum; packets built from the input
// (several flows, gaps, flags, lengths, corrupt bytes, raw bytes in between) are joined so that
// cutting the frames again, as the kernel does, gives back every packet, in order per flow.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "clients/linux/Shared/tun/offload.hpp"
#include "clients/linux/Shared/tun/testing.hpp"

using namespace nv::tun;
using nv::tun::testing::Bytes;

namespace {

void splitOne(const uint8_t* data, size_t size) {
  PacketBuffer out;
  if (!splitFrame({data, size}, out)) {
    if (!out.empty()) __builtin_trap();
    return;
  }
  auto h = VnetHeader::read(std::span<const uint8_t, kVnetHeaderBytes>(data, kVnetHeaderBytes));
  bool tcpGso = (h.gsoType & 0x7F) == VnetHeader::kGsoTCPv4 || (h.gsoType & 0x7F) == VnetHeader::kGsoTCPv6;
  for (size_t i = 0; i < out.size(); ++i) {
    auto p = out[i];
    if (p.size() > kMaxPacket) __builtin_trap();
    bool plainHeader = (p[0] >> 4 == 4 && (p[0] & 15) == 5) ||
                       (p[0] >> 4 == 6 && (!(h.flags & VnetHeader::kNeedsChecksum) || h.checksumStart == 40));
    if (tcpGso && plainHeader && !transportChecksumValid(p)) __builtin_trap();
  }
}

void joinMany(const uint8_t* data, size_t size) {
  std::vector<Bytes> in;
  uint32_t seq[3] = {100, 9000, 0xFFFFFF00};
  uint16_t id[3] = {1, 500, 0xFFFF};
  const bool v6 = size > 0 && (data[0] & 1);
  for (size_t at = 1; at + 4 <= size; at += 4) {
    const uint8_t op = data[at], a = data[at + 1], b = data[at + 2], c = data[at + 3];
    if (op % 8 == 7) {  // raw bytes
      size_t n = std::min<size_t>(a, size - at - 4);
      if (n == 0) continue;
      in.emplace_back(data + at + 4, data + at + 4 + n);
      continue;
    }
    const int flow = op % 3;
    testing::TcpSpec s;
    s.v6 = v6;
    s.sport = uint16_t(40000 + flow);
    s.seq = seq[flow] + ((op & 0x40) ? b : 0);
    s.id = uint16_t(id[flow] + ((op & 0x20) ? c : 0));
    s.payload = (op & 0x10) ? a : 1000;
    s.flags = (op & 0x08) ? uint8_t(0x10 | (c & 0xC9)) : 0x10;
    s.ack = (op & 0x80) ? b : 77;
    Bytes p = testing::tcpPacket(s);
    if (c == 0x5A && p.size() > 50) p[p.size() - 1] ^= 1;  // corrupt after the checksum
    seq[flow] = s.seq + uint32_t(s.payload);
    id[flow] = uint16_t(s.id + 1);
    in.push_back(std::move(p));
  }
  std::vector<std::span<const uint8_t>> spans(in.begin(), in.end());
  PacketBuffer frames;
  Coalescer co;
  co.coalesce(spans, frames);
  // A TCP flow as the coalescer knows one; everything else keeps its order among itself.
  auto key = [](std::span<const uint8_t> p) {
    auto g16 = [&](size_t i) { return size_t(p[i] << 8 | p[i + 1]); };
    size_t l4 = 0;
    if (p.size() >= 20 && p[0] >> 4 == 4 && (p[0] & 15) >= 5 && g16(2) == p.size() && p[9] == 6 &&
        (g16(6) & 0x3FFF) == 0)
      l4 = size_t(p[0] & 15) * 4;
    else if (p.size() >= 40 && p[0] >> 4 == 6 && g16(4) + 40 == p.size() && p[6] == 6)
      l4 = 40;
    if (l4 == 0 || l4 + 20 > p.size()) return std::string("other");
    size_t a = p[0] >> 4 == 4 ? 12 : 8, n = p[0] >> 4 == 4 ? 8 : 32;
    return std::string(p.begin() + long(a), p.begin() + long(a + n)) + std::string(p.begin() + long(l4), p.begin() + long(l4 + 4));
  };
  std::map<std::string, std::vector<Bytes>> want, got;
  for (const auto& p : in) want[key(p)].push_back(p);
  for (size_t i = 0; i < frames.size(); ++i) {
    auto f = frames[i];
    if (f.size() > kMaxFrame) __builtin_trap();
    PacketBuffer back;
    if (!splitFrame(f, back)) __builtin_trap();
    for (size_t k = 0; k < back.size(); ++k) got[key(back[k])].emplace_back(back[k].begin(), back[k].end());
  }
  if (got != want) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 0x80) joinMany(data, size);
  else splitOne(data + 1, size - 1);
  return 0;
}
