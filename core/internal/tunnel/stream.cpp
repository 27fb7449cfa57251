/*
 * Dials an HTTPS origin and carries IP packets over one HTTP/2 POST, upward in the request body
 * and downward in the response body. DialWithLease connects, starts a Core, waits for the response
 * headers and hands out a PacketStream. In Core, readLoop feeds nghttp2, whose callbacks fill the
 * decoder and the state flags; writeLoop batches outgoing frames for TLS; healthLoop enforces the
 * ping and write limits. They share state without locks because they run on one executor, and
 * waiters re-check it after each wake. The first fatal error goes through fail, which ends all
 * three loops.
 */
#include "core/internal/tunnel/stream.hpp"

#include <nghttp2/nghttp2.h>

#include <atomic>
#include <cstring>
#include <deque>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/waker.hpp"
#include "core/internal/access/token.hpp"
#include "core/internal/packet/packet.hpp"
#include "core/internal/tunnel/framing.hpp"
#include "core/net/origin.hpp"

namespace nv::tunnel {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Bytes a writer may leave for the transport before it waits: a whole send batch, so that
// the packets queued while one batch is on the wire go out together in the next; small
// enough that flow control reaches WritePacket.
constexpr size_t kPipeBytes = 65536;
constexpr size_t kSendBatch = 65536;
// 4 << 20 is 4194304 bytes, used for both the stream's and the connection's receive window.
constexpr int32_t kWindow = 4 << 20;

Error h2Error(int rv) { return makeError(std::string("http2: ") + nghttp2_strerror(rv)); }

struct Origin {
  std::string host;       // for SNI and verification; IPv6 without brackets
  std::string authority;  // as written in the origin
  std::string address;    // host:port to dial
};

// Accepts a scheme, host and optional port, with at most a bare "/" as path, because the request
// path is fixed in start. An IPv6 host keeps its brackets in the dial address but not in host:
// [2001:db8::1] on port 8443 is dialled as "[2001:db8::1]:8443" and verified as "2001:db8::1".
std::optional<Origin> parseOrigin(std::string_view text) {
  auto u = net::parseOriginURL(text);
  if (!u || u->scheme != "https" || !u->hasAuthority || u->userinfo || u->hasQuery || u->hasFragment) return std::nullopt;
  if ((!u->path.empty() && u->path != "/") || u->dottedIPv4 || u->normalHost.empty()) return std::nullopt;
  Origin o;
  o.host = u->normalHost;
  o.authority = u->authority;
  if (u->hasPort && u->port.empty()) o.authority.pop_back();  // "host:" is sent as "host"
  bool v6 = u->hostKind == net::OriginURL::HostKind::ipv6;
  o.address = (v6 ? "[" + o.host + "]" : o.host) + ":" + u->portOr443();
  return o;
}

// Without the no-copy flags nghttp2 copies both strings when the request is submitted, so the
// views need to live only until then. The const_cast just satisfies the C struct.
nghttp2_nv header(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

// One HTTP/2 connection carrying one tunnel stream. Everything runs on one executor.
class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(asio::any_io_executor ex, std::shared_ptr<net::TLSConnection> tls, Timeouts t)
      : ex_(ex), tls_(std::move(tls)), t_(t), healthTimer_(ex), lastRecv_(Clock::now()) {}
  // h2_ is still null if start was not reached or could not create the session. The loops hold a
  // shared_ptr to the Core, so the session is not deleted under them.
  ~Core() {
    if (h2_) nghttp2_session_del(h2_);
  }

  Error start(const Origin& o, const std::string& token, bool lease);
  asio::awaitable<Error> awaitHeaders();
  asio::awaitable<Result<Packet>> read();
  asio::awaitable<Error> write(Packet p);
  void close();
  void fail(Error err);

  int status() const { return status_; }
  const Headers& headers() const { return headers_; }
  std::shared_ptr<net::TLSConnection> tls() const { return tls_; }
  // Atomic because PacketStream::Close may set it from another thread; the rest of the state is
  // touched on the executor.
  std::atomic<bool> closed{false};
  DoneRegistration ctxReg;

 private:
  asio::awaitable<void> readLoop();
  asio::awaitable<void> writeLoop();
  asio::awaitable<void> healthLoop();
  void kick() { writeWake_.wake(); }
  // Also used when only the stream has closed. A waiter whose condition still holds goes back to
  // waiting, and a cancelled health timer is simply set again unless connErr_ is set.
  void wakeAll() {
    readWake_.wake();
    writeWake_.wake();
    roomWake_.wake();
    headersWake_.wake();
    healthTimer_.cancel();
  }
  Error endError() const;

  static int onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t nlen,
                      const uint8_t* value, size_t vlen, uint8_t, void* self);
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* self);
  static int onBeginFrame(nghttp2_session*, const nghttp2_frame_hd*, void* self);
  static int onData(nghttp2_session*, uint8_t, int32_t sid, const uint8_t* data, size_t len, void* self);
  static int onStreamClose(nghttp2_session*, int32_t sid, uint32_t code, void* self);
  static ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags,
                          nghttp2_data_source*, void* self);
  static int sendData(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd, size_t length,
                      nghttp2_data_source*, void* self);

  asio::any_io_executor ex_;
  std::shared_ptr<net::TLSConnection> tls_;
  Timeouts t_;
  nghttp2_session* h2_ = nullptr;
  int32_t sid_ = -1;

  Waker readWake_, writeWake_, roomWake_, headersWake_;
  asio::steady_timer healthTimer_;

  // Response.
  bool headersDone_ = false;
  int status_ = 0;
  Headers headers_;
  size_t headerBytes_ = 0;
  bool streamEnded_ = false;   // END_STREAM seen
  bool streamClosed_ = false;  // closed for any reason
  // Set by an oversized header block or a reset; it takes precedence over connErr_ when an error
  // is reported.
  Error streamErr_;

  // The connection's first fatal error.
  Error connErr_;

  FrameDecoder in_;
  // The request body not yet sent: whole packets, framed as they are copied out. Each goes
  // straight from here into the batch the writer hands to TLS.
  std::deque<Packet> out_;
  size_t outFront_ = 0;     // bytes of the first packet's frame already sent
  size_t outBytes_ = 0;     // framed bytes waiting, the front's sent part excluded
  size_t outPromised_ = 0;  // of those, promised to the DATA frame being made
  // Set when readBody had nothing to offer. nghttp2 then stops asking for body bytes until write
  // resumes the stream.
  bool deferred_ = false;
  std::vector<uint8_t> wbuf_;  // the writer's batch

  // Sticky results: after the first failure, later reads or writes return the same error, unless
  // closed is set.
  Error readErr_, writeErr_;

  Clock::time_point lastRecv_;
  bool pingOut_ = false;
  Clock::time_point pingSent_;
  // True just while writeAll is pending, so healthLoop can measure how long the current write has
  // run.
  bool writing_ = false;
  Clock::time_point writeStarted_;
};

