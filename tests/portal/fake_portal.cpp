#include "tests/portal/fake_portal.hpp"

#include <openssl/ssl.h>

#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace nv::testing {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

std::string PortalRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(uint8_t(a)) == std::tolower(uint8_t(b));
        }))
      return v;
  }
  return {};
}

PortalReply json(int status, const std::string& body, Headers extra) {
  PortalReply r;
  r.status = status;
  r.body = body;
  r.headers = std::move(extra);
  r.headers.insert(r.headers.begin(), {"Content-Type", "application/json"});
  return r;
}

struct FakePortal::Impl {
  asio::io_context io{1};
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex mu;
  std::map<std::string, std::vector<PortalReply>> scripts;
  std::vector<PortalRequest> log;

  PortalReply next(const std::string& key) {
    std::lock_guard lk(mu);
    auto it = scripts.find(key);
    if (it == scripts.end() || it->second.empty()) return json(404, R"({"error":"not_scripted"})");
    PortalReply r = it->second.front();
    if (it->second.size() > 1) it->second.erase(it->second.begin());
    return r;
  }

  asio::awaitable<void> serve(tcp::socket sock) {
    auto stream = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(sock), tls);
    auto [hec] = co_await stream->async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (hec) co_return;
    boost::beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> p;
      p.body_limit(8 << 20);
      auto [rec, n] = co_await http::async_read(*stream, buf, p, asio::as_tuple(asio::use_awaitable));
      if (rec) co_return;
      auto& req = p.get();
      PortalRequest seen;
      seen.method = std::string(req.method_string());
      seen.target = std::string(req.target());
      for (const auto& f : req) seen.headers.push_back({std::string(f.name_string()), std::string(f.value())});
      seen.body = req.body();
      std::string path = seen.target.substr(0, seen.target.find('?'));
      {
        std::lock_guard lk(mu);
        log.push_back(seen);
      }
      PortalReply reply = next(seen.method + " " + path);
      if (reply.delay.count() > 0) {
        asio::steady_timer t(io, reply.delay);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      if (reply.dropConnection) {
        stream->next_layer().close();
        co_return;
      }
      std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Reply\r\n";
      for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
      out += "Content-Length: " + std::to_string(reply.announcedLength.value_or(reply.body.size())) + "\r\n\r\n";
      if (reply.trickle.count() == 0) out += reply.body;
      auto [wec, w] = co_await asio::async_write(*stream, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
      for (size_t i = 0; !wec && reply.trickle.count() > 0 && i < reply.body.size(); ++i) {
        asio::steady_timer t(io, reply.trickle);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        std::tie(wec, w) = co_await asio::async_write(*stream, asio::buffer(&reply.body[i], 1),
                                                      asio::as_tuple(asio::use_awaitable));
      }
      if (wec || reply.announcedLength || !req.keep_alive()) {
        stream->next_layer().close();
        co_return;
      }
    }
  }

  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(sock)), asio::detached);
    }
  }
};

FakePortal::FakePortal(const TestPKI& pki, const std::string& address) : impl_(std::make_unique<Impl>()) {
  impl_->tls.use_certificate_chain_file(pki.certFile);
  impl_->tls.use_private_key_file(pki.keyFile, asio::ssl::context::pem);
  SSL_CTX_set_min_proto_version(impl_->tls.native_handle(), TLS1_3_VERSION);
  SSL_CTX_set_alpn_select_cb(
      impl_->tls.native_handle(),
      [](SSL*, const uint8_t** out, uint8_t* outlen, const uint8_t* in, unsigned inlen, void*) {
        static const uint8_t h11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
        uint8_t* sel = nullptr;
        if (SSL_select_next_proto(&sel, outlen, h11, sizeof h11, in, inlen) != OPENSSL_NPN_NEGOTIATED)
          return SSL_TLSEXT_ERR_NOACK;
        *out = sel;
        return SSL_TLSEXT_ERR_OK;
      },
      nullptr);
  tcp::endpoint ep(asio::ip::make_address(address), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, impl_->accept(), asio::detached);
  impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

FakePortal::~FakePortal() {
  impl_->io.stop();
  impl_->thread.join();
}

uint16_t FakePortal::port() const { return impl_->acceptor.local_endpoint().port(); }
std::string FakePortal::origin() const { return "https://portal.test:" + std::to_string(port()); }

void FakePortal::script(const std::string& method, const std::string& path, std::vector<PortalReply> replies) {
  std::lock_guard lk(impl_->mu);
  impl_->scripts[method + " " + path] = std::move(replies);
}

std::vector<PortalRequest> FakePortal::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->log;
}

}  // namespace nv::testing
