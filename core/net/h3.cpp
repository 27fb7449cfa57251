/*
 * Runs the client side of HTTP/3 over one QuicConnection. Client::start binds the connection's
 * callbacks and opens the control and QPACK streams; incoming bytes are then routed by stream ID
 * to onUniData or to a RequestStream's onData, which turn frames into state and queues. Callbacks
 * change that state and wake a Waker, and the waiting coroutines test their condition again.
 * Received stream bytes are credited through consume, framing at once and body when it is read.
 * Client and RequestStream refer to each other weakly, so callers must hold on to both.
 */
#include "core/net/h3.hpp"

#include <algorithm>
#include <cctype>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nghttp3/nghttp3.h>

#include "core/net/varint.hpp"

namespace nv::net::h3 {

namespace asio = boost::asio;

const Error ErrStreamEnded = withKinds(kindClosed, makeError("EOF"));
const Error ErrMissingSettings = makeError("H3_MISSING_SETTINGS");

namespace {

// Waits until ready() holds (null) or ctx ends (its error).
template <class Ready>
asio::awaitable<Error> waitUntil(ContextPtr ctx, Waker& n, Ready ready) {
  if (ready()) co_return nullptr;  // the common case needs no hook on ctx
  auto ex = co_await asio::this_coro::executor;
  DoneRegistration reg;
  // The hook does no more than wake the loop, which then sees ctx->done() for itself. A null ctx
  // means waiting without a limit.
  if (ctx) reg = ctx->onDone(ex, [&n] { n.wake(); });
  // A wake may be meant for another waiter or another condition, hence the loop. ready() is tested
  // before ctx, so a result that arrives together with the end of ctx still wins.
  while (!ready()) {
    if (ctx && ctx->done()) co_return ctx->err();
    co_await n.wait();
  }
  co_return nullptr;
}

// The low two bits of a QUIC stream ID tell its kind: 3, 7 and 11 are unidirectional streams of
// the server, while 0, 4 and 8 are our requests.
bool isServerUni(int64_t sid) { return (sid & 0x3) == 0x3; }

}  // namespace

// The comparison is case-sensitive. decodeHeaders refuses upper-case names, so name must be given
// in lower case to match.
std::vector<std::string> Response::values(std::string_view name) const {
  std::vector<std::string> out;
  for (auto& [k, v] : headers)
    if (k == name) out.push_back(v);
  return out;
}

// --- Client ---

Client::Client(std::shared_ptr<QuicConnection> conn, ClientOptions opts)
    : conn_(std::move(conn)), opts_(opts) {}

// Either pointer is still null if start failed while creating it.
Client::~Client() {
  if (enc_) nghttp3_qpack_encoder_del(enc_);
  if (dec_) nghttp3_qpack_decoder_del(dec_);
}

Result<std::shared_ptr<Client>> Client::make(std::shared_ptr<QuicConnection> conn, ClientOptions opts) {
  // start calls shared_from_this, which works only once a shared_ptr owns the object, so it cannot
  // run inside the constructor. The constructor is private, which rules out make_shared.
  auto c = std::shared_ptr<Client>(new Client(std::move(conn), opts));
  if (auto err = c->start()) return err;
  return c;
}

// The callbacks are bound before our streams open, and SETTINGS is the first frame on the control
// stream, as HTTP/3 demands. On an early error return the destructor releases what was already
// created.
Error Client::start() {
  // No dynamic table either way: the encoder never inserts, the decoder allows none.
  if (nghttp3_qpack_encoder_new(&enc_, 0, nghttp3_mem_default()) != 0 ||
      nghttp3_qpack_decoder_new(&dec_, 0, 0, nghttp3_mem_default()) != 0)
    return makeError("http3: QPACK set-up failed");
  // Request bodies are credited to the server only as they are read.
  conn_->creditOnConsume();
  // The Client owns the connection and the connection owns these callbacks, so a shared_ptr here
  // would form a cycle that is never freed.
  std::weak_ptr<Client> weak = shared_from_this();
  conn_->onStreamData = [weak](int64_t sid, std::span<const uint8_t> d, bool fin) {
    if (auto c = weak.lock()) c->onStreamData(sid, d, fin);
  };
  conn_->onStreamReset = [weak](int64_t sid, uint64_t code) {
    auto c = weak.lock();
    if (!c) return;
    auto it = c->requests_.find(sid);
    if (it == c->requests_.end()) return;
    if (auto s = it->second.lock()) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "stream %lld reset with error 0x%llx", static_cast<long long>(sid),
                    static_cast<unsigned long long>(code));
      s->fail(makeError(buf));
    }
  };
  conn_->onDatagram = [weak](std::span<const uint8_t> d) {
    if (auto c = weak.lock()) c->onDatagram(d);
  };
  // With a window of 1 MiB the bound is 1 MiB: reading pauses at 512 KiB queued and resumes at 256
  // KiB. Smaller windows still get a bound of 65536 bytes.
  datagramBound_ = static_cast<size_t>(std::max<uint64_t>(conn_->config().maxConnWindow, 65536));
  conn_->holdReading = [weak] {
    auto c = weak.lock();
    // Stores the answer as well as returning it: holding_ tells receiveDatagram and the stream's
    // destructor that a resumeReading is owed.
    return c && (c->holding_ = c->datagramBytes_ >= c->datagramBound_ / 2);
  };
  conn_->onClosed = [weak](const Error& e) {
    if (auto c = weak.lock()) c->onClosed(e);
  };

  auto ctl = conn_->openUni();
  if (!ctl) return ctl.err;
  controlID_ = ctl.value;
  // The two QPACK zeros promise the server what the decoder above was built for. Raising them here
  // without changing the decoder would break decoding.
  Settings s = {{kSettingMaxFieldSectionSize, opts_.maxFieldSectionSize},
                {kSettingQpackMaxTableCapacity, 0},
                {kSettingQpackBlockedStreams, 0}};
  if (opts_.datagrams) s.emplace_back(kSettingH3Datagram, 1);
  std::vector<uint8_t> bytes;
  appendVarint(bytes, kStreamControl);
  auto frame = writeSettings(s);
  bytes.insert(bytes.end(), frame.begin(), frame.end());
  if (auto err = conn_->write(controlID_, std::move(bytes))) return err;
  // A reserved frame (type 0x21, empty), which the server ignores, follows bursts of datagrams.
  conn_->setDatagramGuard(controlID_, {0x21, 0x00});
  // The QPACK streams carry nothing with a zero-sized table, but the peer may expect them.
  for (auto [type, id] : {std::pair{kStreamQpackEncoder, &encoderID_}, std::pair{kStreamQpackDecoder, &decoderID_}}) {
    auto r = conn_->openUni();
    if (!r) return r.err;
    *id = r.value;
    std::vector<uint8_t> t;
    appendVarint(t, type);
    if (auto err = conn_->write(r.value, std::move(t))) return err;
  }
  return nullptr;
}