// Queues the settings and the request in the nghttp2 session, then starts the loops; no byte
// leaves until writeLoop runs. A failure returns before any loop exists, and the destructor frees
// the session.
Error Core::start(const Origin& o, const std::string& token, bool lease) {
  nghttp2_session_callbacks* cb;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_header_callback(cb, onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, onFrameRecv);
  nghttp2_session_callbacks_set_on_begin_frame_callback(cb, onBeginFrame);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, onData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, onStreamClose);
  nghttp2_session_callbacks_set_send_data_callback(cb, sendData);
  nghttp2_option* opt;
  nghttp2_option_new(&opt);
  // Windows are opened as ReadPacket takes the bytes: that is the back-pressure.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_max_send_header_block_length(opt, 65536);
  int rv = nghttp2_session_client_new2(&h2_, cb, this, opt);
  // The session keeps its own copy of the options and callbacks, so both can be freed here,
  // whether or not it was created.
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  if (rv != 0) return h2Error(rv);

  nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                 {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kWindow)},
                                 {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(kMaxResponseHeaderBytes)}};
  if ((rv = nghttp2_submit_settings(h2_, NGHTTP2_FLAG_NONE, iv, 3)) != 0) return h2Error(rv);
  // The initial window setting applies to streams only. The connection's own window must be raised
  // separately, or it would stay at 65535 bytes and hold the stream back.
  nghttp2_session_set_local_window_size(h2_, NGHTTP2_FLAG_NONE, 0, kWindow);

  std::string auth = "Bearer " + token;
  std::vector<nghttp2_nv> nva = {header(":method", "POST"),
                                 header(":scheme", "https"),
                                 header(":authority", o.authority),
                                 header(":path", "/v1/stream"),
                                 header("authorization", auth),
                                 header("content-type", "application/octet-stream"),
                                 header("accept", "application/octet-stream")};
  if (lease) nva.push_back(header("x-neravel-version", "2"));
  nghttp2_data_provider body{};
  body.read_callback = readBody;
  // The body provider keeps the request side open: readBody never signals the end of the data, so
  // the POST lasts as long as the tunnel does.
  sid_ = nghttp2_submit_request(h2_, nullptr, nva.data(), nva.size(), &body, nullptr);
  if (sid_ < 0) return h2Error(sid_);

  auto self = shared_from_this();
  asio::co_spawn(ex_, [self]() { return self->readLoop(); }, asio::detached);
  asio::co_spawn(ex_, [self]() { return self->writeLoop(); }, asio::detached);
  asio::co_spawn(ex_, [self]() { return self->healthLoop(); }, asio::detached);
  return nullptr;
}

