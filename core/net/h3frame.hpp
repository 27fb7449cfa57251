// HTTP/3 frames (RFC 9114 section 7): type and length as varints, then the payload. A sans-I/O
// reader that takes bytes as they arrive and gives whole frames, and writers for the frames
// this client sends.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace nv::net::h3 {

enum FrameType : uint64_t {
  kFrameData = 0x00,
  kFrameHeaders = 0x01,
  kFrameCancelPush = 0x03,
  kFrameSettings = 0x04,
  kFramePushPromise = 0x05,
  kFrameGoaway = 0x07,
  kFrameMaxPushId = 0x0d,
};

enum StreamType : uint64_t {
  kStreamControl = 0x00,
  kStreamPush = 0x01,
  kStreamQpackEncoder = 0x02,
  kStreamQpackDecoder = 0x03,
};

enum SettingId : uint64_t {
  kSettingQpackMaxTableCapacity = 0x01,
  kSettingMaxFieldSectionSize = 0x06,
  kSettingQpackBlockedStreams = 0x07,
  kSettingEnableConnectProtocol = 0x08,
  kSettingH3Datagram = 0x33,
};

// HTTP/3 error codes used here.
enum ErrorCode : uint64_t {
  kH3NoError = 0x100,
  kH3GeneralProtocolError = 0x101,
  kH3InternalError = 0x102,
  kH3StreamCreationError = 0x103,
  kH3ClosedCriticalStream = 0x104,
  kH3FrameUnexpected = 0x105,
  kH3FrameError = 0x106,
  kH3ExcessiveLoad = 0x107,
  kH3IdError = 0x108,
  kH3SettingsError = 0x109,
  kH3MissingSettings = 0x10a,
  kH3RequestRejected = 0x10b,
  kH3RequestCancelled = 0x10c,
  kH3RequestIncomplete = 0x10d,
  kH3MessageError = 0x10e,
  kH3ConnectError = 0x10f,
  kH3VersionFallback = 0x110,
  kH3DatagramError = 0x33,
};

struct Frame {
  uint64_t type = 0;
  std::vector<uint8_t> payload;
};

// Reads frames from one stream. A frame whose payload exceeds the limit fails the reader, so
// a peer cannot make it buffer without bound. DATA payloads are given out in pieces as they
// arrive (type kFrameData, possibly several pieces per frame) so that large bodies stream.
class FrameReader {
 public:
  explicit FrameReader(size_t maxPayload = 1 << 16) : max_(maxPayload) {}

  // Appends bytes; false once the stream is malformed (and from then on).
  bool feed(std::span<const uint8_t> bytes);
  // The next complete frame (or DATA piece), if any.
  std::optional<Frame> next();
  bool failed() const { return failed_; }
  // True when no frame is partly read (a clean place for the stream to end).
  bool atBoundary() const { return buf_.empty() && !inData_ && ready_.empty(); }

 private:
  void parse();
  size_t max_;
  std::vector<uint8_t> buf_;
  std::deque<Frame> ready_;
  bool inData_ = false;
  uint64_t dataLeft_ = 0;
  bool failed_ = false;
};

using Settings = std::vector<std::pair<uint64_t, uint64_t>>;

// SETTINGS payload; nothing when malformed or when an identifier repeats or is one that
// HTTP/2 reserved (0x02 to 0x05).
std::optional<Settings> parseSettings(std::span<const uint8_t> payload);
std::optional<uint64_t> settingValue(const Settings& s, uint64_t id);

// A whole frame: type, length, payload.
std::vector<uint8_t> writeFrame(uint64_t type, std::span<const uint8_t> payload);
// The frame header only (for DATA whose payload follows separately).
std::vector<uint8_t> writeFrameHeader(uint64_t type, uint64_t length);
std::vector<uint8_t> writeSettings(const Settings& s);
std::vector<uint8_t> writeGoaway(uint64_t id);
// GOAWAY payload: one varint that must fill it.
std::optional<uint64_t> parseGoaway(std::span<const uint8_t> payload);

}  // namespace nv::net::h3