// Settings that have arrived count as success even if the connection has closed since.
asio::awaitable<Error> Client::waitSettings(ContextPtr ctx) {
  auto keep = shared_from_this();
  auto err = co_await waitUntil(ctx, notify_, [&] { return peerSettings_.has_value() || conn_->closed(); });
  if (err) co_return err;
  if (peerSettings_) co_return nullptr;
  co_return conn_->closedError();
}

Result<std::shared_ptr<RequestStream>> Client::openRequest() {
  if (goaway_) return makeError("http3: server is going away");
  auto id = conn_->openBidi();
  if (!id) return id.err;
  auto s = std::shared_ptr<RequestStream>(new RequestStream(shared_from_this(), id.value));
  // The map holds a weak pointer, so the caller's copy alone keeps the request alive. An entry
  // whose stream is gone is erased when stream data next arrives for it.
  requests_[id.value] = s;
  return s;
}

// Ends the whole connection, and every request with it. Errors that concern one request go through
// fail and cancelStream instead.
void Client::protocolError(uint64_t code, const std::string& reason) { conn_->close(code, reason); }

void Client::onClosed(const Error& e) {
  for (auto& [id, w] : requests_)
    if (auto s = w.lock()) s->fail(e);
  notify_.wake();
}

void Client::onStreamData(int64_t sid, std::span<const uint8_t> data, bool fin) {
  if (isServerUni(sid)) {
    // Control and QPACK streams are read at once, within their frame limits.
    conn_->consume(sid, data.size());
    onUniData(sid, data, fin);
    return;
  }
  auto it = requests_.find(sid);
  // Bytes for a request we do not know are dropped but still credited, or each would narrow the
  // connection's window for good.
  if (it == requests_.end()) {
    conn_->consume(sid, data.size());
    return;
  }
  auto s = it->second.lock();
  if (!s) {
    requests_.erase(it);
    conn_->consume(sid, data.size());
    return;
  }
  // Body bytes are credited when readData hands them out; the rest now.
  size_t body = s->onData(data, fin);
  conn_->consume(sid, data.size() - body);
}