// The first error wins and later calls do nothing; a null error is stored as ErrClosed so that
// connErr_ is always set afterwards. It has to be set before wakeAll, since the woken loops and
// waiters test it.
void Core::fail(Error err) {
  if (connErr_) return;
  connErr_ = err ? err : ErrClosed;
  tls_->close();
  wakeAll();
}

// Setting closed first makes read and write return ErrClosed even if packets are still queued or
// another error came earlier.
void Core::close() {
  closed = true;
  fail(ErrClosed);
  ctxReg.reset();
}

// Says why no more packets will come, or null while the stream is live. END_STREAM is tested
// first, so a connection that drops after a complete body still counts as a normal end. A body
// that stops inside a frame, say 12 bytes into one of 22, becomes ErrUnexpectedEOF.
Error Core::endError() const {
  if (streamEnded_) return in_.atBoundary() ? net::ErrEOF : net::ErrUnexpectedEOF;
  if (streamErr_) return streamErr_;
  if (connErr_ == net::ErrEOF && !in_.atBoundary()) return net::ErrUnexpectedEOF;
  if (connErr_) return connErr_;
  if (streamClosed_) return net::ErrEOF;
  return nullptr;
}

// Headers that have arrived win over any error, so a refusal sent just before the stream closes
// still reaches the caller with its status.
asio::awaitable<Error> Core::awaitHeaders() {
  auto self = shared_from_this();
  while (!headersDone_ && !connErr_ && !streamClosed_) co_await headersWake_.wait();
  if (!headersDone_) {
    if (streamErr_) co_return streamErr_;
    co_return connErr_ ? connErr_ : net::ErrUnexpectedEOF;
  }
  co_return nullptr;
}

// Queued packets come before the end of the stream, so everything received ahead of END_STREAM or
// a connection error is delivered first. Only an explicit close skips them.
asio::awaitable<Result<Packet>> Core::read() {
  auto self = shared_from_this();
  for (;;) {
    if (closed) co_return ErrClosed;
    if (readErr_) co_return readErr_;
    Packet p;
    auto st = in_.next(p);
    if (st == FrameDecoder::Status::packet) {
      if (!connErr_) {
        // With automatic window updates off, this is what reopens the peer's window. The 2 covers
        // the length prefix: a 100-byte packet gives back 102 bytes. A caller that stops reading
        // thus stops the sender.
        nghttp2_session_consume(h2_, sid_, p.size() + 2);
        // Only a window update that is now due needs the writer.
        if (nghttp2_session_want_write(h2_)) kick();
      }
      co_return p;
    }
    if (st == FrameDecoder::Status::invalid) {
      readErr_ = ErrPacket;
      co_return readErr_;
    }
    if (auto e = endError()) {
      readErr_ = e;
      co_return e;
    }
    co_await readWake_.wait();
  }
}

// Waits for room, then queues the packet; a null error means queued, not sent. The wait has to
// re-test every condition, because roomWake_ also fires when the stream closes or the connection
// fails.
asio::awaitable<Error> Core::write(Packet p) {
  auto self = shared_from_this();
  if (!packet::Valid(p)) co_return ErrPacket;
  for (;;) {
    if (closed) co_return ErrClosed;
    if (writeErr_) co_return writeErr_;
    if (streamClosed_ || connErr_) {
      Error e = streamErr_ ? streamErr_ : connErr_ ? connErr_ : ErrClosed;
      writeErr_ = e;
      co_return e;
    }
    // The limit is tested before the packet is added, so it can be passed by one frame: with 65535
    // bytes waiting, a 1500-byte packet is accepted and brings the total to 67037.
    if (outBytes_ < kPipeBytes) break;
    co_await roomWake_.wait();
  }
  outBytes_ += 2 + p.size();
  out_.push_back(std::move(p));
  // After a deferral nghttp2 would not call readBody again by itself, and the packet would sit in
  // out_.
  if (deferred_) {
    deferred_ = false;
    nghttp2_session_resume_data(h2_, sid_);
  }
  kick();
  co_return nullptr;
}

