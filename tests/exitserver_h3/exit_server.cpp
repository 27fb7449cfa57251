/*
 * Accepts QUIC connections on one UDP socket, answers the first request of each as its script
 * says, and then reflects its datagrams or hands them to a forward callback. Packets travel from
 * startReceive to onPacket, which finds or creates a Conn by remote address; the QUIC object then
 * calls back into that Conn with stream data and datagrams. Connections are touched only on the
 * server's io thread, so other threads post work to it. Results shared with the test thread sit
 * behind mu_ or in atomics. A connection copies the script when it is created, so a later
 * setScript reaches only new connections, except for silence, which is checked for each packet.
 */
#include "tests/exitserver_h3/exit_server.hpp"

#include <chrono>

#include <pthread.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nghttp3/nghttp3.h>
#include <openssl/ssl.h>

#include "core/internal/masque/capsule.hpp"
#include "core/net/varint.hpp"

namespace nv::testing::h3 {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace net::h3;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

bool reflectPacket(std::vector<uint8_t>& p) { return reflectPacket(std::span<uint8_t>(p)); }

// The result only says whether an IPv4 echo request became a reply: other IPv4 packets and all
// IPv6 ones return false although their addresses were swapped too. Packets too short for their
// header are left untouched.
bool reflectPacket(std::span<uint8_t> p) {
  if (p.size() >= 20 && (p[0] >> 4) == 4) {
    // The IPv4 header and TCP/UDP checksums are sums of 16-bit words, so exchanging two whole
    // addresses leaves them unchanged.
    for (int i = 0; i < 4; ++i) std::swap(p[12 + i], p[16 + i]);
    // The low nibble counts 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes. Options
    // make it longer, so the ICMP offset can't be fixed.
    size_t hl = static_cast<size_t>(p[0] & 0x0F) * 4;
    if (p[9] == 1 && p.size() >= hl + 8 && p[hl] == 8) {
      p[hl] = 0;
      // The checksum is computed with its own field as zero, so the old value must be cleared
      // before summing.
      p[hl + 2] = p[hl + 3] = 0;
      uint32_t sum = 0;
      for (size_t i = hl; i + 1 < p.size(); i += 2) sum += uint32_t(p[i]) << 8 | p[i + 1];
      // An odd last byte counts as the high half of a word padded with zero. The carries are then
      // folded in: 0x2ABCD becomes 0xABCD + 2 = 0xABCF, and its complement is stored as 0x54,
      // 0x30.
      if ((p.size() - hl) & 1) sum += uint32_t(p.back()) << 8;
      while (sum > 0xffff) sum = (sum & 0xffff) + (sum >> 16);
      p[hl + 2] = static_cast<uint8_t>(~sum >> 8);
      p[hl + 3] = static_cast<uint8_t>(~sum);
      return true;
    }
  } else if (p.size() >= 40 && (p[0] >> 4) == 6) {
    for (int i = 0; i < 16; ++i) std::swap(p[8 + i], p[24 + i]);
  }
  return false;
}

// One client's HTTP/3 state. The server's map holds the lasting strong reference; the QUIC
// callbacks and timers hold weak ones, because Conn owns q and a strong capture would form a
// cycle.
struct ExitServerH3::Conn : std::enable_shared_from_this<Conn> {
  ExitServerH3* srv;
  std::shared_ptr<net::QuicConnection> q;
  ExitScript script;
  nghttp3_qpack_encoder* enc = nullptr;
  nghttp3_qpack_decoder* dec = nullptr;
  struct Uni {
    // Empty until the whole stream type has arrived; pending gathers the bytes until then.
    std::optional<uint64_t> type;
    std::vector<uint8_t> pending;
    FrameReader reader;
  };
  std::map<int64_t, Uni> uni;
  // One reader for each request stream, since a frame may be spread over several callbacks.
  std::map<int64_t, FrameReader> bidi;
  // Stays -1 until a request is being answered; inject and the later capsules test it before using
  // the stream.
  int64_t requestID = -1;
  bool answered = false, laterSent = false, recorded = false;
  std::vector<uint8_t> out;  // reused for every reflected datagram
  // An index, not a pointer, because seen_ may reallocate when another connection adds its record.
  size_t seenIndex = 0;
  int64_t controlID = -1;
  std::unique_ptr<asio::steady_timer> floodTimer;
  uint64_t floodLeft = 0;