void Client::onUniData(int64_t sid, std::span<const uint8_t> data, bool fin) {
  auto& s = uni_[sid];
  // The stream type is a varint that may arrive in pieces, so bytes collect in pending until it
  // can be read. What follows the type in the same chunk is handled as the stream's first content.
  // Streams of a type not named here are read and ignored.
  if (!s.type) {
    s.pending.insert(s.pending.end(), data.begin(), data.end());
    auto t = readVarint(s.pending);
    if (!t) return;
    s.type = t->value;
    if (*s.type == kStreamControl) {
      // The current stream already carries its type in the map, so it has to be left out of the
      // search.
      for (auto& [id, other] : uni_)
        if (id != sid && other.type && *other.type == kStreamControl)
          return protocolError(kH3StreamCreationError, "second control stream");
    }
    std::vector<uint8_t> rest(s.pending.begin() + static_cast<std::ptrdiff_t>(t->length), s.pending.end());
    s.pending.clear();
    data = {};
    if (*s.type == kStreamControl) {
      if (!s.reader.feed(rest)) return protocolError(kH3FrameError, "malformed control stream");
    } else if (*s.type == kStreamQpackEncoder && !rest.empty()) {
      if (nghttp3_qpack_decoder_read_encoder(dec_, rest.data(), rest.size()) < 0)
        return protocolError(0x200, "QPACK encoder stream");
    } else if (*s.type == kStreamQpackDecoder && !rest.empty()) {
      if (nghttp3_qpack_encoder_read_decoder(enc_, rest.data(), rest.size()) < 0)
        return protocolError(0x202, "QPACK decoder stream");
    }
  } else if (*s.type == kStreamControl) {
    if (!s.reader.feed(data)) return protocolError(kH3FrameError, "malformed control stream");
  } else if (*s.type == kStreamQpackEncoder && !data.empty()) {
    if (nghttp3_qpack_decoder_read_encoder(dec_, data.data(), data.size()) < 0)
      return protocolError(0x200, "QPACK encoder stream");
  } else if (*s.type == kStreamQpackDecoder && !data.empty()) {
    if (nghttp3_qpack_encoder_read_decoder(enc_, data.data(), data.size()) < 0)
      return protocolError(0x202, "QPACK decoder stream");
  }
  if (s.type && *s.type == kStreamControl) {
    // Reached from both branches above, so frames that came along with the type are handled too.
    // One chunk may complete several frames; the loop stops once a frame has made us close the
    // connection.
    while (auto f = s.reader.next()) {
      onControlFrame(s, std::move(*f));
      if (conn_->closing()) return;
    }
    // Checked after the frames, so that those sent with the end are still processed. HTTP/3 does
    // not allow the control stream to end while the connection lives.
    if (fin) return protocolError(kH3ClosedCriticalStream, "control stream closed");
  }
}

