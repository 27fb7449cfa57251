/*
 * Checks both directions of the TUN offload code against packets built byte by byte by the test
 * aids. Cutting is tested by wrapping one large packet in a virtio header, passing it to
 * splitFrame and comparing the pieces with packets built separately for the expected sequence
 * numbers. Joining is tested by running packets through a new Coalescer, counting the frames and,
 * in the broader cases, cutting them again, so that a lost or altered byte shows as a difference.
 * Tests on Family run once for IPv4 and once for IPv6; the others use IPv4 packets.
 */
#include "clients/linux/Shared/tun/offload.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "clients/linux/Shared/tun/testing.hpp"

namespace nv::tun {
namespace {

using testing::Bytes;
using testing::TcpSpec;
using testing::tcpPacket;

// What the kernel hands over for specs cut from one segment of `payload` bytes at `mss`.
Bytes segmentationFrame(TcpSpec s, size_t mss) {
  Bytes p = tcpPacket(s);
  const size_t l4 = s.v6 ? 40 : 20;
  // The kernel leaves the pseudo header's sum in the checksum field.
  const uint8_t t[4] = {0, 6, uint8_t((p.size() - l4) >> 8), uint8_t(p.size() - l4)};
  // The sum is folded but not complemented, unlike in setChecksum: whoever completes it still has
  // to add the TCP header and payload and complement the result. It replaces the finished checksum
  // that tcpPacket stored.
  uint16_t partial = checksumFold(checksumAdd(s.v6 ? std::span<const uint8_t>(&p[8], 32)
                                                   : std::span<const uint8_t>(&p[12], 8)) +
                                  checksumAdd(t));
  std::memcpy(&p[l4 + 16], &partial, 2);
  VnetHeader h;
  h.flags = VnetHeader::kNeedsChecksum;
  h.gsoType = s.v6 ? VnetHeader::kGsoTCPv6 : VnetHeader::kGsoTCPv4;
  // Covers the IP and TCP headers with options: 20 + 20 + 12 = 52 for IPv4 with twelve option
  // bytes. gsoSize counts payload alone.
  h.headerLength = uint16_t(l4 + 20 + s.options.size());
  h.gsoSize = uint16_t(mss);
  h.checksumStart = uint16_t(l4);
  h.checksumOffset = 16;
  Bytes f(kVnetHeaderBytes);
  h.write(std::span<uint8_t, kVnetHeaderBytes>(f.data(), kVnetHeaderBytes));
  f.insert(f.end(), p.begin(), p.end());
  return f;
}

// The packets are copied out because the PacketBuffer ends with this call. A refused frame fails
// the test here, yet the list is still returned.
std::vector<Bytes> split(std::span<const uint8_t> frame) {
  PacketBuffer out;
  EXPECT_TRUE(splitFrame(frame, out));
  std::vector<Bytes> v;
  for (size_t i = 0; i < out.size(); ++i) v.emplace_back(out[i].begin(), out[i].end());
  return v;
}

// Uses a new Coalescer per call, so no flow carries over from an earlier one.
std::vector<Bytes> frames(const std::vector<Bytes>& packets) {
  std::vector<std::span<const uint8_t>> in(packets.begin(), packets.end());
  PacketBuffer out;
  Coalescer c;
  c.coalesce(in, out);
  std::vector<Bytes> v;
  for (size_t i = 0; i < out.size(); ++i) v.emplace_back(out[i].begin(), out[i].end());
  return v;
}

class Family : public ::testing::TestWithParam<bool> {};

TEST_P(Family, SegmentationFramesAreCutAsTheKernelCutsThem) {
  TcpSpec s;
  s.v6 = GetParam();
  s.seq = 0xFFFFF000;  // the sequence numbers wrap inside the frame
  // The identifiers wrap: the four segments carry 0xFFFE, 0xFFFF, 0 and 1.
  s.id = 0xFFFE;
  s.flags = 0x10 | 0x08 | 0x80;  // ACK, PSH, CWR
  s.options = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};
  s.payload = 3 * 1000 + 500;
  auto got = split(segmentationFrame(s, 1000));
  ASSERT_EQ(got.size(), 4u);
  for (size_t j = 0; j < 4; ++j) {
    TcpSpec e = s;
    e.seq = uint32_t(s.seq + j * 1000);
    e.id = uint16_t(s.id + j);
    e.payload = j < 3 ? 1000 : 500;
    // CWR stays on the first segment and PSH on the last, so 0x98 becomes 0x90, 0x10, 0x10 and
    // 0x18.
    e.flags = uint8_t(0x10 | (j == 3 ? 0x08 : 0) | (j == 0 ? 0x80 : 0));
    // Payload bytes depend on their sequence number alone, so a separately built segment equals
    // the slice cut from the large one.
    EXPECT_EQ(got[j], tcpPacket(e)) << "segment " << j;
    EXPECT_TRUE(transportChecksumValid(got[j]));
    if (!s.v6) {
      EXPECT_TRUE(testing::ipv4HeaderValid(got[j]));
    }
  }
}

TEST_P(Family, PartialChecksumsAreCompleted) {
  const bool v6 = GetParam();
  TcpSpec s;
  s.v6 = v6;
  // The 333-byte UDP payload makes the length odd, so the checksum also has to deal with a last
  // byte that has no partner.
  for (Bytes want : {tcpPacket(s), testing::udpPacket(v6, 333)}) {
    const size_t l4 = v6 ? 40 : 20;
    const bool udp = (v6 ? want[6] : want[9]) == 17;
    const size_t at = l4 + (udp ? 6 : 16);
    Bytes p = want;
    const uint8_t t[4] = {0, uint8_t(udp ? 17 : 6), uint8_t((p.size() - l4) >> 8), uint8_t(p.size() - l4)};
    uint16_t partial = checksumFold(
        checksumAdd(v6 ? std::span<const uint8_t>(&p[8], 32) : std::span<const uint8_t>(&p[12], 8)) + checksumAdd(t));
    std::memcpy(&p[at], &partial, 2);
    // gsoType keeps its default, so the packet must come back whole with just its checksum
    // finished.
    VnetHeader h;
    h.flags = VnetHeader::kNeedsChecksum;
    h.checksumStart = uint16_t(l4);
    h.checksumOffset = uint16_t(udp ? 6 : 16);
    Bytes f(kVnetHeaderBytes);
    h.write(std::span<uint8_t, kVnetHeaderBytes>(f.data(), kVnetHeaderBytes));
    f.insert(f.end(), p.begin(), p.end());
    auto got = split(f);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], want) << (udp ? "udp" : "tcp");
  }
}