  ~Conn() {
    if (enc) nghttp3_qpack_encoder_del(enc);
    if (dec) nghttp3_qpack_decoder_del(dec);
  }

  void start() {
    // A table capacity of zero on both sides keeps QPACK to static and literal fields, so each
    // header block decodes alone and no encoder or decoder stream is needed.
    nghttp3_qpack_encoder_new(&enc, 0, nghttp3_mem_default());
    nghttp3_qpack_decoder_new(&dec, 0, 0, nghttp3_mem_default());
    std::weak_ptr<Conn> weak = shared_from_this();
    q->onStreamData = [weak](int64_t sid, std::span<const uint8_t> d, bool fin) {
      if (auto c = weak.lock()) c->onData(sid, d, fin);
    };
    q->onDatagram = [weak](std::span<const uint8_t> d) {
      if (auto c = weak.lock()) c->onDatagram(d);
    };
  }

  // Once the handshake is done: record it and send our control stream.
  // The record of this connection, made on first use (stream data can come with the packet
  // that completes the handshake). Call with srv->mu_ held.
  SeenRequest& record() {
    // Doesn't lock by itself, as mu_ is not recursive. The returned reference points into seen_,
    // so use it before releasing the lock.
    if (!recorded) {
      recorded = true;
      SeenRequest s;
      s.clientParams = q->peerParams();
      s.serverName = q->serverName();
      s.echAccepted = q->echAccepted();
      srv->seen_.push_back(s);
      seenIndex = srv->seen_.size() - 1;
    }
    return srv->seen_[seenIndex];
  }

  void onHandshake() {
    {
      std::lock_guard lk(srv->mu_);
      record();
    }
    if (script.mode == ExitMode::noSettings) return;
    auto ctl = q->openUni();
    if (!ctl) return;
    controlID = ctl.value;
    std::vector<uint8_t> b;
    // HTTP/3 wants the stream type first and SETTINGS as the first frame, so both go out in a
    // single write.
    net::appendVarint(b, kStreamControl);
    Settings s;
    if (script.mode != ExitMode::noExtendedConnect) s.emplace_back(kSettingEnableConnectProtocol, 1);
    s.emplace_back(kSettingH3Datagram, 1);
    auto f = writeSettings(s);
    b.insert(b.end(), f.begin(), f.end());
    q->write(ctl.value, std::move(b));
    q->setDatagramGuard(ctl.value, {0x21, 0x00});  // a reserved frame after datagram bursts
  }

  void onData(int64_t sid, std::span<const uint8_t> d, bool fin) {
    // The low two bits of a stream ID give its kind: 2, 6 and 10 are client unidirectional
    // streams, while 0, 4 and 8 are client requests.
    if ((sid & 0x3) == 0x2) {  // client uni
      auto& u = uni[sid];
      if (!u.type) {
        u.pending.insert(u.pending.end(), d.begin(), d.end());
        auto t = net::readVarint(u.pending);
        if (!t) return;
        u.type = t->value;
        // Bytes behind the type already belong to the first frame. With a one-byte type,
        // everything from pending[1] on goes to the reader. Streams of other types are not parsed.
        std::vector<uint8_t> rest(u.pending.begin() + static_cast<std::ptrdiff_t>(t->length), u.pending.end());
        if (*u.type == kStreamControl) u.reader.feed(rest);
      } else if (*u.type == kStreamControl) {
        u.reader.feed(d);
      }
      if (u.type && *u.type == kStreamControl) {
        while (auto f = u.reader.next()) {
          if (f->type == kFrameSettings) {
            auto s = parseSettings(f->payload);
            // Settings may arrive before onHandshake has run, so record() creates the entry here
            // if needed.
            std::lock_guard lk(srv->mu_);
            if (s) record().clientSettings = *s;
          }
        }
      }
      return;
    }
    if ((sid & 0x3) != 0) return;
    auto& r = bidi[sid];
    r.feed(d);
    while (auto f = r.next()) {
      // Only the first HEADERS frame on the connection gets an answer. Later requests and the
      // client's DATA frames are read and dropped.
      if (f->type == kFrameHeaders && !answered) onRequest(sid, f->payload);
    }
    (void)fin;
  }