void Client::onControlFrame(UniStream& s, Frame f) {
  // SETTINGS must come first and once: any other first frame is an error here, and a second
  // SETTINGS is one in the switch below.
  if (!s.sawSettings) {
    if (f.type != kFrameSettings) return protocolError(kH3MissingSettings, "first control frame is not SETTINGS");
    s.sawSettings = true;
    auto parsed = parseSettings(f.payload);
    if (!parsed) return protocolError(kH3SettingsError, "malformed SETTINGS");
    peerSettings_ = std::move(*parsed);
    notify_.wake();
    return;
  }
  switch (f.type) {
    case kFrameSettings:
      return protocolError(kH3FrameUnexpected, "second SETTINGS");
    case kFrameData:
    case kFrameHeaders:
    case kFramePushPromise:
      return protocolError(kH3FrameUnexpected, "frame not allowed on the control stream");
    case kFrameGoaway: {
      auto id = parseGoaway(f.payload);
      if (!id) return protocolError(kH3FrameError, "malformed GOAWAY");
      // The server may lower the ID but not raise it: 8 then 4 is accepted, 4 then 8 closes the
      // connection.
      if (goaway_ && *id > *goaway_) return protocolError(kH3IdError, "GOAWAY ID grew");
      goaway_ = *id;
      // Requests at or above the ID were not processed and will not be.
      for (auto& [sid, w] : requests_)
        if (static_cast<uint64_t>(sid) >= *id)
          if (auto r = w.lock()) r->fail(makeError("http3: request rejected by GOAWAY"));
      notify_.wake();
      return;
    }
    default:
      return;  // unknown and reserved frames are ignored
  }
}

void Client::onDatagram(std::span<const uint8_t> d) {
  auto q = readVarint(d);
  if (!q) return;
  // Keeps the multiplication by 4 within the range of stream IDs. Quarter ID 3, for instance,
  // belongs to stream 12.
  if (q->value > (kVarintMax >> 2)) return protocolError(kH3DatagramError, "quarter stream ID out of range");
  auto it = requests_.find(static_cast<int64_t>(q->value * 4));
  if (it == requests_.end()) return;  // for a stream we no longer know: dropped
  auto s = it->second.lock();
  if (!s || s->err_) return;
  const size_t n = d.size() - q->length;
  if (datagramBytes_ + n > datagramBound_) return;  // a reader that takes nothing: dropped, as a network would
  s->datagrams_.emplace_back(d.begin() + static_cast<std::ptrdiff_t>(q->length), d.end());
  // Counted twice on purpose: the total drives the bound and the pause, and the stream's own share
  // lets its destructor take back what was never read.
  s->datagramBytes_ += n;
  datagramBytes_ += n;
  s->notify_.wake();
}