// Five segments of one flow, the last shorter; each case changes them before they are joined.
struct JoinCase {
  std::string name;
  std::function<void(std::vector<TcpSpec>&)> change;
  size_t frames;
  std::vector<Bytes> extra = {};  // inserted after the second segment
};

TEST_P(Family, OnlySegmentsThatContinueEachOtherAreJoined) {
  const bool v6 = GetParam();
  TcpSpec other;
  other.v6 = v6;
  other.sport = 40001;
  TcpSpec ack;
  ack.v6 = v6;
  ack.payload = 0;
  // This is 3400, the sequence number of the third segment, which fits an acknowledgement sent
  // after the first two.
  ack.seq = 1000 + 2 * 1200;
  // The counts follow from where the run breaks. A third segment that cannot join gives {0,1},
  // {2}, {3,4}, so 3; with PSH it joins but closes its frame, so 2. Moving segment 3 by 7 bytes
  // makes it end at 5807 while segment 4 starts at 5800, so both stand alone. A packet of another
  // flow does not break the run: five joined plus one make 2.
  const std::vector<JoinCase> cases = {
      {"one flow", [](auto&) {}, 1},
      {"a gap in the sequence", [](auto& s) { s[3].seq += 7; }, 3},
      {"PSH ends a frame", [](auto& s) { s[2].flags |= 0x08; }, 2},
      {"FIN never joins", [](auto& s) { s[2].flags |= 0x01; }, 3},
      {"SYN never joins", [](auto& s) { s[2].flags = 0x02; }, 3},
      {"another acknowledgement", [](auto& s) { s[2].ack += 1; }, 3},
      {"another window", [](auto& s) { s[2].window += 1; }, 3},
      {"other options", [](auto& s) { s[2].options = {1, 1, 1, 1}; }, 3},
      {"another hop limit", [](auto& s) { s[2].ttl -= 1; }, 3},
      {"a short segment ends a frame",
       [](auto& s) {
         s[1].payload = 600;
         // Later segments move back to stay contiguous: the third starts at 1000 + 1200 + 600 =
         // 2800 instead of 3400, so the short size alone ends the frame.
         for (size_t k = 2; k < s.size(); ++k) s[k].seq -= 600;
       },
       2},
      {"a longer segment starts a frame",
       [](auto& s) {
         s[1].payload = 1300;
         // The third segment now starts at 3500, right after the longer one, so no gap explains
         // the break.
         for (size_t k = 2; k < s.size(); ++k) s[k].seq += 100;
       },
       3},
      {"another flow in between", [](auto&) {}, 2, {tcpPacket(other)}},
      {"a bare acknowledgement of the flow keeps its place", [](auto&) {}, 3, {tcpPacket(ack)}},
      {"UDP in between", [](auto&) {}, 2, {testing::udpPacket(v6, 40)}},
  };
  for (const auto& c : cases) {
    std::vector<TcpSpec> specs(5);
    for (size_t k = 0; k < specs.size(); ++k) {
      specs[k].v6 = v6;
      specs[k].seq = uint32_t(1000 + k * 1200);
      // Consecutive, because IPv4 segments whose identifiers jump are not joined.
      specs[k].id = uint16_t(7 + k);
      specs[k].payload = k == 4 ? 300 : 1200;
      specs[k].options = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};
    }
    c.change(specs);
    std::vector<Bytes> in;
    for (size_t k = 0; k < specs.size(); ++k) {
      in.push_back(tcpPacket(specs[k]));
      if (k == 1) in.insert(in.end(), c.extra.begin(), c.extra.end());
    }
    auto out = frames(in);
    EXPECT_EQ(out.size(), c.frames) << c.name;
    // Cut again as the kernel would, every packet comes back, in order within its flow.
    std::map<std::string, std::vector<Bytes>> byFlow, back;
    // The first four transport bytes are the two ports, in TCP and UDP alike. Comparing per flow
    // lets packets of different flows change places, but not packets within one.
    auto key = [&](const Bytes& p) { return std::string(p.begin() + (v6 ? 40 : 20), p.begin() + (v6 ? 44 : 24)); };
    for (const auto& p : in) byFlow[key(p)].push_back(p);
    for (const auto& f : out)
      for (auto& p : split(f)) back[key(p)].push_back(p);
    EXPECT_EQ(back, byFlow) << c.name;
  }
}

