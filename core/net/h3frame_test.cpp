/*
 * Checks the frame reader and the payload parsers on bytes held in memory. One test drips a valid
 * stream through the reader and compares the frames that come out; the other feeds oversized,
 * reserved, partial and malformed input and expects each to be refused or held back.
 */
#include "core/net/h3frame.hpp"

#include <gtest/gtest.h>

namespace nv::net::h3 {
namespace {

TEST(H3Frame, ReaderTakesBytesOneAtATime) {
  std::vector<uint8_t> wire = writeSettings({{kSettingH3Datagram, 1}, {kSettingEnableConnectProtocol, 1}});
  auto hdr = writeFrameHeader(kFrameData, 3);
  wire.insert(wire.end(), hdr.begin(), hdr.end());
  wire.insert(wire.end(), {'a', 'b', 'c'});
  auto unknown = writeFrame(0x21, std::vector<uint8_t>{9, 9});
  wire.insert(wire.end(), unknown.begin(), unknown.end());

  // Single-byte feeds split each header between its type and its length, and turn the 3-byte DATA
  // payload into three separate pieces.
  FrameReader r;
  std::vector<Frame> got;
  for (uint8_t b : wire) {
    ASSERT_TRUE(r.feed(std::span<const uint8_t>(&b, 1)));
    while (auto f = r.next()) got.push_back(std::move(*f));
  }
  EXPECT_TRUE(r.atBoundary());
  ASSERT_EQ(got.size(), 5u);  // SETTINGS, three DATA pieces, the unknown frame
  EXPECT_EQ(got[0].type, kFrameSettings);
  auto s = parseSettings(got[0].payload);
  ASSERT_TRUE(s);
  EXPECT_EQ(settingValue(*s, kSettingH3Datagram), 1u);
  EXPECT_EQ(settingValue(*s, kSettingEnableConnectProtocol), 1u);
  std::string body;
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(got[i].type, kFrameData);
    body.append(got[i].payload.begin(), got[i].payload.end());
  }
  EXPECT_EQ(body, "abc");
  EXPECT_EQ(got[4].type, 0x21u);
}

TEST(H3Frame, MalformedInput) {
  // Oversized non-DATA payloads and HTTP/2-only frame types fail the reader for good.
  FrameReader small(4);
  EXPECT_FALSE(small.feed(writeFrame(kFrameHeaders, std::vector<uint8_t>(5))));
  // This payload would fit the limit of 4; it is refused because the earlier failure sticks.
  EXPECT_FALSE(small.feed(writeFrame(kFrameHeaders, std::vector<uint8_t>(1))));
  FrameReader h2;
  EXPECT_FALSE(h2.feed(writeFrame(0x06, std::vector<uint8_t>(8))));
  // Partial frame: not at a boundary.
  FrameReader part;
  auto f = writeFrame(kFrameHeaders, std::vector<uint8_t>(10));
  // The header still declares 10 bytes but 9 follow, so feed succeeds and the frame waits in the
  // buffer.
  f.pop_back();
  EXPECT_TRUE(part.feed(f));
  EXPECT_FALSE(part.next());
  EXPECT_FALSE(part.atBoundary());

  EXPECT_FALSE(parseSettings(std::vector<uint8_t>{0x33, 0x01, 0x33, 0x00}));  // repeated id
  EXPECT_FALSE(parseSettings(std::vector<uint8_t>{0x02, 0x00}));              // HTTP/2 id
  EXPECT_FALSE(parseSettings(std::vector<uint8_t>{0x33}));                    // no value
  EXPECT_TRUE(parseSettings({}));
  EXPECT_EQ(parseGoaway(std::vector<uint8_t>{0x04}), 4u);
  EXPECT_FALSE(parseGoaway(std::vector<uint8_t>{0x04, 0x00}));
}

}  // namespace
}  // namespace nv::net::h3
