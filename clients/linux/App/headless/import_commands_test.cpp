// The import and enrollment commands of the headless driver: files as the user picks them, the
// draft handed back to save, and the enrollment service's profile from a local nginx. Settings
// and the journal keep process-wide state: ctest runs each case in its own process.
#include <stdlib.h>

#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "clients/linux/App/controller/controller_testing.hpp"
#include "clients/linux/App/enrollment/enrollment_endpoint.hpp"
#include "clients/linux/App/headless/driver.hpp"
#include "clients/linux/Platform/settings/settings.hpp"
#include "core/net/pem_testdata.hpp"
#include "tests/support/nginx.hpp"
#include "tests/support/temp_dir.hpp"

namespace nv::app::headless {
namespace {
namespace fs = std::filesystem;
using nv::app::testing::Recorded;
using tasks::testing::runUntil;

// A bare client profile that names its trust file, and the distribution wrapper around it.
Json client() {
  return {{"interface", "nv0"},     {"mtu", 1280},
          {"origin", "https://exit.example.net"},
          {"token", "3f2b8c1e-4d5a-4b6c-8d7e-9f0a1b2c3d4e"},
          {"trust_file", "ca.pem"}, {"dial_address", "203.0.113.5:443"},
          {"addresses", {"10.8.0.2"}}};
}
// Carries the certificate text itself, where client() gives only a file name that has to be
// resolved separately.
Json wrapper() {
  return {{"format", "neravel-client-v1"}, {"profile", client()}, {"trust_pem", net::testdata::kCertA}};
}

struct TempDir : nv::testing::TempDir {
  TempDir() : nv::testing::TempDir("nv-import-commands") {}
  // Writes the file and returns its full path. A name used twice is overwritten, which the table
  // of bad files below relies on.
  std::string file(const std::string& name, const std::string& data) const {
    nv::testing::writeFile((path / name).string(), data);
    return (path / name).string();
  }
};

// Drives the commands through whole request lines, as a user of the program would. The driver is
// declared after the lines it appends to and the controller it uses, so it is destroyed before
// them.
class ImportCommands : public ::testing::Test {
 protected:
  TempDir dir;
  app::testing::Harness h;
  std::shared_ptr<VPNController> c = h.make();
  std::vector<Json> lines;
  HeadlessDriver d{c, [this](const std::string& text) { lines.push_back(Json::parse(text)); }};
  int next = 0;

