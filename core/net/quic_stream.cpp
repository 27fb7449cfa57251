// A QUIC connection's streams: opening them, the bytes kept until acknowledged and handed to
// ngtcp2 packet by packet, resets, and the flow-control credit given back for what was read.
#include <string>

#include <ngtcp2/ngtcp2.h>

#include "core/net/quic.hpp"

namespace nv::net {

// Hands the unsent bytes of one stream (up to 16 pieces) to ngtcp2. With MORE the packet may
// stay open for datagrams (NGTCP2_ERR_WRITE_MORE).
ngtcp2_ssize QuicConnection::writeStream(int64_t sid, SendStream& s, bool more, uint8_t* buf, size_t cap,
                                         ngtcp2_tstamp ts, ngtcp2_ssize& accepted) {
  std::vector<ngtcp2_vec> vecs;
  uint64_t off = s.base;
  for (auto& c : s.chunks) {
    uint64_t end = off + c.size();
    if (end > s.sent) {
      size_t skip = static_cast<size_t>(s.sent > off ? s.sent - off : 0);
      vecs.push_back({c.data() + skip, c.size() - skip});
      if (vecs.size() == 16) break;
    }
    off = end;
  }
  bool fin = s.fin && !s.finSent && vecs.size() < 16;
  uint32_t flags = (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0) | (more ? NGTCP2_WRITE_STREAM_FLAG_MORE : 0);
  accepted = -1;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ++inNgtcp2_;
  auto rv = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf, cap, &accepted, flags, sid,
                                      vecs.empty() ? nullptr : vecs.data(), vecs.size(), ts);
  --inNgtcp2_;
  if (accepted > 0) tailExposed_ = false;
  if (accepted >= 0) {
    s.sent += static_cast<uint64_t>(accepted);
    if (fin && s.sent >= s.total) s.finSent = true;
  }
  return rv;
}

// Queues the guard bytes on their stream unless the last ones are still unsent.
bool QuicConnection::queueGuard() {
  if (guardStream_ < 0) return false;
  auto it = sendStreams_.find(guardStream_);
  if (it == sendStreams_.end()) return false;
  auto& s = it->second;
  if (s.fin || s.blocked) return false;
  if (s.sent >= s.total) {
    s.total += guardBytes_.size();
    s.chunks.push_back(guardBytes_);
  }
  return true;
}

void QuicConnection::consume(int64_t stream, size_t n) {
  if (closed_ || !conn_ || n == 0) return;
  if (inNgtcp2_) {
    consumed_.emplace_back(stream, n);
    return;
  }
  ngtcp2_conn_extend_max_stream_offset(conn_, stream, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  scheduleFlush();  // the window update goes out with the next packet
}

size_t QuicConnection::queued(int64_t stream) const {
  auto it = sendStreams_.find(stream);
  return it == sendStreams_.end() ? 0 : static_cast<size_t>(it->second.total - it->second.sent);
}

Result<int64_t> QuicConnection::openBidi() {
  if (closed_) return closed_;
  int64_t id;
  int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
  if (rv != 0) return makeError(std::string("quic: open stream: ") + ngtcp2_strerror(rv));
  sendStreams_[id];
  return id;
}

Result<int64_t> QuicConnection::openUni() {
  if (closed_) return closed_;
  int64_t id;
  int rv = ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
  if (rv != 0) return makeError(std::string("quic: open stream: ") + ngtcp2_strerror(rv));
  sendStreams_[id];
  return id;
}

Error QuicConnection::write(int64_t stream, std::vector<uint8_t> data, bool fin) {
  if (closed_) return closed_;
  auto& s = sendStreams_[stream];
  if (s.fin) return makeError("quic: write after stream end");
  s.total += data.size();
  if (!data.empty()) s.chunks.push_back(std::move(data));
  if (fin) s.fin = true;
  flush();
  return nullptr;
}

void QuicConnection::cancelStream(int64_t stream, uint64_t appCode) {
  if (closed_) return;
  sendStreams_.erase(stream);
  ngtcp2_conn_shutdown_stream(conn_, stream, appCode);
  flush();
}

void QuicConnection::cancelRead(int64_t stream, uint64_t appCode) {
  if (closed_) return;
  ngtcp2_conn_shutdown_stream_read(conn_, stream, appCode);
  flush();
}

void QuicConnection::cancelWrite(int64_t stream, uint64_t appCode) {
  if (closed_) return;
  sendStreams_.erase(stream);
  ngtcp2_conn_shutdown_stream_write(conn_, stream, appCode);
  flush();
}

}  // namespace nv::net
