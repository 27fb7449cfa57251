/*
 * Turns ICMP echo packets into structures and back, working on bytes alone. A request goes through
 * parseEchoRequest, which checks the IP header and hands the rest to decodeEcho. An answer goes
 * through matchEchoReply, which compares it with that request and restores the request's
 * identifier. echoReplyPacket then has encodeEcho build the message and puts an IP header in
 * front. Input that does not fit gives nullopt, and a reply too large for one packet gives an
 * empty vector.
 */
#include "core/internal/split/echo.hpp"

#include <algorithm>

#include "core/base/checksum.hpp"

namespace nv::split {
namespace {

constexpr uint8_t kEchoRequest4 = 8, kEchoReply4 = 0;
constexpr uint8_t kEchoRequest6 = 128, kEchoReply6 = 129;

// Appends in network byte order, high byte first: 0x1234 becomes 0x12, 0x34.
void append16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

}  // namespace

std::optional<EchoMessage> decodeEcho(std::span<const uint8_t> m) {
  // The fixed echo header is 8 bytes, so this check covers each index below. Bytes 2 and 3 hold
  // the checksum, which is not read here.
  if (m.size() < 8) return std::nullopt;
  EchoMessage e;
  e.type = m[0];
  e.code = m[1];
  e.identifier = uint16_t(m[4] << 8 | m[5]);
  e.sequence = uint16_t(m[6] << 8 | m[7]);
  e.data.assign(m.begin() + 8, m.end());
  return e;
}

std::optional<EchoRequest> parseEchoRequest(std::span<const uint8_t> p) {
  if (p.empty()) return std::nullopt;
  EchoRequest req;
  size_t start = 0;
  uint8_t version = p[0] >> 4;
  if (version == 4) {
    // The low nibble counts 4-byte words: 0x45 gives 20 and 0x4F gives 60, so IPv4 options are
    // skipped. The next check also makes the reads up to p[19] valid.
    start = size_t(p[0] & 0x0F) * 4;
    if (start < 20 || p.size() < start) return std::nullopt;
    // Flags and fragment offset without DF: a fragment, or a first fragment with more to come.
    if (((p[6] << 8 | p[7]) & 0x3FFF) != 0 || p[9] != kICMPProtocol) return std::nullopt;
    req.source = IPAddr::v4(p[12], p[13], p[14], p[15]);
    req.destination = IPAddr::v4(p[16], p[17], p[18], p[19]);
  } else if (version == 6) {
    start = 40;
    if (p.size() < start || p[6] != kICMPv6Protocol) return std::nullopt;
    std::array<uint8_t, 16> s, d;
    std::copy_n(p.begin() + 8, 16, s.begin());
    std::copy_n(p.begin() + 24, 16, d.begin());
    req.v6 = true;
    req.source = IPAddr::v6(s);
    req.destination = IPAddr::v6(d);
  } else {
    return std::nullopt;
  }
  auto message = p.subspan(start);
  auto e = decodeEcho(message);
  if (!e || e->code != 0 || e->type != (req.v6 ? kEchoRequest6 : kEchoRequest4)) return std::nullopt;
  req.echo = std::move(*e);
  req.message.assign(message.begin(), message.end());
  return req;
}

std::optional<EchoMessage> matchEchoReply(std::span<const uint8_t> reply, const EchoRequest& req) {
  auto e = decodeEcho(reply);
  // The identifier is left out of the comparison. An answer with 0x9999 to a request with 0x1234
  // and equal sequence and data matches, and is returned with 0x1234.
  if (!e || e->type != (req.v6 ? kEchoReply6 : kEchoReply4) || e->code != 0 ||
      e->sequence != req.echo.sequence || e->data != req.echo.data)
    return std::nullopt;
  e->identifier = req.echo.identifier;
  return e;
}

std::vector<uint8_t> encodeEcho(const EchoMessage& m, const IPAddr& source, const IPAddr& destination) {
  std::vector<uint8_t> out;
  out.reserve(8 + m.data.size());
  out.push_back(m.type);
  out.push_back(m.code);
  // The checksum field must be zero while the sum is taken; bytes 2 and 3 are filled in at the
  // end.
  append16(out, 0);
  append16(out, m.identifier);
  append16(out, m.sequence);
  out.insert(out.end(), m.data.begin(), m.data.end());
  uint32_t sum = 0;
  if (source.is6() && destination.is6()) {
    sum = onesSum(source.bytes16(), sum);
    sum = onesSum(destination.bytes16(), sum);
    uint32_t len = uint32_t(out.size());
    // Rest of the pseudo-header: a 32-bit length, three zero bytes and the protocol. A 17-byte
    // message gives 0, 0, 0, 17, 0, 0, 0, 58.
    std::array<uint8_t, 8> tail = {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8),
                                   uint8_t(len), 0, 0, 0, kICMPv6Protocol};
    sum = onesSum(tail, sum);
  }
  uint16_t c = internetChecksum(out, sum);
  out[2] = uint8_t(c >> 8);
  out[3] = uint8_t(c);
  return out;
}

std::vector<uint8_t> echoReplyPacket(const EchoRequest& req, const EchoMessage& reply) {
  // The pinged address answers: source and destination swap.
  const IPAddr& src = req.destination;
  const IPAddr& dst = req.source;
  auto icmp = encodeEcho(reply, src, dst);
  std::vector<uint8_t> p;
  if (!req.v6) {
    size_t total = 20 + icmp.size();
    // The IPv4 length field counts its own header, so the message may have at most 65515 bytes.
    // The IPv6 field counts the payload alone, which allows 65535.
    if (total > 0xFFFF) return {};
    p = {0x45, 0, uint8_t(total >> 8), uint8_t(total), 0, 0, 0, 0, kEchoHopLimit, kICMPProtocol, 0, 0};
    auto s = src.bytes4(), d = dst.bytes4();
    p.insert(p.end(), s.begin(), s.end());
    p.insert(p.end(), d.begin(), d.end());
    // At this point p holds just the 20 header bytes with a zero checksum field. The sum must be
    // taken before the ICMP message is appended, since the IPv4 header checksum does not cover it.
    uint16_t c = internetChecksum(p);
    p[10] = uint8_t(c >> 8);
    p[11] = uint8_t(c);
  } else {
    if (icmp.size() > 0xFFFF) return {};
    p = {0x60, 0, 0, 0, uint8_t(icmp.size() >> 8), uint8_t(icmp.size()), kICMPv6Protocol, kEchoHopLimit};
    p.insert(p.end(), src.bytes16().begin(), src.bytes16().end());
    p.insert(p.end(), dst.bytes16().begin(), dst.bytes16().end());
  }
  p.insert(p.end(), icmp.begin(), icmp.end());
  return p;
}

}  // namespace nv::split