  // Runs the command and returns its result line.
  Json ask(const std::string& command, Json arguments = Json::object()) {
    // Ids count up from 1 and are not reused within a test, so an answer is never mistaken for an
    // earlier one although the lines pile up.
    int id = ++next;
    d.handleLine(Json{{"command", command}, {"id", id}, {"arguments", arguments}}.dump());
    const Json* found = nullptr;
    EXPECT_TRUE(runUntil(
        [&] {
          // The pointer into the vector stays valid because polling stops at the first match, and
          // the line is copied out before anything more is appended.
          for (const auto& l : lines)
            if (l.value("id", Json()) == id) found = &l;
          return found != nullptr;
        },
        std::chrono::seconds(40)));
    return found ? *found : Json();
  }
};

TEST_F(ImportCommands, FilesThatCannotBeProfilesAndTheBusyGuard) {
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 random(28);
  std::string noise(4096, '\0');
  for (auto& ch : noise) ch = char(random());
  std::string document = wrapper().dump();
  // Each row breaks one thing. The oversized file is the good document padded with spaces to one
  // byte over the limit, so it is still valid JSON and only its size can be refused. In the UTF-8
  // row, C3 opens a two-byte character but 28 cannot continue it. The last row is readable text,
  // hence "invalid" and not "unreadable".
  struct Row {
    const char* name;
    std::string data;
    const char* kase;
  } rows[] = {
      {"empty", "", "unreadable"},
      {"random bytes", noise, "unreadable"},
      {"over 1 MiB", document + std::string(ProfileStore::fileLimit + 1 - document.size(), ' '), "unreadable"},
      {"a NUL", document.substr(0, 10) + std::string(1, '\0') + document.substr(10), "unreadable"},
      {"not UTF-8", document.substr(0, 10) + "\xC3\x28" + document.substr(10), "unreadable"},
      {"not JSON", "profile", "invalid"},
  };
  // Every bad file leaves the same two entries, whether it could not be read or not be parsed.
  const std::vector<Recorded> failedRoad = {{"ui_import", {{"phase", "selected"}, {"kind", "profile"}}},
                                            {"ui_import", {{"phase", "failed"}, {"stage", "parse"}}}};
  for (const auto& r : rows) {
    h.journal.clear();
    auto result = ask("beginImport", {{"path", dir.file("profile.json", r.data)}});
    EXPECT_EQ(result["outcome"], "error") << r.name;
    EXPECT_EQ(result["error"]["type"], "ProfileIssue") << r.name;
    EXPECT_EQ(result["error"]["case"], r.kase) << r.name;
    EXPECT_EQ(h.journal, failedRoad) << r.name;
  }
  EXPECT_EQ(ask("beginImport", {{"path", dir.file("empty.json", "")}})["error"]["message"],
            "Не удалось прочитать выбранный файл. Допустимый размер — до 1 МиБ.");
  // The failed imports must have released the busy state, or later commands would be refused.
  EXPECT_EQ(c->busy(), false);

  // While connected the guard refuses before anything is journalled.
  h.journal.clear();
  c->phase = VPNPhase::connected;
  // The file itself is good, so the phase is the only ground for refusal.
  auto busy = ask("beginImport", {{"path", dir.file("good.json", document)}});
  EXPECT_EQ(busy["error"]["case"], "busy");
  EXPECT_TRUE(h.journal.empty());

  c->phase = VPNPhase::disconnected;
  // A path with no file behind it counts as a wrong argument, like a missing path, and not as a
  // bad profile.
  EXPECT_EQ(ask("beginImport", {{"path", (dir.path / "missing.json").string()}})["error"]["case"], "arguments");
  EXPECT_EQ(ask("beginImport")["error"]["case"], "arguments");
}

// Follows one draft from import through two refused saves to a good one, then removes the profile.
// The draft is passed back just as it was received.
TEST_F(ImportCommands, TheDraftGoesBackToSaveAndRemoveUndoesIt) {
  c->session = app::testing::signedIn();
  std::string pem = dir.file("ca.pem", std::string(net::testdata::kCertA));
  auto begun = ask("beginImport", {{"path", dir.file("bare.json", client().dump())}});
  ASSERT_EQ(begun["outcome"], "value") << begun.dump();
  Json draft = begun["value"];
  EXPECT_EQ(draft["needsCertificate"], true);
  EXPECT_EQ(draft["defaultDialAddress"], "203.0.113.5:443");

  // A missing dns is an argument error, while the empty dns in the next call is accepted and gets
  // as far as the certificate check.
  auto withoutDNS = ask("save", {{"draft", draft}, {"pem", pem}, {"dialAddress", ""}});
  EXPECT_EQ(withoutDNS["error"]["case"], "arguments");
  auto noPEM = ask("save", {{"draft", draft}, {"dns", ""}, {"dialAddress", ""}});
  EXPECT_EQ(noPEM["error"]["case"], "certificate");

  auto saved = ask("save", {{"draft", draft}, {"dns", draft["defaultDNS"]}, {"pem", pem}, {"dialAddress", ""}});
  EXPECT_EQ(saved, (Json{{"command", "save"}, {"id", next}, {"outcome", "value"}, {"value", nullptr}}));
  EXPECT_EQ(c->published("session")["selectionMode"], "imported");
  EXPECT_EQ(c->published("profile")["dialAddress"], "203.0.113.5:443");
  ASSERT_TRUE(h.store->load());

  // Removing empties the store and sets the selection back to "auto". A second removal is then an
  // error, not a silent success.
  EXPECT_EQ(ask("remove")["outcome"], "value");
  EXPECT_EQ(c->published("session")["selectionMode"], "auto");
  EXPECT_FALSE(h.store->load());
  EXPECT_EQ(h.journal.back(), (Recorded{"ui_profile", {{"phase", "removed"}}}));
  EXPECT_EQ(ask("remove")["error"]["message"], "Сначала импортируйте профиль.");
}

TEST_F(ImportCommands, EnrollFetchesTheIssuedProfileWithThisDevicesToken) {
  auto pki = nv::testing::CertificateFiles::make((dir.path / "pki").string(), {"127.0.0.1"});
  std::string base = "https://127.0.0.1:" + std::to_string(nv::testing::freePort());
  std::string issuing = base + "/enroll";
  // The port is what follows the last colon of the base address. The server answers 403 unless the
  // request bears the store's identity for exactly this URL, so a successful enroll proves the
  // right token was sent. nginx refuses a POST to a static file with 405; the error_page rule
  // turns that into 200 with the bundle.
  std::string servers = "server { listen 127.0.0.1:" + base.substr(base.rfind(':') + 1) +
                        " ssl; ssl_certificate @CERT@; ssl_certificate_key @KEY@; ssl_protocols TLSv1.3;" +
                        R"(
      location = /enroll {
        if ($http_authorization != "Bearer )" + h.store->enrollmentIdentity(issuing) + R"(") { return 403; }
        alias @ROOT@/bundle.json; error_page 405 =200 $uri;
      }
      location = /gone { return 410; }
    })";
  nv::testing::Nginx nginx(pki, servers);
  ASSERT_TRUE(nginx.ok());
  nv::testing::writeFile(nginx.root() + "/bundle.json", wrapper().dump());
  // Tells the program where to enroll and which authority to trust; without the test's own CA the
  // TLS connection would fail.
  std::string bootstrap = dir.file("bootstrap.json", Json{{"url", issuing}, {"trust_pem", pki.caPEM}}.dump());
  ::setenv("XDG_DATA_HOME", (dir.path / "data").c_str(), 1);
  settings::testhooks::use(settings::Settings::parse("NeravelAppGroup = group.test\n" +
                                                     std::string(EnrollmentEndpoint::kSetting) + " = " + bootstrap));

  auto issued = ask("enroll");
  ASSERT_EQ(issued["outcome"], "value") << issued.dump();
  EXPECT_EQ(issued["value"]["dialAddress"], "203.0.113.5:443");
  EXPECT_EQ(issued["value"]["addresses"], Json::array({"10.8.0.2"}));
  EXPECT_FALSE(h.store->load()) << "shown, not stored";

  // Only the bootstrap file changes, not the settings, so this also shows that enroll reads the
  // file anew each time. The 410 from the server comes out as "denied".
  nv::testing::writeFile(bootstrap, Json{{"url", base + "/gone"}, {"trust_pem", pki.caPEM}}.dump());
  EXPECT_EQ(ask("enroll")["error"],
            (Json{{"type", "EnrollmentIssue"},
                  {"case", "denied"},
                  {"message", "Сервер отказал в выдаче ключа. Обратитесь к владельцу сервера или импортируйте профиль."}}));
  // A plain http address is refused as a configuration error.
  nv::testing::writeFile(bootstrap, Json{{"url", "http://127.0.0.1/enroll"}, {"trust_pem", pki.caPEM}}.dump());
  EXPECT_EQ(ask("enroll")["error"]["case"], "configuration");
}

}  // namespace
}  // namespace nv::app::headless
