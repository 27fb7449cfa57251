/*
 * Runs a scripted HTTP/2 server over TLS on one background thread. The constructor prepares
 * certificate, TLS context and listener, then starts the thread; acceptLoop gives each accepted
 * socket a Conn. Conn::run does the handshake and feeds received bytes to nghttp2, whose callbacks
 * record requests, cut bodies into length-prefixed packets and queue reply bytes, while writeLoop
 * drains nghttp2 into the socket. Callers and that thread share the script and the recorded
 * requests under a mutex; injected packets reach a Conn by being posted to its thread.
 */
#include "tests/exitserver/exit_server.hpp"

#include <openssl/err.h>
#include <openssl/hpke.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <nghttp2/nghttp2.h>
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "core/base/hex.hpp"
#include "tests/exitserver/in_memory_ca.hpp"

namespace nv::testing::h2 {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
// With as_tuple a failed operation yields its error code as the first tuple element instead of
// throwing, so the coroutines below test it and leave their loops normally.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// TLS 1.3 peers export equal bytes only for the same label, output length and context, so a client
// comparing its value with SeenRequest::trace has to use this exact string.
constexpr const char* kTraceLabel = "OPGLMBBX-Fciykip-Bpscxyzhvnm-n5";

namespace {

// Big-endian read of two bytes, which the caller has to know are there: 0x01 0x2C gives 300.
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// One's complement sum of 16-bit words, as IP and ICMP use it. For FF FF 00 02 the sum is 0x10001,
// the carry folds back to 0x0002, and the result is 0xFFFD.
uint16_t checksum(const uint8_t* d, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s += get16(d + i);
  // An odd last byte counts as the high half of a word padded with zero.
  if (n & 1) s += static_cast<uint32_t>(d[n - 1] << 8);
  while (s > 0xFFFF) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<uint16_t>(~s);
}

// Sends the packet back to its sender: addresses swapped (which keeps every checksum valid)
// and an ICMP echo request turned into its reply.
void reflect(std::vector<uint8_t>& p) {
  if (p.size() >= 20 && (p[0] >> 4) == 4) {
    // The sums behind the checksums do not depend on word order, so exchanging source and
    // destination leaves them unchanged.
    for (int i = 0; i < 4; ++i) std::swap(p[12 + i], p[16 + i]);
    // The low nibble counts 32-bit words: 0x45 gives 20 bytes, and options move the ICMP header
    // further back.
    size_t hl = static_cast<size_t>(p[0] & 0x0F) * 4;
    if (p[9] == 1 && p.size() >= hl + 8 && p[hl] == 8) {
      p[hl] = 0;
      // The checksum field has to be zero while the new sum is taken over the ICMP part, or the
      // old value would be counted in.
      p[hl + 2] = p[hl + 3] = 0;
      uint16_t c = checksum(p.data() + hl, p.size() - hl);
      p[hl + 2] = static_cast<uint8_t>(c >> 8);
      p[hl + 3] = static_cast<uint8_t>(c);
    }
  } else if (p.size() >= 40 && (p[0] >> 4) == 6) {
    for (int i = 0; i < 16; ++i) std::swap(p[8 + i], p[24 + i]);
  }
}

}  // namespace

struct ExitServer::Impl {
  // Filled before the thread starts and left unchanged after; the ALPN callback keeps a pointer to
  // its http2 member.
  ExitServerOptions opts;
  InMemoryCA ca;
  SSL_CTX* ctx = nullptr;
  std::vector<uint8_t> echList;
  std::optional<ssl::context> actx;  // owns ctx
  // Declared before acceptor, whose initializer needs it.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  // Guards script and seen. conns is atomic instead, and deliver is touched on the io thread
  // alone.
  mutable std::mutex mu;
  ExitScript script;
  std::vector<SeenRequest> seen;
  std::atomic<size_t> conns{0};
  std::function<void(std::vector<uint8_t>)> deliver;  // forwarding: into the latest session (io thread)

  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> serve(tcp::socket s);
};

namespace {

// One HTTP/2 server connection; every request gets the script current when it arrived.
struct Conn : std::enable_shared_from_this<Conn> {
  ExitServer::Impl* srv;
  ssl::stream<tcp::socket> stream;
  nghttp2_session* h2 = nullptr;
  // Works as a condition variable: it expires at the maximum time, so in practice a wait ends only
  // when kick() cancels it. A kick with nobody waiting is not lost, because writeLoop drains
  // nghttp2 again before it waits and both run on one thread.
  asio::steady_timer wake;
  bool dead = false;
  bool silent = false;
  struct Req {
    // An index stays right when push_back moves the vector's elements; a pointer would not.
    size_t index = 0;  // into srv->seen
    ExitScript script;
    // `in` holds the start of a frame whose rest has not arrived; `out` holds reply bytes, of
    // which the first outPos are already in the write batch.
    std::vector<uint8_t> in, out;
    size_t outPos = 0;
    // Set when readBody had nothing to give. nghttp2 then leaves the stream's body alone until
    // nghttp2_session_resume_data is called.
    bool deferred = false;
    bool ended = false;
    bool answered = false;
  };
  // Shared ownership lets a pending header-delay timer hold a Req whose stream has already closed.
  std::map<int32_t, std::shared_ptr<Req>> reqs;
  bool ech = false;
  std::string trace;