asio::awaitable<void> Core::readLoop() {
  auto self = shared_from_this();
  std::vector<uint8_t> buf(65536);
  while (!connErr_) {
    auto r = co_await tls_->readSome(buf);
    if (r.err) {
      fail(r.err);
      break;
    }
    lastRecv_ = Clock::now();
    // Runs the callbacks synchronously, so the decoder, headers and flags are up to date when it
    // returns.
    ssize_t rv = nghttp2_session_mem_recv(h2_, buf.data(), r.value);
    if (rv < 0) {
      fail(h2Error(static_cast<int>(rv)));
      break;
    }
    // The bytes just handled may have queued acknowledgements or opened the peer's window for
    // waiting DATA, and the writer has to look for both.
    kick();
  }
}

// Collects what nghttp2 has ready into one batch, writes it, and repeats; it sleeps on writeWake_
// only when there is nothing to send. Packets queued during a write go into the next batch.
asio::awaitable<void> Core::writeLoop() {
  auto self = shared_from_this();
  auto& wbuf = wbuf_;
  wbuf.reserve(kSendBatch + 32768);
  while (!connErr_) {
    wbuf.clear();
    // Control frames come back from mem_send; DATA frames are put into wbuf by sendData.
    while (wbuf.size() < kSendBatch) {
      const uint8_t* d = nullptr;
      // The returned bytes must be copied before the next call, which may reuse their memory and
      // may also let sendData append DATA that belongs after them. A result of 0 does not mean an
      // empty batch, since sendData may have added to wbuf during the call.
      ssize_t n = nghttp2_session_mem_send(h2_, &d);
      if (n < 0) {
        fail(h2Error(static_cast<int>(n)));
        co_return;
      }
      if (n == 0) break;
      wbuf.insert(wbuf.end(), d, d + n);
    }
    if (connErr_) break;
    if (wbuf.empty()) {
      // When the session wants neither direction, the connection has finished, for example after a
      // GOAWAY, and waiting for a wake would never end.
      if (!nghttp2_session_want_read(h2_) && !nghttp2_session_want_write(h2_)) {
        fail(net::ErrEOF);
        break;
      }
      co_await writeWake_.wait();
      continue;
    }
    // The health loop looks at a running write at least once per stall period, so a write
    // need not re-arm its timer (that cost a timer syscall per write).
    writing_ = true;
    writeStarted_ = Clock::now();
    // wbuf must not change while this is suspended. It does not, because sendData runs inside
    // mem_send, which this loop alone calls.
    Error e = co_await tls_->writeAll(wbuf);
    writing_ = false;
    if (e) {
      fail(e);
      break;
    }
  }
}

// Each pass checks the running write, then the ping, and sleeps until the earliest deadline. With
// pingIdle at 30 s and writeStall at 10 s, a silent connection is looked at after 10 and 20 s and
// pinged at 30 s.
asio::awaitable<void> Core::healthLoop() {
  auto self = shared_from_this();
  while (!connErr_) {
    auto now = Clock::now();
    if (writing_ && now - writeStarted_ >= t_.writeStall) {
      fail(withKinds(kindTimeout | kindTemporary, makeError("http2: timeout writing to the connection")));
      break;
    }
    Clock::time_point next;
    // Only a PING acknowledgement clears pingOut_; other traffic refreshes lastRecv_ but does not
    // answer the ping.
    if (pingOut_) {
      if (now - pingSent_ >= t_.pingTimeout) {
        fail(withKinds(kindTimeout | kindTemporary, makeError("http2: client connection lost")));
        break;
      }
      next = pingSent_ + std::chrono::duration_cast<Clock::duration>(t_.pingTimeout);
    } else if (now - lastRecv_ >= t_.pingIdle) {
      uint8_t data[8] = {'n', 'v', 'p', 'i', 'n', 'g', 0, 0};
      nghttp2_submit_ping(h2_, NGHTTP2_FLAG_NONE, data);
      pingOut_ = true;
      pingSent_ = now;
      kick();
      next = now + std::chrono::duration_cast<Clock::duration>(t_.pingTimeout);
    } else {
      next = lastRecv_ + std::chrono::duration_cast<Clock::duration>(t_.pingIdle);
    }
    auto stall = std::chrono::duration_cast<Clock::duration>(t_.writeStall);
    // A write that starts after this check is seen by the next one, one stall period on.
    next = std::min(next, writing_ ? writeStarted_ + stall : now + stall);
    healthTimer_.expires_at(next);
    // The tuple form returns a cancelled wait as a value instead of throwing, so wakeAll can cut
    // the sleep short and the loop condition decides what follows.
    co_await healthTimer_.async_wait(kTuple);
  }
}

