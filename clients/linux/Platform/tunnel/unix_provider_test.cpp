// The tunnel host socket within one process, and the tunnel configurations file.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <future>

#include "clients/linux/Platform/tunnel/unix_provider.hpp"

using namespace nv::platform;
namespace fs = std::filesystem;

namespace {

// mkdtemp writes the chosen name over the XXXXXX in place, so it needs a mutable string. The
// destructor removes the whole tree, so a test declares this before a server: the server is then
// destroyed first, while its socket's directory still exists.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "nv-tunnel-XXXXXX").string();
    if (!mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
    path = t;
  }
  ~TempDir() { fs::remove_all(path); }
};

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Blocks until the reply callback has run. The temporary session is gone before the wait starts,
// so the reply must arrive without help from the session object.
std::optional<Bytes> roundTrip(const fs::path& socket, const Bytes& message) {
  std::promise<std::optional<Bytes>> got;
  UnixProviderSession(socket).sendProviderMessage(message, [&](std::optional<Bytes> r) { got.set_value(r); });
  return got.get_future().get();
}

class Files : public ::testing::Test {
 protected:
  TempDir tmp;
  // Points the settings file into the temporary directory, so that the default tunnels.json is
  // looked up there too. The runtime directory is only a name for building paths; no test of this
  // fixture connects to it.
  void SetUp() override {
    setenv("NERAVEL_CONFIG", (tmp.path / "neravel.conf").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
  }
  // The unnamed stream closes at the end of its statement, so the text is on disk before loadAll
  // reads it. Each call truncates the file, which lets one test load several texts in turn.
  std::vector<TunnelProviderManager> load(const std::string& json) {
    std::ofstream(tmp.path / "tunnels.json") << json;
    return FileTunnelManagers().loadAll();
  }
};

}  // namespace

TEST(Socket, MessagesAndRepliesInFrames) {
  TempDir tmp;
  // Neither "run" nor "neravel" exists yet, so the server has to make both levels.
  auto path = tmp.path / "run" / "neravel" / "tunnel.sock";
  // The handler refers to these two, so they are declared before the server and outlive it.
  std::vector<std::string> seen;
  std::mutex mu;
  ProviderMessageServer server(path, [&](const Bytes& m, std::function<void(std::optional<Bytes>)> reply) {
    // Answered with a short word because an echo would not fit: "echo " adds 5 bytes to a message
    // already at the 1 MiB limit.
    if (m.size() == frameLimit) {
      reply(bytes("full"));
      return true;
    }
    std::string t(m.begin(), m.end());
    {
      std::lock_guard lk(mu);
      seen.push_back(t);
    }
    if (t == "unknown") return false;
    if (t == "later") {
      // The thread takes its own copy of the reply, since the handler's parameter is gone once it
      // returns true.
      std::thread([reply] { reply(bytes("late")); }).detach();
      return true;
    }
    // Breaks the handler's exactly-once rule on purpose; the client must still see "first".
    if (t == "twice") {
      reply(bytes("first"));
      reply(bytes("second"));
      return true;
    }
    reply(t == "none" ? std::nullopt : std::optional<Bytes>(bytes("echo " + t)));
    return true;
  });
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask 07777 takes in the setuid, setgid and sticky bits, so the mode must be 0600 and
  // nothing more.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  EXPECT_EQ(roundTrip(path, bytes("hello")), bytes("echo hello"));
  EXPECT_EQ(roundTrip(path, bytes("unknown")), std::nullopt);
  EXPECT_EQ(roundTrip(path, bytes("none")), std::nullopt);
  EXPECT_EQ(roundTrip(path, bytes("later")), bytes("late"));
  EXPECT_EQ(roundTrip(path, bytes("twice")), bytes("first"));
  // An empty message still reaches the handler as a message, whereas an empty reply frame means no
  // data.
  EXPECT_EQ(roundTrip(path, {}), bytes("echo "));
  EXPECT_EQ(roundTrip(path, Bytes(frameLimit, 'x')), bytes("full"));
  EXPECT_THROW(UnixProviderSession(path).sendProviderMessage(Bytes(frameLimit + 1), [](auto) {}), ProviderError);
}