  Conn(ExitServer::Impl* s, tcp::socket sock, ssl::context& c)
      : srv(s), stream(std::move(sock), c), wake(stream.get_executor(), asio::steady_timer::time_point::max()) {}
  ~Conn() {
    if (h2) nghttp2_session_del(h2);
  }

  void kick() { wake.cancel(); }

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* u) {
    auto* c = static_cast<Conn*>(u);
    // Trailers also come as HEADERS but in another category; they must not open a second record.
    if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto r = std::make_shared<Req>();
    {
      std::lock_guard lk(c->srv->mu);
      r->script = c->srv->script;
      // The size before push_back is the new record's index, so both belong under the same lock.
      r->index = c->srv->seen.size();
      SeenRequest s;
      s.echAccepted = c->ech;
      s.trace = c->trace;
      c->srv->seen.push_back(std::move(s));
    }
    c->reqs[f->hd.stream_id] = r;
    return 0;
  }
  static int onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl, const uint8_t* v,
                      size_t vl, uint8_t, void* u) {
    auto* c = static_cast<Conn*>(u);
    auto it = c->reqs.find(f->hd.stream_id);
    if (it == c->reqs.end()) return 0;
    std::string name(reinterpret_cast<const char*>(n), nl), value(reinterpret_cast<const char*>(v), vl);
    std::lock_guard lk(c->srv->mu);
    auto& s = c->srv->seen[it->second->index];
    // Other pseudo-headers, such as :scheme, match no branch and are dropped.
    if (name == ":method") s.method = value;
    else if (name == ":path") s.path = value;
    else if (name == ":authority") s.authority = value;
    else if (!name.empty() && name[0] != ':') s.headers.emplace_back(name, value);
    return 0;
  }
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* u) {
    auto* c = static_cast<Conn*>(u);
    // Fires once the header block is complete, without waiting for the request body, so request
    // and response bodies can flow at the same time.
    if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
      auto it = c->reqs.find(f->hd.stream_id);
      if (it != c->reqs.end()) c->schedule(f->hd.stream_id, it->second);
    }
    return 0;
  }
  // Splits the request body into packets, each behind a two-byte length. From 00 03 A B C 00 05 D
  // E the first packet is taken and pos becomes 5; the second needs 7 bytes but 4 are left, so
  // those wait in r.in for the next chunk.
  static int onData(nghttp2_session*, uint8_t, int32_t sid, const uint8_t* d, size_t n, void* u) {
    auto* c = static_cast<Conn*>(u);
    auto it = c->reqs.find(sid);
    if (it == c->reqs.end()) return 0;
    auto& r = *it->second;
    // Whole frames straight from the chunk; only a frame cut by its end waits in r.in.
    std::span<const uint8_t> bytes(d, n);
    if (!r.in.empty()) {
      r.in.insert(r.in.end(), d, d + n);
      // From here the span looks into r.in, which must stay unmodified until the loop is done.
      bytes = r.in;
    }
    size_t pos = 0;
    while (bytes.size() - pos >= 2) {
      size_t len = get16(bytes.data() + pos);
      if (bytes.size() - pos < 2 + len) break;
      auto body = bytes.subspan(pos + 2, len);
      pos += 2 + len;
      if (c->srv->opts.forward) {
        c->srv->opts.forward(body);
        continue;
      }
      // A copy, since reflect() edits in place; the record below keeps the packet as the client
      // sent it.
      std::vector<uint8_t> p(body.begin(), body.end());
      {
        std::lock_guard lk(c->srv->mu);
        c->srv->seen[r.index].packets.push_back(p);
      }
      if (r.script.reflect) {
        reflect(p);
        r.out.push_back(static_cast<uint8_t>(len >> 8));
        r.out.push_back(static_cast<uint8_t>(len));
        r.out.insert(r.out.end(), p.begin(), p.end());
        // Before respond() has run, the bytes just collect in r.out. Afterwards a deferred body
        // has to be resumed; run() kicks the writer once nghttp2 has consumed the input.
        if (r.deferred && r.answered) {
          r.deferred = false;
          nghttp2_session_resume_data(c->h2, sid);
        }
      }
    }
    // An empty r.in means the span still views nghttp2's chunk, so the cut tail is copied.
    // Otherwise it views r.in itself, and only the consumed front is removed.
    if (r.in.empty()) r.in.assign(bytes.begin() + static_cast<std::ptrdiff_t>(pos), bytes.end());
    else r.in.erase(r.in.begin(), r.in.begin() + static_cast<std::ptrdiff_t>(pos));
    return 0;
  }
  static int onStreamClose(nghttp2_session*, int32_t sid, uint32_t, void* u) {
    static_cast<Conn*>(u)->reqs.erase(sid);
    return 0;
  }
  // DATA goes without a copy of nghttp2's own: sendData puts it into the write batch.
  static ssize_t readBody(nghttp2_session*, int32_t sid, uint8_t*, size_t len, uint32_t* flags,
                          nghttp2_data_source*, void* u) {
    auto* c = static_cast<Conn*>(u);
    auto it = c->reqs.find(sid);
    if (it == c->reqs.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    auto& r = *it->second;
    size_t avail = r.out.size() - r.outPos;
    // Nothing to send means either the end of the body or a pause; only `ended` tells them apart.
    if (avail == 0) {
      if (r.ended) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      r.deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    // Only the count is reported here, and sendData then takes exactly that many bytes from
    // outPos. With 20000 waiting and len 16384, this round sends 16384 and a later one 3616.
    return static_cast<ssize_t>(std::min(len, avail));
  }
  static int sendData(nghttp2_session*, nghttp2_frame* f, const uint8_t* framehd, size_t length,
                      nghttp2_data_source*, void* u) {
    auto* c = static_cast<Conn*>(u);
    auto it = c->reqs.find(f->hd.stream_id);
    if (it == c->reqs.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    auto& r = *it->second;
    auto& w = c->wbuf;
    const size_t pad = f->data.padlen;
    // An HTTP/2 frame header is 9 bytes, and nghttp2 has already filled it in.
    w.insert(w.end(), framehd, framehd + 9);
    // padlen includes the length byte itself: 8 would mean a byte of value 7 followed by 7 zeros.
    if (pad > 0) w.push_back(static_cast<uint8_t>(pad - 1));
    w.insert(w.end(), r.out.begin() + static_cast<std::ptrdiff_t>(r.outPos),
             r.out.begin() + static_cast<std::ptrdiff_t>(r.outPos + length));
    if (pad > 1) w.insert(w.end(), pad - 1, 0);
    r.outPos += length;
    // Once drained, the buffer restarts at zero. With endAfterBody the next readBody call then
    // reports the end of the stream.
    if (r.outPos == r.out.size()) {
      r.out.clear();
      r.outPos = 0;
      if (r.script.endAfterBody) r.ended = true;
    }
    return 0;
  }

  void schedule(int32_t sid, std::shared_ptr<Req> r) {
    if (!r->script.answer) return;
    auto self = shared_from_this();
    // The handler holds the timer, which would otherwise be destroyed and cancelled on return, and
    // the Conn. Even with zero delay it runs from the event loop, so respond() is never entered
    // from inside an nghttp2 callback.
    auto t = std::make_shared<asio::steady_timer>(stream.get_executor(), r->script.headerDelay);
    t->async_wait([self, t, sid, r](boost::system::error_code) { self->respond(sid, r); });
  }

  void respond(int32_t sid, const std::shared_ptr<Req>& r) {
    // During the delay the connection may have ended or the client may have closed the stream.
    if (dead || !reqs.count(sid)) return;
    const auto& s = r->script;
    std::vector<std::pair<std::string, std::string>> hs;
    // HTTP/2 requires pseudo-headers ahead of the regular fields.
    hs.emplace_back(":status", std::to_string(s.status));
    if (s.contentType) hs.emplace_back("content-type", "application/octet-stream");
    if (s.lease) {
      hs.emplace_back("x-neravel-version", "2");
      hs.emplace_back("x-neravel-address", s.lease->first);
      hs.emplace_back("x-neravel-gateway", s.lease->second);
    }
    for (const auto& h : s.headers) hs.push_back(h);
    // These entries point into the strings of hs, so hs must not change until the submit call,
    // where nghttp2 makes its own copies.
    std::vector<nghttp2_nv> nva;
    for (auto& [k, v] : hs) {
      nva.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    // Packets reflected before the answer may already be waiting, and the scripted body has to
    // precede them. Nothing has been sent yet, so outPos is still 0.
    r->out.insert(r->out.begin(), s.body.begin(), s.body.end());
    // With no body bytes sendData might never run to set this flag.
    if (s.endAfterBody && s.body.empty()) r->ended = true;
    r->answered = true;
    if (srv->opts.forward) {
      // A weak pointer, so the stored function does not keep a closed connection alive. Each new
      // answer replaces it, which makes the latest session the target.
      std::weak_ptr<Conn> weak = shared_from_this();
      srv->deliver = [weak, sid](std::vector<uint8_t> p) {
        if (auto c = weak.lock()) c->push(sid, p);
      };
    }
    // Given even for an empty body: without a provider nghttp2 would end the stream right after
    // the headers.
    nghttp2_data_provider prov{};
    prov.read_callback = readBody;
    nghttp2_submit_response(h2, sid, nva.data(), nva.size(), &prov);
    if (s.silentAfterHeaders) silentPending = true;
    kick();
  }
  // Separate from `silent` because the headers still have to leave; writeLoop makes the switch
  // once its batch is empty.
  bool silentPending = false;

  // Forwarding: one packet into the response body of stream sid.
  void push(int32_t sid, const std::vector<uint8_t>& p) {
    auto it = reqs.find(sid);
    // The length prefix has 16 bits, so 65535 bytes is the largest packet that fits.
    if (dead || it == reqs.end() || p.empty() || p.size() > 0xFFFF) return;
    auto& r = *it->second;
    // Dropping the sent front only past 1 MiB avoids shifting the buffer for every packet.
    if (r.outPos > (1u << 20)) {  // a body that never drains completely must not grow without end
      r.out.erase(r.out.begin(), r.out.begin() + static_cast<std::ptrdiff_t>(r.outPos));
      r.outPos = 0;
    }
    r.out.push_back(static_cast<uint8_t>(p.size() >> 8));
    r.out.push_back(static_cast<uint8_t>(p.size()));
    r.out.insert(r.out.end(), p.begin(), p.end());
    if (r.deferred) {
      r.deferred = false;
      nghttp2_session_resume_data(h2, sid);
    }
    // This call comes from outside the read loop, so nothing else would wake the writer.
    kick();
  }

  asio::awaitable<void> run() {
    auto self = shared_from_this();
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
    // Such a connection was counted by acceptLoop but leaves no SeenRequest.
    if (ec) co_return;
    SSL* s = stream.native_handle();
    // Set before any request can arrive, since onBeginHeaders copies both `ech` and `trace` into
    // each record.
    ech = SSL_ech_accepted(s) == 1;
    uint8_t km[12];
    if (SSL_export_keying_material(s, km, sizeof km, kTraceLabel, std::strlen(kTraceLabel), nullptr, 0, 0) == 1)
      trace = hexEncode(km);
    const uint8_t* alpn = nullptr;
    unsigned alen = 0;
    SSL_get0_alpn_selected(s, &alpn, &alen);
    // alpn is null when nothing was negotiated, which ends up here as an empty string.
    if (std::string(reinterpret_cast<const char*>(alpn), alpn ? alen : 0) != "h2") {
      // An HTTP/1.1-only server: the client must refuse it before sending a request.
      std::vector<uint8_t> buf(4096);
      co_await stream.async_read_some(asio::buffer(buf), kTuple);
      co_return;
    }
    nghttp2_session_callbacks* cb;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cb, onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, onFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, onData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, onStreamClose);
    nghttp2_session_callbacks_set_send_data_callback(cb, sendData);
    // `this` comes back as the last argument of every callback. The session copies the callback
    // table, so it can be deleted next.
    nghttp2_session_server_new(&h2, cb, this);
    nghttp2_session_callbacks_del(cb);
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 16},
                                   {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(srv->opts.window)}};
    nghttp2_submit_settings(h2, NGHTTP2_FLAG_NONE, iv, 2);
    // The setting above covers streams only. The connection's own window, stream 0, starts at
    // 65535 bytes and has to be raised separately.
    nghttp2_session_set_local_window_size(h2, NGHTTP2_FLAG_NONE, 0, srv->opts.window);
    // SETTINGS is only queued so far; the writer's first pass sends it without needing a kick.
    asio::co_spawn(stream.get_executor(), [self]() { return self->writeLoop(); }, asio::detached);
    std::vector<uint8_t> buf(65536);
    while (!dead) {
      auto [rec, n] = co_await stream.async_read_some(asio::buffer(buf), kTuple);
      // Once silent, the next input ends reading unprocessed. finish() is then skipped, and the
      // writer waiting on `wake` keeps the Conn and its socket open.
      if (rec || silent) break;
      if (nghttp2_session_mem_recv(h2, buf.data(), n) < 0) break;
      kick();
    }
    if (!silent) finish();
  }

  std::vector<uint8_t> wbuf;  // the write batch: control frames from mem_send, DATA from sendData

  // The only place that calls mem_send and writes to the stream. sendData runs inside mem_send, so
  // wbuf cannot change while async_write is reading from it.
  asio::awaitable<void> writeLoop() {
    auto self = shared_from_this();
    auto& out = wbuf;
    while (!dead) {
      out.clear();
      for (;;) {
        const uint8_t* d;
        // The returned bytes last only until the next call, so they are copied at once. DATA
        // frames arrive in the batch through sendData instead, which is why the test below looks
        // at `out` and not at n.
        ssize_t n = nghttp2_session_mem_send(h2, &d);
        if (n <= 0) break;
        out.insert(out.end(), d, d + n);
        if (out.size() > 65536) break;
      }
      if (out.empty()) {
        if (silentPending) {
          silent = true;  // the headers are out: from now on the peer hears nothing
          co_await wake.async_wait(kTuple);
          if (dead) break;
          continue;
        }
        // When nghttp2 wants neither direction, the HTTP/2 session is over.
        if (!nghttp2_session_want_read(h2) && !nghttp2_session_want_write(h2)) break;
        co_await wake.async_wait(kTuple);
        continue;
      }
      // Anything nghttp2 produces after going silent is discarded.
      if (silent) continue;
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(out), kTuple);
      if (ec) break;
    }
    finish();
  }

  void finish() {
    // Both loops end here, and the first one does the work: closing the socket fails a pending
    // read, and the kick ends a pending wait.
    if (dead) return;
    dead = true;
    boost::system::error_code ignored;
    stream.lowest_layer().close(ignored);
    kick();
  }
};