TEST_P(Family, AJoinedFrameSaysHowToCutIt) {
  const bool v6 = GetParam();
  std::vector<Bytes> in;
  for (int k = 0; k < 3; ++k) {
    TcpSpec s;
    s.v6 = v6;
    s.seq = uint32_t(5000 + k * 1000);
    s.id = uint16_t(40 + k);
    s.payload = 1000;
    // PSH sits on the last segment, since earlier it would close the frame too soon.
    s.flags = k == 2 ? 0x18 : 0x10;
    in.push_back(tcpPacket(s));
  }
  auto out = frames(in);
  ASSERT_EQ(out.size(), 1u);
  auto h = VnetHeader::read(std::span<const uint8_t, kVnetHeaderBytes>(out[0].data(), kVnetHeaderBytes));
  const size_t l4 = v6 ? 40 : 20;
  EXPECT_EQ(h.flags, VnetHeader::kNeedsChecksum);
  EXPECT_EQ(h.gsoType, v6 ? VnetHeader::kGsoTCPv6 : VnetHeader::kGsoTCPv4);
  EXPECT_EQ(h.gsoSize, 1000);
  EXPECT_EQ(h.headerLength, l4 + 20);
  EXPECT_EQ(h.checksumStart, l4);
  EXPECT_EQ(h.checksumOffset, 16);
  EXPECT_EQ(out[0].size(), kVnetHeaderBytes + l4 + 20 + 3000);
}