  // Decodes the header block, records it, and then sends the scripted answer: response headers,
  // capsules, and the optional extras in a fixed order.
  void onRequest(int64_t sid, std::span<const uint8_t> block) {
    answered = true;
    requestID = sid;
    nghttp3_qpack_stream_context* sctx = nullptr;
    nghttp3_qpack_stream_context_new(&sctx, sid, nghttp3_mem_default());
    std::vector<std::pair<std::string, std::string>> fields;
    const uint8_t* p = block.data();
    size_t left = block.size();
    for (;;) {
      nghttp3_qpack_nv nv;
      uint8_t flags = 0;
      // Each call consumes some bytes and yields at most one field; the last argument says the
      // block is complete. A decoding error ends the loop, and the fields read so far are still
      // recorded and answered.
      auto n = nghttp3_qpack_decoder_read_request(dec, sctx, &nv, &flags, p, left, 1);
      if (n < 0) break;
      p += n;
      left -= static_cast<size_t>(n);
      if (flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) {
        auto a = nghttp3_rcbuf_get_buf(nv.name);
        auto b = nghttp3_rcbuf_get_buf(nv.value);
        fields.emplace_back(std::string(reinterpret_cast<const char*>(a.base), a.len),
                            std::string(reinterpret_cast<const char*>(b.base), b.len));
        // The decoder hands over a reference to name and value with each field, so both are
        // released once copied.
        nghttp3_rcbuf_decref(nv.name);
        nghttp3_rcbuf_decref(nv.value);
      }
      if ((flags & NGHTTP3_QPACK_DECODE_FLAG_FINAL) || n == 0) break;
    }
    nghttp3_qpack_stream_context_del(sctx);
    bool lease = false;
    for (auto& [k, v] : fields)
      if (k == "x-neravel-version" && v == "2") lease = true;
    {
      // Recorded before the response is written, so a test that has seen the answer also finds the
      // request in seen() and requests().
      std::lock_guard lk(srv->mu_);
      record().headers = fields;
      ++srv->requests_;
    }
    HeaderList resp;
    switch (script.mode) {
      case ExitMode::status403:
        resp = {{":status", "403"}};
        break;
      case ExitMode::capsuleFalse:
        resp = {{":status", "200"}, {"capsule-protocol", "?0"}};
        break;
      case ExitMode::noCapsuleHeader:
        resp = {{":status", "200"}};
        break;
      default:
        resp = {{":status", "200"}, {"capsule-protocol", "?1"}};
        if (lease) {
          resp.emplace_back("x-neravel-version", "2");
          resp.emplace_back("x-neravel-address", script.leaseAddress);
          resp.emplace_back("x-neravel-gateway", script.leaseGateway);
        }
    }
    // Only the 403 answer ends the stream; the other modes leave it open.
    sendHeaders(sid, resp, script.mode == ExitMode::status403);
    if (script.mode != ExitMode::normal && script.mode != ExitMode::noExtendedConnect) return;
    std::vector<std::vector<uint8_t>> caps;
    // A list that is set but empty sends no capsules at all, whereas an unset one builds them from
    // script.assign.
    if (script.initialCapsules) {
      caps = *script.initialCapsules;
    } else {
      std::vector<uint8_t> assign, routes;
      bool v4 = false, v6 = false;
      for (auto& a : script.assign) {
        // Each address is assigned with its full bit length as the prefix, so a single host, with
        // request ID 0 because the client didn't ask for it.
        masque::appendAddress(assign, {0, a, a.bitLen()});
        (a.is4() ? v4 : v6) = true;
      }
      // One range covering the whole address family, for all protocols (0). IPv4 goes before IPv6
      // because the capsule's ranges must be ordered by IP version.
      if (v4) masque::appendRange(routes, {IPAddr::v4(0, 0, 0, 0), IPAddr::v4(255, 255, 255, 255), 0});
      std::array<uint8_t, 16> ones;
      ones.fill(0xff);
      if (v6) masque::appendRange(routes, {IPAddr::v6({}), IPAddr::v6(ones), 0});
      caps.push_back(masque::writeCapsule(masque::kAddressAssign, assign));
      caps.push_back(masque::writeCapsule(masque::kRouteAdvertisement, routes));
    }
    for (auto& c : caps) sendData(sid, c);
    // The newest answered session replaces the former one as the target of inject().
    if (srv->opts_.forward) srv->forwardTo_ = shared_from_this();
    if (!script.controlAfterAnswer.empty() && controlID >= 0) q->write(controlID, script.controlAfterAnswer);
    if (script.datagramAfterAnswer) q->sendDatagram(*script.datagramAfterAnswer);
    if (script.floodBody) {
      // The header announces the full length at once, so whatever follows on this stream counts as
      // body until that many bytes are sent.
      q->write(sid, writeFrameHeader(kFrameData, script.floodBody));
      floodLeft = script.floodBody;
      flood(sid);
    }
  }

