// The QUIC receive path and the HTTP/3 client above it, after a real handshake: a client
// connection with its HTTP/3 layer and a CONNECT request, and a server connection in this
// process, over two loopback sockets. The input scripts what the server sends, through its
// own encryption: control-stream bytes, the request stream's answer, HTTP datagrams, further
// server streams, stream resets, and raw UDP datagrams straight to the client's socket.
//
// Input: records of [kind][length, 2 bytes big-endian][bytes].
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <openssl/ec_key.h>
#include <openssl/evp.h>
#include <openssl/nid.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/base/context.hpp"
#include "core/net/crypto.hpp"
#include "core/net/h3.hpp"
#include "core/net/quic.hpp"

namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace nv;
using namespace std::chrono_literals;

enum Kind : uint8_t { control, request, datagram, rawUdp, resetRequest, serverUni, kinds };

int selectH3(SSL*, const uint8_t** out, uint8_t* outLen, const uint8_t* in, unsigned inLen, void*) {
  for (unsigned i = 0; i < inLen;) {
    unsigned n = in[i];
    if (i + 1 + n <= inLen && n == 2 && in[i + 1] == 'h' && in[i + 2] == '3') {
      *out = in + i + 1;
      *outLen = 2;
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + n;
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// A server context with a self-signed certificate; the client does not verify it.
SSL_CTX* serverContext() {
  static SSL_CTX* ctx = [] {
    net::initCrypto();
    EC_KEY* ec = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
    EC_KEY_generate_key(ec);
    EVP_PKEY* key = EVP_PKEY_new();
    EVP_PKEY_assign_EC_KEY(key, ec);
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const uint8_t*>("fuzz.test"), -1, -1, 0);
    X509_set_issuer_name(x, X509_get_subject_name(x));
    X509_sign(x, key, EVP_sha256());
    SSL_CTX* c = SSL_CTX_new(TLS_method());
    SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION);
    SSL_CTX_use_certificate(c, x);
    SSL_CTX_use_PrivateKey(c, key);
    SSL_CTX_set_alpn_select_cb(c, selectH3, nullptr);
    X509_free(x);
    EVP_PKEY_free(key);
    return c;
  }();
  return ctx;
}

struct Record {
  uint8_t kind;
  std::span<const uint8_t> bytes;
};

std::vector<Record> records(std::span<const uint8_t> in) {
  std::vector<Record> out;
  while (in.size() >= 3) {
    uint8_t kind = in[0] % kinds;
    size_t n = std::min<size_t>(size_t(in[1]) << 8 | in[2], in.size() - 3);
    out.push_back({kind, in.subspan(3, n)});
    in = in.subspan(3 + n);
  }
  return out;
}

// As the CONNECT-IP client has it (BBR also paces the first flights less than CUBIC does).
net::QuicConfig config() {
  net::QuicConfig c;
  c.congestion = net::QuicConfig::Congestion::bbr;
  return c;
}

class Harness {
 public:
  Harness() : srvSock_(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), buf_(65536) {
    srvSock_.non_blocking(true);
  }
  ~Harness() {
    cancel_();  // a default canceler does nothing
    if (client_) client_->connection()->close(0);
    if (server_) server_->close(0);
    pump(20);
  }

  // Dials and runs the handshake; false when it did not complete.
  bool connect() {
    net::QuicTlsSettings tls;
    tls.serverName = "fuzz.test";
    tls.insecureSkipVerify = true;
    tls.alpn = {"h3"};
    udp::socket sock(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto c = net::QuicConnection::dial(std::move(sock), srvSock_.local_endpoint(), tls, config());
    if (!c) return false;
    conn_ = c.value;
    clientAt_ = conn_->local();
    pumpUntil([&] { return conn_->handshakeComplete() && server_ && server_->handshakeComplete(); }, 4000);
    if (!conn_->handshakeComplete()) return false;
    auto h3 = net::h3::Client::make(conn_, net::h3::ClientOptions{});
    if (!h3) return false;
    client_ = h3.value;
    // What an exit server would read of the client; the request is what the server answers.
    server_->onStreamData = [this](int64_t sid, std::span<const uint8_t>, bool) {
      if (sid == 0) requestSeen_ = true;
    };
    asio::co_spawn(io_, drive(), asio::detached);
    return true;
  }

  void play(const Record& r) {
    if (server_->closed()) return;
    std::vector<uint8_t> bytes(r.bytes.begin(), r.bytes.end());
    switch (r.kind) {
      case control:
        if (controlID_ < 0) {
          auto id = server_->openUni();
          if (!id) return;
          controlID_ = id.value;
          bytes.insert(bytes.begin(), 0x00);
        }
        server_->write(controlID_, std::move(bytes));
        break;
      case request:
        pumpUntil([&] { return requestSeen_; }, 200);
        if (requestSeen_) server_->write(0, std::move(bytes));
        break;
      case datagram:
        (void)server_->sendDatagram(bytes);
        break;
      case rawUdp: {
        boost::system::error_code ec;
        srvSock_.send_to(asio::buffer(bytes), clientAt_, 0, ec);
        break;
      }
      case resetRequest:
        if (requestSeen_) server_->cancelStream(0, bytes.empty() ? 0x10c : bytes[0]);
        break;
      case serverUni: {
        auto id = server_->openUni();
        if (id) server_->write(id.value, std::move(bytes));
        break;
      }
    }
    pump(20);
  }

  void settle() { pump(100); }

 private:
  // The client's side as the CONNECT-IP session uses it.
  asio::awaitable<void> drive() {
    auto client = client_;
    auto [ctx, cancel] = Context::withTimeout(nullptr, std::chrono::milliseconds(300));
    cancel_ = cancel;
    if (co_await client->waitSettings(ctx)) co_return;
    auto rs = client->openRequest();
    if (!rs) co_return;
    auto stream = rs.value;
    if (stream->sendHeaders({{":method", "CONNECT"}, {":protocol", "connect-ip"}, {":scheme", "https"},
                             {":authority", "fuzz.test"}, {":path", "/.well-known/masque/ip/*/*/"},
                             {"capsule-protocol", "?1"}}))
      co_return;
    asio::co_spawn(co_await asio::this_coro::executor, datagrams(stream, ctx), asio::detached);
    auto resp = co_await stream->readResponse(ctx);
    if (!resp) co_return;
    for (int i = 0; i < 64; ++i) {
      auto d = co_await stream->readData(ctx);
      if (!d) break;
      (void)stream->writeData(d.value);
    }
    cancel();
  }
  static asio::awaitable<void> datagrams(std::shared_ptr<net::h3::RequestStream> stream, ContextPtr ctx) {
    for (int i = 0; i < 64; ++i) {
      auto d = co_await stream->receiveDatagram(ctx);
      if (!d) break;
      (void)stream->sendDatagram(d.value);
    }
  }

  // Moves packets both ways: the client reads its own socket; the server's come off srvSock_.
  // A round that moves nothing waits a moment for the loopback device.
  void pump(int rounds) {
    for (int i = 0; i < rounds; ++i) {
      size_t moved = io_.poll();
      for (;;) {
        boost::system::error_code ec;
        udp::endpoint from;
        size_t n = srvSock_.receive_from(asio::buffer(buf_), from, 0, ec);
        if (ec) break;
        ++moved;
        std::span<const uint8_t> p(buf_.data(), n);
        if (!server_) {
          auto send = [this](std::span<const uint8_t> pkts, const udp::endpoint& to, size_t segment) {
            return net::udpSendBatch(srvSock_.native_handle(), &to, pkts, segment);
          };
          auto s = net::QuicConnection::accept(io_.get_executor(), serverContext(), config(),
                                               srvSock_.local_endpoint(), from, p, send);
          if (s) server_ = s.value;
        } else {
          server_->receive(p, from);
        }
      }
      // (io_context::run_for would wait at least a millisecond for epoll.)
      if (moved == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
  template <class Pred>
  void pumpUntil(Pred done, int rounds) {
    for (int i = 0; i < rounds && !done(); ++i) pump(1);
  }

  asio::io_context io_;
  udp::socket srvSock_;
  std::vector<uint8_t> buf_;
  std::shared_ptr<net::QuicConnection> conn_, server_;
  std::shared_ptr<net::h3::Client> client_;
  udp::endpoint clientAt_;
  int64_t controlID_ = -1;
  bool requestSeen_ = false;
  Canceler cancel_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto script = records({data, size});
  Harness h;
  if (!h.connect()) return 0;
  for (const auto& r : script) h.play(r);
  h.settle();
  return 0;
}