TEST_P(Family, FramesStayWithinTheLargestPacket) {
  std::vector<Bytes> in;
  // 70000 payload bytes exceed what a 16-bit IP length can state, so one frame cannot hold them;
  // nothing else in these segments breaks the run.
  for (int k = 0; k < 70; ++k) {
    TcpSpec s;
    s.v6 = GetParam();
    s.seq = uint32_t(k * 1000);
    s.id = uint16_t(k);
    s.payload = 1000;
    in.push_back(tcpPacket(s));
  }
  auto out = frames(in);
  ASSERT_EQ(out.size(), 2u);
  for (const auto& f : out) EXPECT_LE(f.size(), kMaxFrame);
  EXPECT_EQ(split(out[0]).size() + split(out[1]).size(), 70u);
}

INSTANTIATE_TEST_SUITE_P(Offload, Family, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "IPv6" : "IPv4"; });

TEST(Offload, WrongChecksumsAreNeverJoinedAndPassUnchanged) {
  std::vector<Bytes> in;
  for (int k = 0; k < 3; ++k) {
    TcpSpec s;
    s.seq = uint32_t(k * 1000);
    s.id = uint16_t(k);
    s.payload = 1000;
    in.push_back(tcpPacket(s));
  }
  in[1][20 + 20 + 5] ^= 0x40;  // a payload bit flipped after the checksum was made
  auto out = frames(in);
  // The third segment stays alone too: it starts at 2000, while the first ends at 1000.
  ASSERT_EQ(out.size(), 3u);
  // The virtio header must stay zero: asking for a checksum here would give the damaged payload a
  // valid one.
  EXPECT_EQ(out[1], testing::plainFrame(in[1]));
  EXPECT_FALSE(transportChecksumValid(split(out[1])[0]));
}

TEST(Offload, IPv4SegmentsJoinOnlyWithConsecutiveIdentifiers) {
  std::vector<Bytes> in;
  for (int k = 0; k < 3; ++k) {
    TcpSpec s;
    s.seq = uint32_t(k * 1000);
    // The identifiers are 0, 1 and 9. Cutting numbers the pieces upward from the first, so a
    // joined third segment would come back with 2 instead of 9.
    s.id = uint16_t(k == 2 ? 9 : k);
    s.payload = 1000;
    in.push_back(tcpPacket(s));
  }
  EXPECT_EQ(frames(in).size(), 2u);
}

TEST(Offload, FramesNotUnderstoodAreRefused) {
  TcpSpec s;
  s.payload = 3000;
  Bytes good = segmentationFrame(s, 1000);
  // Works on a copy, so a case differs from the valid frame by its own change alone.
  auto with = [&](std::function<void(Bytes&)> f) {
    Bytes b = good;
    f(b);
    return b;
  };
  // In the virtio header, byte 1 is gsoType, bytes 4 and 5 are gsoSize, and 6 and 7 are
  // checksumStart. The cut TCP case keeps 20 bytes of IP header and 10 of TCP.
  const std::vector<std::pair<std::string, Bytes>> cases = {
      {"nothing after the header", Bytes(kVnetHeaderBytes)},
      {"a header cut short", Bytes(4)},
      {"no segment size", with([](Bytes& b) { b[4] = b[5] = 0; })},
      {"IPv6 segmentation of an IPv4 packet", with([](Bytes& b) { b[1] = VnetHeader::kGsoTCPv6; })},
      {"UDP segmentation", with([](Bytes& b) { b[1] = VnetHeader::kGsoUDP; })},
      {"a fragment", with([](Bytes& b) { b[kVnetHeaderBytes + 6] |= 0x20; })},
      {"TCP header past the end", Bytes(good.begin(), good.begin() + kVnetHeaderBytes + 30)},
      {"checksum past the end", with([](Bytes& b) {
         b[1] = VnetHeader::kGsoNone;
         // Read as little-endian this is 0x0FF0, so the checksum would start at byte 4080 of a
         // 3040-byte packet.
         b[6] = 0xF0, b[7] = 0x0F;
       })},
  };
  for (const auto& [name, frame] : cases) {
    PacketBuffer out;
    EXPECT_FALSE(splitFrame(frame, out)) << name;
    // A refused frame must not leave behind pieces cut before the failure was found.
    EXPECT_TRUE(out.empty()) << name;
  }
}

}  // namespace
}  // namespace nv::tun