  // Keeps a little of the endless DATA frame queued: the client's flow control decides how
  // fast it goes.
  void flood(int64_t sid) {
    constexpr size_t kChunk = 16384;
    // Stops once 4 * 16384 = 65536 bytes are waiting, which bounds memory however large the flood
    // is. A flood of 20000 bytes is written as 16384 and then 3616.
    while (floodLeft > 0 && q->queued(sid) < 4 * kChunk && !q->closed()) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, floodLeft));
      if (q->write(sid, std::vector<uint8_t>(n, 0x46))) return;
      floodLeft -= n;
      srv->flooded_ += n;
    }
    if (floodLeft == 0 || q->closed()) return;
    if (!floodTimer) floodTimer = std::make_unique<asio::steady_timer>(srv->io_);
    // The queue is looked at again each millisecond until the flood is written out or the
    // connection closes.
    floodTimer->expires_after(std::chrono::milliseconds(1));
    std::weak_ptr<Conn> weak = shared_from_this();
    floodTimer->async_wait([weak, sid](const boost::system::error_code& ec) {
      if (auto c = weak.lock(); c && !ec) c->flood(sid);
    });
  }

  void sendHeaders(int64_t sid, const HeaderList& fields, bool fin) {
    std::vector<nghttp3_nv> nva;
    // These entries only point into the strings of fields, which must stay alive until the encoder
    // has run.
    for (auto& [k, v] : fields)
      nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(k.data())),
                     reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), k.size(), v.size(), 0});
    nghttp3_buf pb, rb, eb;
    nghttp3_buf_init(&pb);
    nghttp3_buf_init(&rb);
    nghttp3_buf_init(&eb);
    nghttp3_qpack_encoder_encode(enc, &pb, &rb, &eb, sid, nva.data(), nva.size());
    // The block is the QPACK prefix followed by the field lines. The third buffer, for encoder
    // stream instructions, isn't sent, as there is no dynamic table to update.
    std::vector<uint8_t> block(pb.pos, pb.last);
    block.insert(block.end(), rb.pos, rb.last);
    nghttp3_buf_free(&pb, nghttp3_mem_default());
    nghttp3_buf_free(&rb, nghttp3_mem_default());
    nghttp3_buf_free(&eb, nghttp3_mem_default());
    q->write(sid, writeFrame(kFrameHeaders, block), fin);
  }

  void sendData(int64_t sid, std::span<const uint8_t> body) { q->write(sid, writeFrame(kFrameData, body)); }

  // A datagram holds the quarter stream ID, a context ID and then the packet, both IDs as varints.
  // On stream 4 the prefix is 01 00 and the packet starts at offset 2. If either ID can't be read,
  // the datagram is dropped.
  void onDatagram(std::span<const uint8_t> d) {
    auto qs = net::readVarint(d);
    if (!qs) return;
    auto rest = d.subspan(qs->length);
    auto ctx = net::readVarint(rest);
    if (!ctx) return;
    if (srv->opts_.forward) {
      auto packet = rest.subspan(ctx->length);
      // Forwarding passes on non-empty packets of context 0, the one for IP packets, and nothing
      // is reflected in this mode.
      if (ctx->value == 0 && !packet.empty()) srv->opts_.forward(packet);
      return;
    }
    // The datagram as it came, with the packet's addresses swapped behind the two IDs.
    out.assign(d.begin(), d.end());
    bool echo = reflectPacket(std::span<uint8_t>(out).subspan(qs->length + ctx->length));
    if (echo) srv->echoes_++;
    if (echo && script.echoDelay.count() > 0) {
      // The handler captures the timer itself to keep it alive until it fires, and a copy of out,
      // because the next datagram overwrites that buffer.
      auto t = std::make_shared<asio::steady_timer>(srv->io_, script.echoDelay);
      std::weak_ptr<Conn> weak = shared_from_this();
      t->async_wait([t, weak, reply = out](const boost::system::error_code& ec) {
        auto c = weak.lock();
        if (!ec && c && !c->q->closed() && !c->q->sendDatagram(reply)) c->srv->reflected_++;
      });
    } else if (!q->sendDatagram(out)) {
      srv->reflected_++;
    }
    // A datagram that comes before the request leaves laterSent false, so the first one after it
    // triggers the capsules. They follow the reflected packet and are sent once per connection.
    if (!laterSent && !script.laterCapsules.empty() && requestID >= 0) {
      laterSent = true;
      for (auto& c : script.laterCapsules) sendData(requestID, c);
    }
  }
};

