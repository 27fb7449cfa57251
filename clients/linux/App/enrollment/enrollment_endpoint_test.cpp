// Endpoint documents, the application's endpoint file and the issue's texts.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "clients/linux/App/enrollment/enrollment_endpoint.hpp"
#include "clients/linux/App/enrollment/enrollment_issue.hpp"
#include "clients/linux/Platform/settings/settings.hpp"
#include "core/net/pem_testdata.hpp"
#include "tests/support/temp_dir.hpp"

namespace nv::app {
namespace {

using C = EnrollmentIssue::Case;
const std::string kPEM(net::testdata::kCertA);

std::vector<uint8_t> bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Gives the case the constructor threw, or none when the document was accepted, so a wrongly
// accepted row fails its comparison and the loop goes on to the next one. An exception of another
// type is not caught here and fails the whole test.
std::optional<C> refusal(std::string_view document) {
  try {
    EnrollmentEndpoint e(bytes(document));
    return std::nullopt;
  } catch (const EnrollmentIssue& i) {
    return i.kind();
  }
}

TEST(EnrollmentEndpoint, ReadsUrlAndPinnedPEM) {
  // The port must survive into the stored URL, and the key "other" must not cause a refusal.
  nlohmann::json doc = {{"url", "https://enroll.example.net:8443/v1/enroll"}, {"trust_pem", kPEM}, {"other", 1}};
  EnrollmentEndpoint e(bytes(doc.dump()));
  EXPECT_EQ(e.url.buffer(), "https://enroll.example.net:8443/v1/enroll");
  EXPECT_EQ(e.url.host(), "enroll.example.net");
  EXPECT_EQ(e.pinnedPEM, kPEM);
  // An IPv6 literal in brackets counts as a host.
  EXPECT_EQ(EnrollmentEndpoint(bytes(R"({"url":"https://[2001:db8::1]/e","trust_pem":"x"})")).url.path(), "/e");
}

TEST(EnrollmentEndpoint, EveryFaultIsConfiguration) {
  // Both parameters are JSON values, not strings, so a row can also put a number or null where a
  // text belongs.
  auto with = [](const nlohmann::json& url, const nlohmann::json& pem) {
    return nlohmann::json{{"url", url}, {"trust_pem", pem}}.dump();
  };
  // The rows made by with() spoil one field and keep the other acceptable, so a refusal points at
  // the spoiled one. The raw rows cover a missing key, a top level that is not an object, and
  // input that is not valid JSON.
  const std::string cases[] = {
      with("http://enroll.example.net/e", kPEM),
      with("HTTPS://enroll.example.net/e", kPEM),  // the scheme must be exactly "https"
      with("https://enroll.example.net/e?device=1", kPEM),
      with("https://enroll.example.net/e?", kPEM),  // an empty query is still one
      with("https://enroll.example.net/e#top", kPEM),
      with("https://enroll.example.net/e#", kPEM),
      with("https://user@enroll.example.net/e", kPEM),
      with("https://:secret@enroll.example.net/e", kPEM),
      with("https://@enroll.example.net/e", kPEM),
      with("https://enroll.example.net", kPEM),  // no path
      with("https:///e", kPEM),                  // no host
      with("https:enroll.example.net/e", kPEM),
      with("https://enroll example.net/e", kPEM),  // does not parse
      with("", kPEM),
      with("https://enroll.example.net/e", ""),
      with("https://enroll.example.net/e", kPEM + std::string(1, '\0')),
      with(42, kPEM),
      with("https://enroll.example.net/e", nullptr),
      R"({"url":"https://enroll.example.net/e"})",
      R"({"trust_pem":"x"})",
      R"(["https://enroll.example.net/e","x"])",
      R"("https://enroll.example.net/e")",
      "",
      "{\"url\":\"https://enroll.example.net/\xe9\",\"trust_pem\":\"x\"}",  // not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c), C::configuration) << c;
}

TEST(EnrollmentEndpoint, BundledFileIsTheSettingsPath) {
  nv::testing::TempDir tmp("nv-bootstrap");
  const std::string dir = tmp.path.string(), file = dir + "/bootstrap.json";
  auto use = [](const std::string& path) {
    // Builds a one-line settings text, "NeravelEnrollmentBootstrap = <path>", and installs it for
    // the following bundled() calls.
    settings::testhooks::use(settings::Settings::parse(std::string(EnrollmentEndpoint::kSetting) + " = " + path));
  };

  use(file);
  // The temporary directory is new and nothing has written the file yet, so the open itself fails.
  EXPECT_THROW(EnrollmentEndpoint::bundled(), EnrollmentIssue) << "no file";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before bundled() reads it.
  std::ofstream(file) << nlohmann::json{{"url", "https://enroll.example.net/e"}, {"trust_pem", kPEM}}.dump();
  // The setting is unchanged since the failed call; bundled() opens the file again each time, so
  // it now succeeds.
  auto e = EnrollmentEndpoint::bundled();
  EXPECT_EQ(e.url.buffer(), "https://enroll.example.net/e");
  EXPECT_EQ(e.pinnedPEM, kPEM);
  // On Linux a directory opens read-only without error and only the read fails, so this reaches
  // the second failure path of readFile.
  use(dir);  // a directory cannot be read as the file
  EXPECT_THROW(EnrollmentEndpoint::bundled(), EnrollmentIssue);
  // Opening the stream truncates the file, so nothing of the earlier valid document remains.
  std::ofstream(file) << R"({"url":"http://enroll.example.net/e","trust_pem":"x"})";
  use(file);
  // EXPECT_THROW would check only the type; catching the issue by hand lets the test check its
  // case too.
  try {
    EnrollmentEndpoint::bundled();
    ADD_FAILURE() << "an http endpoint was taken";
  } catch (const EnrollmentIssue& i) {
    EXPECT_EQ(i.kind(), C::configuration);
  }
}

TEST(EnrollmentIssue, MessagesWordsAndEquality) {
  struct Case {
    EnrollmentIssue issue;
    const char* message;
    const char* word;
  } cases[] = {
      {EnrollmentIssue::limited(60), "Сервер ограничил частоту запросов. Повторите через 60 с.", "policy"},
      {EnrollmentIssue(C::configuration), "Не удалось прочитать настройки сервера выдачи.", "profile"},
      {EnrollmentIssue(C::certificate), "Не удалось подтвердить сертификат сервера выдачи.", "certificate"},
      {EnrollmentIssue(C::connection), "Проверьте подключение к интернету и повторите запрос.", "connection"},
      {EnrollmentIssue(C::unavailable), "Сервер выдачи временно недоступен. Повторите запрос позже.", "policy"},
      {EnrollmentIssue(C::denied),
       "Сервер отказал в выдаче ключа. Обратитесь к владельцу сервера или импортируйте профиль.", "admission"},
      {EnrollmentIssue(C::invalidProfile), "Ядро отклонило профиль, полученный от сервера.", "profile"},
      {EnrollmentIssue(C::storage), "Не удалось открыть Связку ключей. Разблокируйте устройство и повторите запрос.",
       "device"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.issue.message(), c.message);
    EXPECT_STREQ(c.issue.what(), c.message);
    EXPECT_STREQ(c.issue.logResult(), c.word) << c.message;
  }
  // The seconds are printed as given, without turning 3600 into an hour.
  EXPECT_EQ(EnrollmentIssue::limited(3600).message(), "Сервер ограничил частоту запросов. Повторите через 3600 с.");
  EXPECT_EQ(EnrollmentIssue::limited(60), EnrollmentIssue::limited(60));
  EXPECT_FALSE(EnrollmentIssue::limited(60) == EnrollmentIssue::limited(61));
  // Both of these carry 0 seconds, so only the case can tell them apart.
  EXPECT_FALSE(EnrollmentIssue(C::unavailable) == EnrollmentIssue(C::denied));
}

}  // namespace
}  // namespace nv::app