// Walks the client's list of names, each behind a length byte. In 02 "h2" 08 "http/1.1", 12 bytes
// long, the second entry starts at i = 3 and ends exactly at 12.
int selectALPN(SSL*, const uint8_t** out, uint8_t* outlen, const uint8_t* in, unsigned inlen, void* arg) {
  const std::string want = *static_cast<bool*>(arg) ? "h2" : "http/1.1";
  for (unsigned i = 0; i < inlen;) {
    unsigned l = in[i];
    if (i + 1 + l > inlen) break;
    if (std::string(reinterpret_cast<const char*>(in + i + 1), l) == want) {
      *out = in + i + 1;
      *outlen = static_cast<uint8_t>(l);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + l;
  }
  // The handshake goes on without ALPN, and run() then takes its non-h2 path.
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

asio::awaitable<void> ExitServer::Impl::acceptLoop() {
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(kTuple);
    if (ec) co_return;
    ++conns;
    // Sends small packets at once instead of holding them back to be merged.
    sock.set_option(tcp::no_delay(true));
    // The spawned coroutine takes over ownership, so the Conn lives as long as its loops or timers
    // refer to it.
    auto c = std::make_shared<Conn>(this, std::move(sock), *actx);
    asio::co_spawn(io, [c]() { return c->run(); }, asio::detached);
  }
}

ExitServer::ExitServer(ExitServerOptions options) : impl_(std::make_unique<Impl>()) {
  auto& m = *impl_;
  m.opts = std::move(options);
  m.ctx = SSL_CTX_new(TLS_method());
  SSL_CTX_set_min_proto_version(m.ctx, TLS1_3_VERSION);
  auto leaf = m.ca.issue(m.opts.names);
  BIO* b = BIO_new_mem_buf(leaf.certPEM.data(), static_cast<long>(leaf.certPEM.size()));
  X509* cert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  b = BIO_new_mem_buf(leaf.keyPEM.data(), static_cast<long>(leaf.keyPEM.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  // The context takes its own references, so both objects are freed below.
  if (!cert || !key || SSL_CTX_use_certificate(m.ctx, cert) != 1 || SSL_CTX_use_PrivateKey(m.ctx, key) != 1)
    throw std::runtime_error("exit server certificate");
  X509_free(cert);
  EVP_PKEY_free(key);
  SSL_CTX_set_alpn_select_cb(m.ctx, selectALPN, &m.opts.http2);
  if (m.opts.ech) {
    EVP_HPKE_KEY* hk = EVP_HPKE_KEY_new();
    EVP_HPKE_KEY_generate(hk, EVP_hpke_x25519_hkdf_sha256());
    uint8_t* cfg = nullptr;
    size_t cfgLen = 0;
    if (!SSL_marshal_ech_config(&cfg, &cfgLen, 1, hk, m.opts.echPublicName.c_str(), 32))
      throw std::runtime_error("ech config");
    SSL_ECH_KEYS* keys = SSL_ECH_KEYS_new();
    // The 1 marks the config as a retry config; the marshal call below exports only those.
    SSL_ECH_KEYS_add(keys, 1, cfg, cfgLen, hk);
    uint8_t* list = nullptr;
    size_t listLen = 0;
    SSL_ECH_KEYS_marshal_retry_configs(keys, &list, &listLen);
    m.echList.assign(list, list + listLen);
    SSL_CTX_set1_ech_keys(m.ctx, keys);
    OPENSSL_free(list);
    OPENSSL_free(cfg);
    SSL_ECH_KEYS_free(keys);
    EVP_HPKE_KEY_free(hk);
  }
  // Takes ownership of the context.
  m.actx.emplace(m.ctx);
  tcp::endpoint ep(asio::ip::make_address(m.opts.host), m.opts.port);
  m.acceptor.open(ep.protocol());
  m.acceptor.set_option(tcp::acceptor::reuse_address(true));
  m.acceptor.bind(ep);
  m.acceptor.listen();
  // Queued before run() starts, since an io_context without work returns immediately.
  asio::co_spawn(m.io, m.acceptLoop(), asio::detached);
  m.thread = std::thread([&m] {
    pthread_setname_np(pthread_self(), "exit-h2");  // tells it apart in profiles
    m.io.run();
  });
}

ExitServer::~ExitServer() {
  // stop() lets the running handler finish, and the join makes sure no coroutine is executing when
  // Impl is destroyed.
  impl_->io.stop();
  impl_->thread.join();
}

// Asks the socket, because opts.port may be 0 with the system choosing the number.
uint16_t ExitServer::port() const { return impl_->acceptor.local_endpoint().port(); }
std::string ExitServer::origin(const std::string& host) const { return "https://" + host + ":" + std::to_string(port()); }
std::string ExitServer::address() const { return impl_->opts.host + ":" + std::to_string(port()); }
std::string ExitServer::caPEM() const { return impl_->ca.certPEM(); }
std::vector<uint8_t> ExitServer::echConfigList() const { return impl_->echList; }
void ExitServer::setScript(ExitScript s) {
  std::lock_guard lk(impl_->mu);
  impl_->script = std::move(s);
}
std::vector<SeenRequest> ExitServer::seen() const {
  std::lock_guard lk(impl_->mu);
  return impl_->seen;
}
size_t ExitServer::connections() const { return impl_->conns; }
void ExitServer::inject(std::vector<uint8_t> packet) {
  // `deliver` and the nghttp2 session belong to the io thread, so even the check for a session
  // happens there.
  asio::post(impl_->io, [m = impl_.get(), p = std::move(packet)]() mutable {
    if (m->deliver) m->deliver(std::move(p));
  });
}
void ExitServer::inject(std::vector<std::vector<uint8_t>> packets) {
  // One posted handler queues all packets before the writer resumes, so they can share a write
  // batch.
  asio::post(impl_->io, [m = impl_.get(), ps = std::move(packets)]() mutable {
    for (auto& p : ps)
      if (m->deliver) m->deliver(std::move(p));
  });
}
std::string ExitServer::unrelatedCA() {
  InMemoryCA other("Unrelated CA");
  return other.certPEM();
}

}  // namespace nv::testing::h2