// Port 0 lets the system choose a free port, which is read back before the thread starts, so
// port() is valid as soon as the constructor returns.
ExitServerH3::ExitServerH3(ExitServerOptions opts) : opts_(std::move(opts)), rxbuf_(65536) {
  pki_ = makePKI(opts_.names);
  if (opts_.ech) ech_ = makeECH("public.test");
  ctx_ = makeServerContext(pki_, opts_.alpn, ech_.get());
  if (opts_.retry) retry_ = std::make_unique<net::QuicRetryGuard>();
  sock_ = std::make_unique<udp::socket>(io_, udp::endpoint(asio::ip::make_address(opts_.host), 0));
  port_ = sock_->local_endpoint().port();
  // The receive loop reads until the socket would block; on a blocking socket it would hang the io
  // thread instead.
  sock_->non_blocking(true);
  net::udpEnableCoalescing(sock_->native_handle());
  // Room for the bursts a benchmark client sends.
  sock_->set_option(asio::socket_base::receive_buffer_size(4 << 20));
  sock_->set_option(asio::socket_base::send_buffer_size(4 << 20));
  startReceive();
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "exit-h3");  // tells it apart in profiles
    // Keeps run() going even when no handler is pending; the destructor's stop() ends it.
    auto guard = asio::make_work_guard(io_);
    io_.run();
  });
}

ExitServerH3::~ExitServerH3() {
  // Teardown runs on the io thread, which owns the connections. They are closed while the socket
  // is still open, since their send callback uses it. The TLS context is freed only after the
  // join, when that thread can no longer use it.
  asio::post(io_, [this] {
    for (auto& [ep, c] : conns_) c->q->close(0);
    conns_.clear();
    sock_->close();
    io_.stop();
  });
  thread_.join();
  SSL_CTX_free(ctx_);
}

void ExitServerH3::setScript(ExitScript s) {
  std::lock_guard lk(mu_);
  script_ = std::move(s);
}

std::vector<SeenRequest> ExitServerH3::seen() {
  std::lock_guard lk(mu_);
  return seen_;
}

std::vector<uint64_t> ExitServerH3::peerCloseCodes() {
  std::lock_guard lk(mu_);
  return peerCloses_;
}

int ExitServerH3::requests() {
  std::lock_guard lk(mu_);
  return requests_;
}

// Returns false if connections are still open after 20 seconds, and true at once if none has been
// accepted yet.
bool ExitServerH3::waitIdle() {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, std::chrono::seconds(20), [this] { return open_ == 0; });
}

void ExitServerH3::inject(std::vector<uint8_t> packet) {
  std::vector<std::vector<uint8_t>> one;
  one.push_back(std::move(packet));
  inject(std::move(one));
}

void ExitServerH3::inject(std::vector<std::vector<uint8_t>> packets) {
  // The target session is looked up when this handler runs, not when inject is called. The packets
  // are moved in, so the caller needn't keep them.
  asio::post(io_, [this, ps = std::move(packets)] {
    auto c = forwardTo_.lock();
    if (!c || c->requestID < 0) return;
    std::vector<uint8_t> prefix;
    net::appendVarint(prefix, static_cast<uint64_t>(c->requestID) / 4);  // quarter stream id
    net::appendVarint(prefix, 0);                                        // context: IP packets
    for (const auto& p : ps) c->q->sendDatagram(prefix, p);
  });
}