int Core::onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t nlen, const uint8_t* value,
                   size_t vlen, uint8_t, void* p) {
  auto* self = static_cast<Core*>(p);
  // Fields that come after the final response headers are trailers and are dropped.
  if (f->hd.type != NGHTTP2_HEADERS || f->hd.stream_id != self->sid_ || self->headersDone_) return 0;
  // Counts each field the way HTTP/2 measures a header list, with 32 bytes of overhead: ":status"
  // with "200" costs 7 + 3 + 32 = 42.
  self->headerBytes_ += nlen + vlen + 32;
  if (self->headerBytes_ > kMaxResponseHeaderBytes) {
    // Recorded before the failure is returned, because nghttp2 then resets the stream and
    // onStreamClose keeps an error that is already there.
    self->streamErr_ = makeError("net/http: server response headers exceeded " +
                                 std::to_string(kMaxResponseHeaderBytes) + " bytes; aborted");
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  std::string_view n(reinterpret_cast<const char*>(name), nlen);
  std::string_view v(reinterpret_cast<const char*>(value), vlen);
  if (n == ":status") {
    int s = 0;
    for (char c : v) s = s * 10 + (c - '0');
    self->status_ = s;
  } else {
    self->headers_.emplace_back(std::string(n), std::string(v));
  }
  return 0;
}

int Core::onBeginFrame(nghttp2_session*, const nghttp2_frame_hd*, void* p) {
  static_cast<Core*>(p)->lastRecv_ = Clock::now();
  return 0;
}

// Runs once a frame is complete, so all its fields have already passed through onHeader when
// headersDone_ is set. Trailers take the same HEADERS branch, and their END_STREAM flag ends the
// body.
int Core::onFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* p) {
  auto* self = static_cast<Core*>(p);
  switch (f->hd.type) {
    case NGHTTP2_HEADERS:
      if (f->hd.stream_id != self->sid_) break;
      if (!self->headersDone_ && self->status_ >= 100 && self->status_ < 200) {
        // An informational answer: the final one follows.
        self->status_ = 0;
        self->headers_.clear();
        self->headerBytes_ = 0;
        break;
      }
      self->headersDone_ = true;
      self->headersWake_.wake();
      if (f->hd.flags & NGHTTP2_FLAG_END_STREAM) {
        self->streamEnded_ = true;
        self->readWake_.wake();
      }
      break;
    case NGHTTP2_DATA:
      if (f->hd.stream_id == self->sid_ && (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
        self->streamEnded_ = true;
        self->readWake_.wake();
      }
      break;
    case NGHTTP2_PING:
      if (f->hd.flags & NGHTTP2_FLAG_ACK) self->pingOut_ = false;
      break;
    default:
      break;
  }
  return 0;
}

// The pieces need not match frame borders, as the decoder joins them. A bad frame is not reported
// here: read finds it through next after the packets ahead of it.
int Core::onData(nghttp2_session*, uint8_t, int32_t sid, const uint8_t* data, size_t len, void* p) {
  auto* self = static_cast<Core*>(p);
  if (sid != self->sid_) return 0;
  self->in_.feed({data, len});
  self->readWake_.wake();
  return 0;
}

// A close with NO_ERROR leaves streamErr_ empty, and endError then reports an end of stream.
// Writers waiting for room are woken too, as no room will come.
int Core::onStreamClose(nghttp2_session*, int32_t sid, uint32_t code, void* p) {
  auto* self = static_cast<Core*>(p);
  if (sid != self->sid_) return 0;
  self->streamClosed_ = true;
  if (code != NGHTTP2_NO_ERROR && !self->streamErr_)
    self->streamErr_ = makeError("stream error: stream ID " + std::to_string(sid) + "; " +
                                 nghttp2_http2_strerror(code));
  self->wakeAll();
  return 0;
}

// Copies nothing: it promises up to len bytes, and the NO_COPY flag makes nghttp2 ask sendData for
// them. With 3000 bytes waiting, none promised and len 16384, it promises 3000. Subtracting
// outPromised_ keeps the same bytes from being promised twice.
ssize_t Core::readBody(nghttp2_session*, int32_t, uint8_t*, size_t len, uint32_t* flags, nghttp2_data_source*,
                       void* p) {
  auto* self = static_cast<Core*>(p);
  size_t avail = self->outBytes_ - self->outPromised_;
  if (avail == 0) {
    self->deferred_ = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  size_t n = std::min(len, avail);
  self->outPromised_ += n;
  *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  return static_cast<ssize_t>(n);
}

// Writes one DATA frame into the batch: its 9-byte header, any padding, and exactly length bytes
// of framed packets. DATA borders ignore packet borders, so outFront_ remembers the position. For
// a 100-byte packet, framed as 102, a length of 50 takes the prefix and 48 bytes and sets
// outFront_ to 50; a following 52 starts at packet byte 48 and removes the packet.
int Core::sendData(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd, size_t length,
                   nghttp2_data_source*, void* p) {
  auto* self = static_cast<Core*>(p);
  auto& w = self->wbuf_;
  const size_t pad = frame->data.padlen;
  w.insert(w.end(), framehd, framehd + 9);
  // padlen includes this length byte itself, so the byte holds pad - 1 and as many zeros follow
  // the data. A pad of 1 means the byte alone.
  if (pad > 0) w.push_back(static_cast<uint8_t>(pad - 1));
  for (size_t left = length; left > 0;) {
    const Packet& front = self->out_.front();
    const size_t frameBytes = 2 + front.size();
    size_t at = self->outFront_;
    if (at < 2) {
      const uint8_t prefix[2] = {static_cast<uint8_t>(front.size() >> 8), static_cast<uint8_t>(front.size())};
      size_t n = std::min(left, 2 - at);
      w.insert(w.end(), prefix + at, prefix + at + n);
      at += n;
      left -= n;
    }
    if (left > 0 && at >= 2) {
      size_t n = std::min(left, frameBytes - at);
      w.insert(w.end(), front.begin() + static_cast<std::ptrdiff_t>(at - 2),
               front.begin() + static_cast<std::ptrdiff_t>(at - 2 + n));
      at += n;
      left -= n;
    }
    if (at == frameBytes) {
      self->out_.pop_front();
      self->outFront_ = 0;
    } else {
      self->outFront_ = at;
    }
  }
  if (pad > 1) w.insert(w.end(), pad - 1, 0);
  // The counters drop only once the bytes are in the batch, and then a writer held at kPipeBytes
  // can go on.
  self->outBytes_ -= length;
  self->outPromised_ -= std::min(length, self->outPromised_);
  self->roomWake_.wake();
  return 0;
}

// What the caller holds: dropping it closes the stream.
class PacketStream final : public Stream {
 public:
  explicit PacketStream(std::shared_ptr<Core> core, asio::any_io_executor ex) : core_(std::move(core)), ex_(ex) {}
  ~PacketStream() override { Close(); }

  asio::awaitable<Result<Packet>> ReadPacket() override { return core_->read(); }
  asio::awaitable<Error> WritePacket(Packet packet) override { return core_->write(std::move(packet)); }
  // The exchange lets only the first call through. Core's state belongs to the executor, so a call
  // from another thread posts the work there, and the captured shared_ptr keeps the Core alive if
  // this object is gone by then. closed is already set, so new reads and writes fail at once.
  Error Close() override {
    if (core_->closed.exchange(true)) return nullptr;
    auto* io = ex_.target<asio::io_context::executor_type>();
    if (io && io->running_in_this_thread()) {
      core_->close();
    } else {
      asio::post(ex_, [c = core_] { c->close(); });
    }
    return nullptr;
  }

 private:
  std::shared_ptr<Core> core_;
  asio::any_io_executor ex_;
};

}  // namespace

// Checks the token and origin before touching the network. Later failures leave through failDial,
// so the timer, the child context and any started Core are shut down together.
asio::awaitable<Result<std::shared_ptr<Stream>>> DialWithLease(ContextPtr ctx, DialParams p) {
  if (!access::ValidToken(p.token)) co_return errorf("%w: invalid peer token", {ErrPolicy});
  auto origin = parseOrigin(p.origin);
  if (!origin) co_return errorf("%w: expected an HTTPS origin", {ErrPolicy});

  auto ex = co_await asio::this_coro::executor;
  ContextPtr child;
  Canceler cancel;
  // The child lets the header timer or a failed dial cancel this request without cancelling the
  // caller's context; a null ctx gets a background one.
  std::tie(child, cancel) = Context::withCancel(ctx ? ctx : Context::background());
  // The header timer covers the whole request, connection set-up included.
  auto expired = std::make_shared<bool>(false);
  auto headerTimer = std::make_shared<asio::steady_timer>(ex, p.timeouts.headers);
  headerTimer->async_wait([expired, cancel = cancel](boost::system::error_code ec) {
    // An error here means the timer was cancelled, so it must not count as expired.
    if (ec) return;
    *expired = true;
    cancel(ErrDeadlineExceeded);
  });
  std::shared_ptr<Core> core;
  auto failDial = [&](Error err) -> Error {
    headerTimer->cancel();
    cancel(ErrCanceled);
    if (core) core->close();
    // When the timer fired, the interrupted step may report a mere cancellation; the caller gets
    // the deadline error instead.
    return *expired ? ErrDeadlineExceeded : err;
  };

  Result<net::SocketPtr> sock;
  if (p.dial) {
    sock = co_await p.dial(child, "tcp", origin->address);
  } else {
    net::Dialer d{p.timeouts.connect, p.timeouts.keepAlive, p.control};
    sock = co_await net::dialTCP(child, d, origin->address);
  }
  if (sock.err) co_return failDial(sock.err);
  net::TLSConfig tc;
  tc.serverName = origin->host;
  tc.trustPEM = p.trustPEM;
  tc.echConfigList = p.echConfigList;
  tc.alpn = {"h2", "http/1.1"};
  tc.handshakeTimeout = p.timeouts.handshake;
  auto tls = co_await net::TLSConnection::handshake(child, std::move(sock.value), tc);
  if (tls.err) co_return failDial(tls.err);
  // HTTP/1.1 is offered as well, so a server that picks it gets this policy error.
  if (tls.value->alpn() != "h2") {
    tls.value->close();
    co_return failDial(errorf("%w: HTTP/2 negotiation required", {ErrPolicy}));
  }

  core = std::make_shared<Core>(ex, tls.value, p.timeouts);
  if (auto err = core->start(*origin, p.token, p.lease != nullptr)) co_return failDial(err);
  // The caller's context ends the request while it waits and the stream later.
  std::weak_ptr<Core> weak = core;
  // The callback holds a weak pointer, since a strong one stored behind the Core's own ctxReg
  // could keep the Core alive.
  core->ctxReg = child->onDone(ex, [weak, child] {
    if (auto c = weak.lock()) {
      c->closed = true;
      c->fail(child->err());
    }
  });
  Error herr = co_await core->awaitHeaders();
  if (herr) co_return failDial(herr);
  // The context may have ended just as the headers arrived, and awaitHeaders prefers the headers.
  if (child->err()) co_return failDial(child->err());
  // Must happen once the headers are in: left running, the timer would cancel child later, and the
  // callback above would end a working stream.
  headerTimer->cancel();

  const auto& h = core->headers();
  auto ctype = headerValues(h, "content-type");
  // The type must match exactly, without parameters. A 200 that fails here goes through
  // ResponseError as well and becomes a policy error, "incompatible tunnel response (HTTP 200)".
  bool ok = core->status() == 200 && !ctype.empty() && ctype[0] == "application/octet-stream" &&
            headerValues(h, "content-encoding").empty();
  if (!ok) co_return failDial(ResponseError(core->status()));
  if (p.lease) {
    // The caller's lease is written only after the headers pass, so a refused response leaves it
    // unchanged.
    auto lease = ReadAddressLease(h);
    if (lease.err) co_return failDial(lease.err);
    *p.lease = lease.value;
  }
  if (p.onTLS) p.onTLS(*core->tls());
  co_return std::shared_ptr<Stream>(std::make_shared<PacketStream>(core, ex));
}

}  // namespace nv::tunnel