Error Client::encodeHeaders(int64_t sid, const HeaderList& fields, std::vector<uint8_t>& out) {
  std::vector<nghttp3_nv> nva;
  nva.reserve(fields.size());
  for (auto& [k, v] : fields) {
    nghttp3_nv nv{};
    // The entries point into fields without copying, so fields must stay unchanged until the
    // encode call returns. The casts satisfy the C interface.
    nv.name = reinterpret_cast<uint8_t*>(const_cast<char*>(k.data()));
    nv.namelen = k.size();
    nv.value = reinterpret_cast<uint8_t*>(const_cast<char*>(v.data()));
    nv.valuelen = v.size();
    nv.flags = NGHTTP3_NV_FLAG_NONE;
    nva.push_back(nv);
  }
  nghttp3_buf pbuf, rbuf, ebuf;
  nghttp3_buf_init(&pbuf);
  nghttp3_buf_init(&rbuf);
  nghttp3_buf_init(&ebuf);
  int rv = nghttp3_qpack_encoder_encode(enc_, &pbuf, &rbuf, &ebuf, sid, nva.data(), nva.size());
  if (rv == 0) {
    // A header block is the QPACK prefix followed by the field lines, which the library returns in
    // separate buffers. The third buffer, for the encoder stream, is not sent, as nothing is ever
    // inserted.
    std::vector<uint8_t> block(pbuf.pos, pbuf.last);
    block.insert(block.end(), rbuf.pos, rbuf.last);
    out = writeFrame(kFrameHeaders, block);
  }
  // Freed before rv is looked at, so that the error path releases the buffers too.
  auto* mem = nghttp3_mem_default();
  nghttp3_buf_free(&pbuf, mem);
  nghttp3_buf_free(&rbuf, mem);
  nghttp3_buf_free(&ebuf, mem);
  if (rv != 0) return makeError(std::string("http3: QPACK encode: ") + nghttp3_strerror(rv));
  return nullptr;
}

// Turns one complete header block into a Response and enforces the rules for response fields.
// Errors inside the loop break instead of returning, so that the stream context is deleted at the
// single exit below.
Result<Response> Client::decodeHeaders(int64_t sid, std::span<const uint8_t> block) {
  nghttp3_qpack_stream_context* sctx = nullptr;
  if (nghttp3_qpack_stream_context_new(&sctx, sid, nghttp3_mem_default()) != 0)
    return makeError("http3: QPACK set-up failed");
  Response resp;
  bool final = false, regular = false, statusSeen = false;
  size_t total = 0;
  Error err;
  const uint8_t* p = block.data();
  size_t left = block.size();
  while (!final && !err) {
    nghttp3_qpack_nv nv;
    uint8_t flags = 0;
    // The last argument says that the block is complete. A call yields at most one field, so p and
    // left move forward until the library reports the final flag.
    auto n = nghttp3_qpack_decoder_read_request(dec_, sctx, &nv, &flags, p, left, 1);
    if (n < 0) {
      err = makeError(std::string("http3: QPACK decode: ") + nghttp3_strerror(static_cast<int>(n)));
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) {
      auto name = nghttp3_rcbuf_get_buf(nv.name);
      auto value = nghttp3_rcbuf_get_buf(nv.value);
      std::string k(reinterpret_cast<const char*>(name.base), name.len);
      std::string v(reinterpret_cast<const char*>(value.base), value.len);
      // The library hands over a reference to each buffer. Both are dropped as soon as the copies
      // exist, ahead of any check that may leave the loop.
      nghttp3_rcbuf_decref(nv.name);
      nghttp3_rcbuf_decref(nv.value);
      // HTTP/3 counts 32 bytes of overhead per field: ":status" with "200" costs 7 + 3 + 32 = 42.
      total += k.size() + v.size() + 32;
      if (total > opts_.maxFieldSectionSize) {
        err = makeError("http3: response header too large");
        break;
      }
      if (!k.empty() && k[0] == ':') {
        // A response has one pseudo-header, :status, which must appear once and before all regular
        // fields.
        if (regular || k != ":status" || statusSeen) {
          err = makeError("http3: malformed response pseudo-header");
          break;
        }
        statusSeen = true;
        if (v.size() != 3 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
          err = makeError("http3: malformed :status");
          break;
        }
        resp.status = std::stoi(v);
      } else {
        if (std::any_of(k.begin(), k.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
          err = makeError("http3: upper-case field name");
          break;
        }
        regular = true;
        resp.headers.emplace_back(std::move(k), std::move(v));
      }
    }
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_FINAL) final = true;
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_BLOCKED) {
      err = makeError("http3: QPACK blocked without a dynamic table");
      break;
    }
    // Without this check a call that neither consumes nor yields anything would repeat forever.
    if (n == 0 && !(flags & (NGHTTP3_QPACK_DECODE_FLAG_EMIT | NGHTTP3_QPACK_DECODE_FLAG_FINAL))) {
      err = makeError("http3: truncated header block");
      break;
    }
  }
  nghttp3_qpack_stream_context_del(sctx);
  if (err) return err;
  if (!statusSeen) return makeError("http3: response without :status");
  return resp;
}