// Each wait fires once, so it is armed again at the end. At most 64 reads are done per turn, which
// lets timers and posted work run between bursts.
void ExitServerH3::startReceive() {
  sock_->async_wait(udp::socket::wait_read, [this](const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted || !sock_->is_open()) return;
    // Take everything queued; one read may hold many packets of one client.
    for (int i = 0; i < 64 && sock_->is_open(); ++i) {
      size_t segment = 0;
      std::error_code e;
      // One read may return several joined packets: 2500 bytes with a segment size of 1200 are
      // handled as 1200, 1200 and 100.
      long n = net::udpReceive(sock_->native_handle(), rxbuf_, &from_, segment, e);
      if (n < 0) {
        if (e == std::errc::resource_unavailable_try_again) break;
        continue;
      }
      net::forEachSegment({rxbuf_.data(), static_cast<size_t>(n)}, segment,
                          [&](std::span<const uint8_t> p) { onPacket(p, from_); });
    }
    if (sock_->is_open()) startReceive();
  });
}

void ExitServerH3::onPacket(std::span<const uint8_t> p, const udp::endpoint& from) {
  {
    std::lock_guard lk(mu_);
    if (script_.mode == ExitMode::silence) return;
  }
  // Clients are told apart by address and port alone, so one that moves to another port is treated
  // as new.
  auto it = conns_.find(from);
  if (it != conns_.end()) {
    auto c = it->second;
    // Comparing the state before and after receive() makes onHandshake run once, on the packet
    // that completes the handshake.
    bool before = c->q->handshakeComplete();
    c->q->receive(p, from);
    if (!before && c->q->handshakeComplete()) c->onHandshake();
    return;
  }
  ExitScript script;
  {
    std::lock_guard lk(mu_);
    script = script_;
  }
  auto c = std::make_shared<Conn>();
  c->srv = this;
  c->script = script;
  net::QuicConfig cfg;
  cfg.maxIncomingBidiStreams = 16;
  cfg.maxIncomingUniStreams = 16;
  cfg.initialStreamWindow = 1 << 20;
  cfg.maxStreamWindow = 1 << 22;
  cfg.initialConnWindow = 1 << 22;
  cfg.maxConnWindow = 1 << 24;
  cfg.keepAlive = {};
  cfg.handshakeIdleTimeout = std::chrono::seconds(10);
  // On loopback the batches make RTT samples jitter, which ends CUBIC's slow start early;
  // BBR keeps a window the size of what the path carries.
  cfg.congestion = net::QuicConfig::Congestion::bbr;
  // Send errors are reported as success, so to QUIC a failed send looks like a lost packet and its
  // loss recovery deals with it.
  auto send = [this](std::span<const uint8_t> pkts, const udp::endpoint& to, size_t segment) {
    (void)net::udpSendBatch(sock_->native_handle(), &to, pkts, segment);
    return std::error_code{};
  };
  // Callbacks must be in place before the first packet is read; accept() reads it, so the
  // connection is made with a placeholder and the hooks are set from inside.
  net::QuicRetryGuard::Decision retry;
  if (retry_) {
    // A drop or retry verdict returns before anything is stored, so no connection exists until the
    // token has come back. The proof is then passed to accept().
    retry = retry_->inspect(p, from);
    if (retry.verdict == net::QuicRetryGuard::Verdict::drop) return;
    if (retry.verdict == net::QuicRetryGuard::Verdict::retry) {
      (void)net::udpSendBatch(sock_->native_handle(), &from, retry.retryPacket, 0);
      ++retriesSent_;
      return;
    }
    ++tokensAccepted_;
  }
  auto r = net::QuicConnection::accept(io_.get_executor(), ctx_, cfg, sock_->local_endpoint(), from, p, send,
                                       retry_ ? &retry.proof : nullptr);
  if (!r) return;
  // start() installs its callbacks on q, so q has to be set first.
  c->q = r.value;
  c->start();
  {
    std::lock_guard lk(mu_);
    ++open_;
  }
  std::weak_ptr<Conn> weak = c;
  c->q->onClosed = [this, from, weak](const Error& e) {
    // Only closes sent by the client with an application code are recorded; local closes and
    // transport errors are not.
    if (auto info = net::quicError(e); info && info->remote && info->application) {
      std::lock_guard lk(mu_);
      peerCloses_.push_back(info->code);
    }
    // Posted, because erasing here could destroy the connection while its own code is still
    // running. The count drops along with the map entry, so waitIdle sees zero only after the
    // entry is gone.
    asio::post(io_, [this, from] {
      conns_.erase(from);
      std::lock_guard lk(mu_);
      --open_;
      cv_.notify_all();
    });
  };
  conns_[from] = c;
  if (c->q->handshakeComplete()) c->onHandshake();
}

}  // namespace nv::testing::h3
