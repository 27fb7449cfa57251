// The HTTP/3 client layer of CONNECT-IP over one QuicConnection: our control stream with
// SETTINGS, the server's control and QPACK streams, request streams with HEADERS and DATA
// (QPACK through nghttp3's encoder and decoder only), HTTP datagrams keyed by quarter stream
// ID, and GOAWAY. Single-threaded, on the connection's executor.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/context.hpp"
#include "core/base/error.hpp"
#include "core/base/waker.hpp"
#include "core/net/h3frame.hpp"
#include "core/net/quic.hpp"

struct nghttp3_qpack_encoder;
struct nghttp3_qpack_decoder;

namespace nv::net::h3 {

using Header = std::pair<std::string, std::string>;
using HeaderList = std::vector<Header>;

struct ClientOptions {
  bool datagrams = true;                // send SETTINGS_H3_DATAGRAM
  uint64_t maxFieldSectionSize = 16384;  // response headers limit
};

struct Response {
  int status = 0;
  HeaderList headers;  // regular fields, names lower-case, in order
  // Every value of a field, in order.
  std::vector<std::string> values(std::string_view name) const;
};

class Client;

class RequestStream {
 public:
  int64_t id() const { return id_; }
  Error sendHeaders(const HeaderList& fields, bool fin = false);
  // The final response (interim 1xx ones are skipped).
  boost::asio::awaitable<Result<Response>> readResponse(ContextPtr ctx);
  // The next bytes of the body (DATA payloads); an error at the end of the stream
  // (ErrStreamEnded) or when it fails.
  boost::asio::awaitable<Result<std::vector<uint8_t>>> readData(ContextPtr ctx);
  Error writeData(std::span<const uint8_t> body, bool fin = false);
  // HTTP datagrams of this request.
  Error sendDatagram(std::span<const uint8_t> payload) { return sendDatagram({}, payload); }
  // The datagram of prefix then payload, copied once, into the connection's queue.
  Error sendDatagram(std::span<const uint8_t> prefix, std::span<const uint8_t> payload);
  boost::asio::awaitable<Result<std::vector<uint8_t>>> receiveDatagram(ContextPtr ctx);
  void cancelRead(uint64_t code);
  void cancelWrite(uint64_t code);
  // The stream failed or ended; wakes readers.
  Error error() const { return err_; }
  // Body bytes received and not yet read: never more than the stream's flow-control window.
  size_t buffered() const { return bodyBytes_; }
  ~RequestStream();

 private:
  friend class Client;
  RequestStream(std::shared_ptr<Client> c, int64_t id);
  // Takes stream bytes; returns how many of them were queued as body.
  size_t onData(std::span<const uint8_t> data, bool fin);
  void fail(Error e);

  std::weak_ptr<Client> client_;
  int64_t id_;
  FrameReader reader_;
  std::optional<Response> response_;
  std::deque<std::vector<uint8_t>> body_;
  size_t bodyBytes_ = 0;
  std::deque<std::vector<uint8_t>> datagrams_;
  size_t datagramBytes_ = 0;
  bool finished_ = false;
  Error err_;
  Waker notify_;
  std::vector<uint8_t> datagramBuf_;
};

extern const Error ErrStreamEnded;
extern const Error ErrMissingSettings;

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Takes over the connection's callbacks and sends our control stream at once.
  static Result<std::shared_ptr<Client>> make(std::shared_ptr<QuicConnection> conn, ClientOptions opts);
  ~Client();

  // Waits for the server's SETTINGS: null when they are in, the connection's cause when it
  // ends first, ctx's error when ctx ends first.
  boost::asio::awaitable<Error> waitSettings(ContextPtr ctx);
  const std::optional<Settings>& peerSettings() const { return peerSettings_; }
  std::optional<uint64_t> goawayID() const { return goaway_; }

  Result<std::shared_ptr<RequestStream>> openRequest();
  const std::shared_ptr<QuicConnection>& connection() const { return conn_; }
  // Why the connection ended, or null.
  Error error() const { return conn_->closedError(); }

 private:
  friend class RequestStream;
  struct UniStream {
    std::optional<uint64_t> type;
    std::vector<uint8_t> pending;
    FrameReader reader;
    bool sawSettings = false;
  };

  Client(std::shared_ptr<QuicConnection> conn, ClientOptions opts);
  Error start();
  void onStreamData(int64_t sid, std::span<const uint8_t> data, bool fin);
  void onUniData(int64_t sid, std::span<const uint8_t> data, bool fin);
  void onControlFrame(UniStream& s, Frame f);
  void onDatagram(std::span<const uint8_t> d);
  void onClosed(const Error& e);
  void protocolError(uint64_t code, const std::string& reason);
  Error encodeHeaders(int64_t sid, const HeaderList& fields, std::vector<uint8_t>& out);
  Result<Response> decodeHeaders(int64_t sid, std::span<const uint8_t> block);

  std::shared_ptr<QuicConnection> conn_;
  ClientOptions opts_;
  nghttp3_qpack_encoder* enc_ = nullptr;
  nghttp3_qpack_decoder* dec_ = nullptr;
  int64_t controlID_ = -1, encoderID_ = -1, decoderID_ = -1;
  std::map<int64_t, UniStream> uni_;
  std::map<int64_t, std::weak_ptr<RequestStream>> requests_;
  std::optional<Settings> peerSettings_;
  std::optional<uint64_t> goaway_;
  Waker notify_;
  // Datagrams of all requests received and not yet read, in bytes. The peer may deliver
  // about a flow-control window's worth before our acknowledgements slow it down: that is
  // the bound; past half of it the connection stops reading until the readers catch up.
  size_t datagramBytes_ = 0;
  size_t datagramBound_ = 0;
  bool holding_ = false;
};

}  // namespace nv::net::h3