TEST(Socket, StalePathsAndAbsentHosts) {
  TempDir tmp;
  auto path = tmp.path / "tunnel.sock";
  // With nothing at the path the failure is thrown on the calling thread, and the reply callback
  // must not run as well.
  EXPECT_THROW(UnixProviderSession(path).sendProviderMessage(bytes("x"), [](auto) { FAIL(); }), ProviderError);
  { ProviderMessageServer first(path, [](auto&, auto reply) { reply(bytes("1")); return true; }); }
  EXPECT_FALSE(fs::exists(path));
  // A socket left behind by a host that died is replaced.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  // bind created the socket file and close leaves it behind. Nobody listens on it, so connecting
  // fails although the path exists.
  EXPECT_THROW(UnixProviderSession(path).sendProviderMessage(bytes("x"), [](auto) { FAIL(); }), ProviderError);
  {
    ProviderMessageServer second(path, [](auto&, auto reply) { reply(bytes("2")); return true; });
    EXPECT_EQ(roundTrip(path, bytes("x")), bytes("2"));
  }
  // Anything else at the path stays.
  std::ofstream(path) << "keep";
  // The second server removed its socket, so the stream made a regular file. The constructor must
  // throw and leave that file alone.
  EXPECT_THROW(ProviderMessageServer(path, [](auto&, auto) { return false; }), std::system_error);
  EXPECT_TRUE(fs::is_regular_file(path));
}

TEST_F(Files, ConfigurationsFile) {
  EXPECT_TRUE(FileTunnelManagers().loadAll().empty());  // no file
  auto m = load(R"([{"providerBundleIdentifier":"a.PacketTunnel",
      "providerConfiguration":{"neravel.key-id.v1":{"base64":"AAEC"},"t":"text","n":7,"f":true},
      "socket":"/tmp/x.sock","unknown":1},{}])");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].providerBundleIdentifier, "a.PacketTunnel");
  ASSERT_TRUE(m[0].providerConfiguration);
  auto& c = *m[0].providerConfiguration;
  // "AAEC" holds the 6-bit groups 0, 0, 4, 2, which regroup into the bytes 0, 1, 2.
  EXPECT_EQ(std::get<Bytes>(c.at("neravel.key-id.v1")), (Bytes{0, 1, 2}));
  EXPECT_EQ(std::get<std::string>(c.at("t")), "text");
  EXPECT_EQ(std::get<int64_t>(c.at("n")), 7);
  EXPECT_EQ(std::get<bool>(c.at("f")), true);
  EXPECT_TRUE(m[0].connection);
  EXPECT_FALSE(m[1].providerBundleIdentifier);
  EXPECT_FALSE(m[1].providerConfiguration);
  EXPECT_TRUE(m[1].connection);  // the default socket of XDG_RUNTIME_DIR
  EXPECT_EQ(tunnelSocketPath(), fs::path("/run/user/4242/neravel/tunnel.sock"));

  // In turn: no JSON, no array at the top, an entry that is no object, broken Base64, a list as a
  // value, and a fraction as a value.
  for (const char* bad : {"not json", "{}", "[1]", R"([{"providerConfiguration":{"k":{"base64":"!!"}}}])",
                          R"([{"providerConfiguration":{"k":[1]}}])", R"([{"providerConfiguration":{"k":1.5}}])"}) {
    EXPECT_THROW(load(bad), ProviderError) << bad;
  }
}

TEST_F(Files, SocketSettingAndMissingRuntimeDirectory) {
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_FALSE(tunnelSocketPath());
  // Without any socket path the configuration still loads, just with no connection.
  EXPECT_FALSE(load("[{}]").at(0).connection);
}

// SetUp has set XDG_RUNTIME_DIR as well, so this shows which of the two sources comes first.
TEST_F(Files, SocketSettingWins) {
  std::ofstream(tmp.path / "neravel.conf") << "NeravelTunnelSocket = /srv/neravel/host.sock\n";
  EXPECT_EQ(tunnelSocketPath(), fs::path("/srv/neravel/host.sock"));
}
