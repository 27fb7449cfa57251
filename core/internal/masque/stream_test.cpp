// The packet session over an in-memory wire: datagram format and filters, the MTU refusal
// and closing.
#include "core/internal/masque/stream.hpp"

#include <gtest/gtest.h>

#include <deque>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/net/quic.hpp"

namespace nv::masque {
namespace {

namespace asio = boost::asio;

// Dereferences the parse result unchecked, so the text must be a valid address.
IPAddr ip(const char* s) { return *IPAddr::parse(s); }

// An in-memory wire that answers without waiting. Each sent datagram is stored as prefix and
// payload joined, and cancels counts just the calls that carry kH3RequestCancelled.
struct FakeWire : WireStream {
  std::deque<std::vector<uint8_t>> inbound;
  std::vector<std::vector<uint8_t>> sent;
  Error sendError;
  int cancels = 0;
  void CancelRead(uint64_t code) override { cancels += code == kH3RequestCancelled; }
  void CancelWrite(uint64_t code) override { cancels += code == kH3RequestCancelled; }
  asio::awaitable<Result<std::vector<uint8_t>>> Read(ContextPtr) override {
    co_return Result<std::vector<uint8_t>>(makeError("EOF"));
  }
  asio::awaitable<Result<std::vector<uint8_t>>> ReceiveDatagram(ContextPtr) override {
    if (inbound.empty()) co_return Result<std::vector<uint8_t>>(makeError("no more datagrams"));
    auto d = std::move(inbound.front());
    inbound.pop_front();
    co_return Result<std::vector<uint8_t>>(std::move(d));
  }
  Error SendDatagram(std::span<const uint8_t> prefix, std::span<const uint8_t> p) override {
    if (sendError) return sendError;
    sent.emplace_back(prefix.begin(), prefix.end());
    sent.back().insert(sent.back().end(), p.begin(), p.end());
    return nullptr;
  }
  Error Write(std::span<const uint8_t>) override { return nullptr; }
};

// Builds an IPv4 packet with a 20-byte header and a zero payload. The checksum starts at zero and
// forward sets it while lowering the hop count from 65 to 64; without that call ReadPacket would
// skip the packet.
std::vector<uint8_t> v4(const char* src, const char* dst, size_t len = 28) {
  std::vector<uint8_t> p(len, 0);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(len >> 8);
  p[3] = static_cast<uint8_t>(len);
  p[8] = 65;
  p[9] = 17;
  auto s = ip(src).bytes4(), d = ip(dst).bytes4();
  std::copy(s.begin(), s.end(), p.begin() + 12);
  std::copy(d.begin(), d.end(), p.begin() + 16);
  forward(p);
  return p;
}

std::vector<uint8_t> withID(std::vector<uint8_t> prefix, const std::vector<uint8_t>& p) {
  prefix.insert(prefix.end(), p.begin(), p.end());
  return prefix;
}

// Runs the coroutine to its end on this thread. body is held by value here because the coroutine
// uses the lambda's captures, which must outlive it. f.get rethrows what the coroutine threw.
template <class Body>
void run(Body body) {
  asio::io_context io;
  auto f = asio::co_spawn(io, body(io), asio::use_future);
  io.run();
  f.get();
}

TEST(Stream, InboundDatagramsThatBreakTheProfileAreSkipped) {
  run([](asio::io_context& io) -> asio::awaitable<void> {
    auto wire = std::make_shared<FakeWire>();
    auto good = v4("192.0.2.9", "10.0.0.2");
    auto badSum = good;
    // Bytes 10 and 11 hold the header checksum, so one flipped bit spoils it and leaves the
    // addresses alone.
    badSum[10] ^= 1;
    wire->inbound = {withID({0x01}, good),                              // Context ID 1
                     withID({0x00}, v4("192.0.2.9", "10.0.0.2", 1281)),  // too large
                     withID({0x00}, badSum),                            // header checksum
                     withID({0x00}, v4("192.0.2.9", "10.0.0.3")),       // not to us
                     withID({}, {}),                                    // no Context ID at all
                     withID({0x40, 0x00}, good)};                       // 0 in two bytes: accepted
    int closes = 0;
    auto s = Stream::newStream(io.get_executor(), Context::background(), wire, false, [&] { ++closes; },
                               newProfile({ip("10.0.0.2")}));
    // The five bad datagrams are queued ahead of the good one, so a single call has to skip them
    // all to return it.
    auto r = co_await s->ReadPacket();
    EXPECT_EQ(r.err, nullptr) << errorText(r.err);
    EXPECT_EQ(r.value, good);
    EXPECT_TRUE(wire->inbound.empty());
    s->Close();
    s->Close();
    EXPECT_EQ(closes, 1);
    // One read cancel and one write cancel; the second Close adds nothing.
    EXPECT_EQ(wire->cancels, 2);
  });
}

TEST(Stream, OutboundFormatAndPathMTURefusal) {
  run([](asio::io_context& io) -> asio::awaitable<void> {
    auto wire = std::make_shared<FakeWire>();
    auto s = Stream::newStream(io.get_executor(), Context::background(), wire, false, [] {},
                               newProfile({ip("10.0.0.2")}));
    auto p = v4("10.0.0.2", "192.0.2.9", 1280);
    // WritePacket takes its packet by value, so p keeps hop count 64 and can be sent again below.
    EXPECT_EQ(co_await s->WritePacket(p), nullptr);
    EXPECT_EQ(wire->sent.size(), 1u);
    // The ASSERT macros use a plain return, which a coroutine cannot contain, so an explicit
    // co_return guards the indexing.
    if (wire->sent.empty()) co_return;
    EXPECT_EQ(wire->sent[0].size(), 1281u);
    EXPECT_EQ(wire->sent[0][0], 0x00);
    // The one-byte context ID shifts the packet, so its hop count sits at index 9: 64 went in and
    // 63 went out.
    EXPECT_EQ(wire->sent[0][1 + 8], 63);
    EXPECT_TRUE(ipv4ChecksumOK(std::span<const uint8_t>(wire->sent[0]).subspan(1)));

    wire->sendError = net::ErrDatagramTooLarge;
    Error err = co_await s->WritePacket(p);
    EXPECT_TRUE(is(err, ErrPolicy));
    EXPECT_NE(errorText(err).find("path cannot carry the CONNECT-IP MTU"), std::string::npos);
    // The session has ended with that cause.
    EXPECT_EQ((co_await s->ReadPacket()).err, err);
    EXPECT_EQ(co_await s->WritePacket(p), err);
  });
}

}  // namespace
}  // namespace nv::masque