// --- RequestStream ---

RequestStream::RequestStream(std::shared_ptr<Client> c, int64_t id)
    : client_(c), id_(id), reader_(c->opts_.maxFieldSectionSize * 4) {}

RequestStream::~RequestStream() {
  // What was never read gives its credit back, or the connection's window would shrink.
  if (auto c = client_.lock()) {
    c->conn_->consume(id_, bodyBytes_);
    c->datagramBytes_ -= datagramBytes_;
    // The departing stream may have held the datagrams that caused the pause, and no
    // receiveDatagram call of its own will come to lift it.
    if (c->holding_) {
      c->holding_ = false;
      c->conn_->resumeReading();
    }
  }
}

// The first cause stays: a later connection error does not hide the reset that came before it.
void RequestStream::fail(Error e) {
  if (!err_) err_ = std::move(e);
  notify_.wake();
}

size_t RequestStream::onData(std::span<const uint8_t> data, bool fin) {
  // Returning 0 makes the Client credit the whole chunk at once, as none of it will be read.
  if (err_) return 0;
  auto c = client_.lock();
  if (!c) return 0;
  if (!reader_.feed(data)) {
    fail(makeError("http3: malformed frame on the request stream"));
    c->conn_->cancelStream(id_, kH3FrameError);
    return 0;
  }
  size_t queued = 0;
  while (auto f = reader_.next()) {
    if (f->type == kFrameHeaders) {
      if (response_) continue;  // trailers: nothing here uses them
      auto r = c->decodeHeaders(id_, f->payload);
      if (!r) {
        fail(r.err);
        c->conn_->cancelStream(id_, kH3MessageError);
        // Body queued earlier in this same call stays readable, so its size is still reported and
        // credited later.
        return queued;
      }
      // An interim response such as 103 leaves response_ empty, so readers keep waiting for the
      // final one.
      if (r.value.status >= 100 && r.value.status < 200) continue;
      response_ = std::move(r.value);
    } else if (f->type == kFrameData) {
      if (!response_) {
        fail(makeError("http3: DATA before the response header"));
        c->conn_->cancelStream(id_, kH3FrameUnexpected);
        return queued;
      }
      queued += f->payload.size();
      // The size is added before the payload is moved away, since a moved-from vector no longer
      // tells it.
      bodyBytes_ += f->payload.size();
      body_.push_back(std::move(f->payload));
    } else if (f->type == kFrameSettings || f->type == kFrameGoaway || f->type == kFrameMaxPushId ||
               f->type == kFrameCancelPush) {
      fail(makeError("http3: control frame on the request stream"));
      c->protocolError(kH3FrameUnexpected, "control frame on a request stream");
      return queued;
    }
  }
  if (fin) {
    // Not an error in itself: readData first hands out what is queued and then reports
    // ErrStreamEnded.
    finished_ = true;
    if (!reader_.atBoundary()) fail(makeError("http3: request stream ended inside a frame"));
  }
  notify_.wake();
  return queued;
}

Error RequestStream::sendHeaders(const HeaderList& fields, bool fin) {
  auto c = client_.lock();
  if (!c) return ErrClosed;
  if (err_) return err_;
  std::vector<uint8_t> frame;
  if (auto err = c->encodeHeaders(id_, fields, frame)) return err;
  return c->conn_->write(id_, std::move(frame), fin);
}

