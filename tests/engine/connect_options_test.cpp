// Socket controls must cover every transport a connect may use, and a refused option is
// refused before any carrier report; refreshed options keep the caller's socket controls.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/connect.hpp"
#include "core/base/errors.hpp"

namespace nv::core {
namespace {
namespace asio = boost::asio;

using ListenFunc = decltype(Options::ListenPacket);

ListenFunc listener() {
  return [](const ContextPtr&, const std::string&, const std::string&)
             -> Result<std::shared_ptr<asio::ip::udp::socket>> { return makeError("not opened in this test"); };
}

SocketControl control() {
  return [](std::string_view, std::string_view, int) -> Error { return nullptr; };
}

TEST(ConnectOptions, SocketControlsForEveryEnabledTransport) {
  struct Case {
    const char* name;
    TransportChoice transport;
    bool tcp, udp;
    bool ok;
  } cases[] = {
      {"h3 with a TCP control only", TransportChoice::h3, true, false, false},
      {"h3 with a UDP control only", TransportChoice::h3, false, true, true},
      {"h3 with both", TransportChoice::h3, true, true, true},
      {"h3 with neither", TransportChoice::h3, false, false, true},
      {"h3-h2 with a UDP control only", TransportChoice::h3h2, false, true, false},
      {"h3-h2 with a TCP control only", TransportChoice::h3h2, true, false, false},
      {"h3-h2 with both", TransportChoice::h3h2, true, true, true},
      {"h2 with a TCP control only", TransportChoice::h2, true, false, true},
  };
  for (const auto& c : cases) {
    Options o;
    o.Transport = c.transport;
    o.DialAddress = "192.0.2.1:443";
    o.Assigned = {*IPAddr::parse("10.8.0.2")};
    if (c.tcp) o.Control = control();
    if (c.udp) o.ListenPacket = listener();
    Error err = checkOptions(o);
    EXPECT_EQ(err == nullptr, c.ok) << c.name << ": " << errorText(err);
    if (err) {
      EXPECT_TRUE(is(err, ErrPolicy)) << c.name;
      EXPECT_NE(errorText(err).find("provide socket controls for every enabled transport"), std::string::npos)
          << errorText(err);
    }
  }
  // A dial function counts as a TCP control as well.
  Options o;
  o.Transport = TransportChoice::h3;
  o.DialAddress = "192.0.2.1:443";
  o.Assigned = {*IPAddr::parse("10.8.0.2")};
  o.DialContext = [](ContextPtr, std::string, std::string) -> asio::awaitable<Result<net::SocketPtr>> {
    co_return makeError("never dialled");
  };
  EXPECT_NE(checkOptions(o), nullptr);
}

// ECH is in use with require_ech or with a list that is present, even an empty one; in use
// it needs a list with content and a literal dial address.
TEST(ConnectOptions, ECHInUseNeedsAListAndADialAddress) {
  using List = std::optional<std::vector<uint8_t>>;
  const std::vector<uint8_t> framed = {0, 6, 0xfe, 0x0d, 0, 2, 1, 2};
  struct Case {
    const char* name;
    bool require;
    List list;
    const char* dial;
    bool ok;
  } cases[] = {
      {"no ECH", false, std::nullopt, "192.0.2.1:443", true},
      {"a list and a dial address", false, framed, "192.0.2.1:443", true},
      {"required with a list", true, framed, "192.0.2.1:443", true},
      {"required without a list", true, std::nullopt, "192.0.2.1:443", false},
      {"a present but empty list", false, std::vector<uint8_t>(), "192.0.2.1:443", false},
      {"required with an empty list", true, std::vector<uint8_t>(), "192.0.2.1:443", false},
      {"a list without a dial address", false, framed, "", false},
  };
  for (const auto& c : cases) {
    Options o;
    o.RequireECH = c.require;
    o.ECHConfigList = c.list;
    o.DialAddress = c.dial;
    Error err = checkOptions(o);
    EXPECT_EQ(err == nullptr, c.ok) << c.name << ": " << errorText(err);
    if (err) {
      EXPECT_TRUE(is(err, ErrPolicy)) << c.name;
      EXPECT_NE(errorText(err).find("ECH requires a config list and a literal dial address"), std::string::npos)
          << c.name << ": " << errorText(err);
    }
  }
  // Whether ECH is in use is part of the route: an empty list appearing is a change too.
  Options cur;
  cur.DialAddress = "192.0.2.1:443";
  Options fresh = cur;
  fresh.ECHConfigList = std::vector<uint8_t>();
  EXPECT_TRUE(is(updateCredentials(cur, fresh).err, ErrPolicy));
}

TEST(ConnectOptions, RefusalComesBeforeAnyCarrierReport) {
  Options o;
  o.Transport = TransportChoice::h3;
  o.DialAddress = "192.0.2.1:443";  // never reached: the options are refused first
  o.Assigned = {*IPAddr::parse("10.8.0.2")};
  o.Control = control();
  int reports = 0;
  o.OnCarrier = [&](Transport, const std::string&, const std::string&, std::chrono::milliseconds,
                    const Error&) { ++reports; };
  asio::io_context io;
  auto f = asio::co_spawn(io, Connect(Context::background(), o), asio::use_future);
  io.run();
  auto r = f.get();
  EXPECT_TRUE(is(r.err, ErrPolicy)) << errorText(r.err);
  EXPECT_EQ(reports, 0);
}

TEST(ConnectOptions, RefreshedOptionsKeepTheCallersSocketControls) {
  Options cur;
  cur.Token = "a";
  cur.Transport = TransportChoice::h3;
  cur.DialAddress = "192.0.2.1:443";
  cur.Assigned = {*IPAddr::parse("10.8.0.2")};
  cur.Control = control();
  cur.ListenPacket = listener();
  Options fresh = cur;
  fresh.Token = "b";
  fresh.Control = nullptr;
  fresh.ListenPacket = nullptr;  // a refreshed profile knows nothing of the host's sockets
  auto merged = updateCredentials(cur, fresh);
  ASSERT_TRUE(merged) << errorText(merged.err);
  EXPECT_EQ(merged.value.Token, "b");
  EXPECT_TRUE(merged.value.Control);
  EXPECT_TRUE(merged.value.ListenPacket);
  EXPECT_EQ(checkOptions(merged.value), nullptr);
}

}  // namespace
}  // namespace nv::core