asio::awaitable<Result<Response>> RequestStream::readResponse(ContextPtr ctx) {
  // The strong reference keeps the Client, and with it the connection, alive while the coroutine
  // is suspended.
  auto keep = client_.lock();
  if (!keep) co_return Result<Response>(ErrClosed);
  auto err = co_await waitUntil(ctx, notify_, [&] { return response_.has_value() || err_ || finished_; });
  if (err) co_return Result<Response>(err);
  // Returned as a copy, so later calls get the same response, even after the stream has failed.
  if (response_) co_return Result<Response>(*response_);
  if (err_) co_return Result<Response>(err_);
  co_return Result<Response>(ErrStreamEnded);
}

asio::awaitable<Result<std::vector<uint8_t>>> RequestStream::readData(ContextPtr ctx) {
  auto keep = client_.lock();
  using R = Result<std::vector<uint8_t>>;
  if (!keep) co_return R(ErrClosed);
  auto err = co_await waitUntil(ctx, notify_, [&] { return !body_.empty() || err_ || finished_; });
  if (err) co_return R(err);
  // Queued chunks go out before any error, so a reset does not swallow body that had already
  // arrived.
  if (!body_.empty()) {
    auto b = std::move(body_.front());
    body_.pop_front();
    bodyBytes_ -= b.size();
    // This is where the server gets its credit back: a caller that stops reading holds up the
    // sender instead of filling memory.
    keep->conn_->consume(id_, b.size());
    co_return R(std::move(b));
  }
  co_return R(err_ ? err_ : ErrStreamEnded);
}

Error RequestStream::writeData(std::span<const uint8_t> body, bool fin) {
  auto c = client_.lock();
  if (!c) return ErrClosed;
  auto frame = writeFrame(kFrameData, body);
  return c->conn_->write(id_, std::move(frame), fin);
}

Error RequestStream::sendDatagram(std::span<const uint8_t> prefix, std::span<const uint8_t> payload) {
  auto c = client_.lock();
  if (!c) return ErrClosed;
  datagramBuf_.clear();  // the quarter stream ID and the prefix; the payload is copied once, into the queue
  // Request IDs are multiples of 4, so the division is exact: stream 8 is sent as 2. The buffer is
  // a member so that its storage is reused between datagrams.
  appendVarint(datagramBuf_, static_cast<uint64_t>(id_) / 4);
  datagramBuf_.insert(datagramBuf_.end(), prefix.begin(), prefix.end());
  return c->conn_->sendDatagram(datagramBuf_, payload);
}

asio::awaitable<Result<std::vector<uint8_t>>> RequestStream::receiveDatagram(ContextPtr ctx) {
  auto keep = client_.lock();
  using R = Result<std::vector<uint8_t>>;
  if (!keep) co_return R(ErrClosed);
  // finished_ does not end this wait, unlike in readData: after the server ends the stream, a
  // datagram, an error or ctx does.
  auto err = co_await waitUntil(ctx, notify_, [&] { return !datagrams_.empty() || err_; });
  if (err) co_return R(err);
  if (!datagrams_.empty()) {
    auto d = std::move(datagrams_.front());
    datagrams_.pop_front();
    datagramBytes_ -= d.size();
    keep->datagramBytes_ -= d.size();
    // Resuming at a quarter although the pause starts at half keeps the connection from switching
    // with every datagram. For a bound of 65536 the marks are 32768 and 16384.
    if (keep->holding_ && keep->datagramBytes_ <= keep->datagramBound_ / 4) {
      keep->holding_ = false;
      keep->conn_->resumeReading();
    }
    co_return R(std::move(d));
  }
  co_return R(err_);
}

// Leaves err_ and the queues alone, so body that has already arrived can still be read.
void RequestStream::cancelRead(uint64_t code) {
  if (auto c = client_.lock()) c->conn_->cancelRead(id_, code);
}

void RequestStream::cancelWrite(uint64_t code) {
  if (auto c = client_.lock()) c->conn_->cancelWrite(id_, code);
}

}  // namespace nv::net::h3
