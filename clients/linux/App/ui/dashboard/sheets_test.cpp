// Reading picked files (sizes at the limit, what cannot be read, a huge file through a counting
// reader) and the rows of the profile details, without a window.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <variant>

#include <gtest/gtest.h>

#include "clients/linux/App/controller/controller_testing.hpp"
#include "clients/linux/App/tasks/testing/testing.hpp"
#include "clients/linux/App/ui/dashboard/imported_file.hpp"
#include "clients/linux/App/ui/dashboard/journal_sheet.hpp"
#include "clients/linux/App/ui/dashboard/profile_details.hpp"
#include "tests/support/temp_dir.hpp"

namespace nv::ui {
namespace {

namespace fs = std::filesystem;
using app::tasks::testing::runUntil;

struct Dir : nv::testing::TempDir {
  Dir() : TempDir("nv-sheets") {}
  fs::path write(const std::string& name, size_t size) {
    auto p = path / name;
    std::ofstream(p, std::ios::binary) << std::string(size, 'x');
    return p;
  }
};

// The outcome of ImportedFile::read: the byte count, or the error's text.
std::variant<size_t, std::string> readOutcome(const fs::path& file) {
  // Empty until the coroutine finishes, which tells a read still running from one that gave 0
  // bytes.
  std::optional<std::variant<size_t, std::string>> outcome;
  // The lambda captures nothing and takes its inputs as parameters: a coroutine keeps copies of
  // its parameters, while captures would die with the temporary lambda at the end of this
  // statement.
  auto task = app::tasks::spawn([](fs::path f, std::optional<std::variant<size_t, std::string>>* out) -> app::tasks::Async<void> {
    try {
      auto reading = ImportedFile::read(f);
      auto data = co_await reading;
      *out = data.size();
    } catch (const std::exception& e) {
      *out = std::string(e.what());
    }
  }(file, &outcome));
  EXPECT_TRUE(runUntil([&] { return outcome.has_value(); }));
  return outcome.value_or(std::string("no outcome"));
}

// The limit is inclusive: 1,048,576 bytes are read whole and 1,048,577 are refused. System
// failures must come through in the system's own wording, so the expected text is taken from
// generic_category instead of being spelled out.
TEST(ImportedFile, ReadsUpToTheLimitAndKeepsTheSystemsText) {
  Dir d;
  fs::create_directories(d.path / "folder");
  fs::create_symlink(d.path / "gone", d.path / "dangling");
  struct Row {
    const char* name;
    fs::path file;
    std::variant<size_t, std::string> expected;
  } rows[] = {
      {"exactly 1 MiB", d.write("fits", 1'048'576), size_t(1'048'576)},
      {"one byte more", d.write("over", 1'048'577), std::string("Размер файла превышает 1 МиБ.")},
      {"empty", d.write("empty", 0), size_t(0)},
      {"dangling link", d.path / "dangling", std::generic_category().message(ENOENT)},
      {"a folder", d.path / "folder", std::generic_category().message(EISDIR)},
      {"no local file", fs::path(), std::string("Не удалось открыть выбранный файл.")},
  };
  for (const auto& r : rows) EXPECT_EQ(readOutcome(r.file), r.expected) << r.name;

  // A web address, a relative path and an empty URL all give the empty path, which is the input of
  // the "no local file" row above. A bare absolute path without a scheme counts as local.
  EXPECT_TRUE(ImportedFile::localFile(QUrl(QStringLiteral("https://example.net/a.pem"))).empty());
  EXPECT_EQ(ImportedFile::localFile(QUrl::fromLocalFile(QStringLiteral("/tmp/a b.pem"))), fs::path("/tmp/a b.pem"));
  EXPECT_EQ(ImportedFile::localFile(QUrl(QStringLiteral("/tmp/typed.jsonl"))), fs::path("/tmp/typed.jsonl"));
  EXPECT_TRUE(ImportedFile::localFile(QUrl(QStringLiteral("relative.pem"))).empty());
  EXPECT_TRUE(ImportedFile::localFile(QUrl()).empty());
}

// Replaces the file reader with one that counts, to show that readAll stops as soon as the excess
// is certain instead of loading the file first.
TEST(ImportedFile, AHugeFileCostsAtMostTheLimitAndOneByte) {
  Dir d;
  // 100 MiB that take no disk.
  const auto huge = d.path / "huge";
  { std::ofstream(huge).flush(); }
  // 100u << 20 is 104,857,600 bytes, a hundred times the limit; the added range is a hole that
  // reads as zeros.
  fs::resize_file(huge, 100u << 20);
  int fd = ::open(huge.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  size_t handed = 0, largestAsk = 0;
  auto counting = [&](uint8_t* buffer, size_t size) -> size_t {
    largestAsk = std::max(largestAsk, size);
    ssize_t n = ::read(fd, buffer, size);
    if (n < 0) throw std::system_error(errno, std::generic_category());
    handed += size_t(n);
    return size_t(n);
  };
  // EXPECT_THROW checks the type and the inner catch checks the text; without the rethrow the
  // outer check would see no exception.
  EXPECT_THROW(
      {
        try {
          ImportedFile::readAll(counting);
        } catch (const ImportedFile::FileError& e) {
          EXPECT_STREQ(e.what(), "Размер файла превышает 1 МиБ.");
          throw;
        }
      },
      ImportedFile::FileError);
  ::close(fd);
  // One byte past the limit is enough to refuse. With asks of 65,536 bytes, sixteen reach
  // 1,048,576 and a last one must ask for a single byte.
  EXPECT_EQ(handed, 1'048'577u);
  EXPECT_LE(largestAsk, 65'536u);

  // A reader that gives less than asked is read on to its end.
  std::string source(300'000, 'y');
  size_t at = 0;
  auto dribble = [&](uint8_t* buffer, size_t size) -> size_t {
    // A short read must not be taken for the end: the 300,000 bytes come in at least 300 pieces of
    // at most 1000, and only then does a return of 0 end the data.
    size_t n = std::min<size_t>({size, 1000, source.size() - at});
    std::memcpy(buffer, source.data() + at, n);
    at += n;
    return n;
  };
  auto data = ImportedFile::readAll(dribble);
  EXPECT_EQ(std::string(data.begin(), data.end()), source);
}

TEST(ProfileDetails, RowsOfAProfile) {
  // A saved profile's own members.
  app::Json launch = {{"profile",
                       {{"interface", "nv0"}, {"mtu", 1280}, {"origin", "https://exit.example.net:8443"},
                        {"token", "token-1"}, {"transport", "h3-h2"}, {"require_ech", true}, {"addresses", {"10.8.0.2"}}}},
                      {"trust_pem", "PEM"},
                      {"dial_address", "203.0.113.7:443"},
                      {"dns", {"1.1.1.1", "2606:4700:4700::1111"}}};
  auto full = profileDetailRows(ProfileFacts::of(app::SavedProfile(app::testing::bytes(launch.dump()))));
  EXPECT_EQ(full, (std::vector<DetailRow>{{"Выход", "https://exit.example.net:8443"},
                                          {"Адрес подключения", "203.0.113.7:443"},
                                          {"Транспорт", "HTTP/3 с резервным HTTP/2"},
                                          {"Внутреннее имя (ECH)", "Обязательная защита"},
                                          {"DNS-серверы", "1.1.1.1, 2606:4700:4700::1111"}}));

  // Without a dial address the row is gone, not empty.
  auto four = profileDetailRows({"https://exit.example.net", "", "h3", false, {"9.9.9.9"}});
  EXPECT_EQ(four, (std::vector<DetailRow>{{"Выход", "https://exit.example.net"},
                                          {"Транспорт", "HTTP/3"},
                                          {"Внутреннее имя (ECH)", "Обычный TLS"},
                                          {"DNS-серверы", "9.9.9.9"}}));

  // Names are matched exactly, so "H3" is not "h3", and each of these values reads as HTTP/2.
  // Index 1 is the transport row because the empty dial address leaves its own row out.
  for (const char* transport : {"h2", "", "quic", "H3"})
    EXPECT_EQ(profileDetailRows({"https://e", "", transport, false, {"9.9.9.9"}})[1].value, "HTTP/2") << transport;
}

TEST(JournalReport, TheCopyIsNewPrivateAndWhole) {
  Dir d;
  const auto from = d.path / "Neravel-report.jsonl";
  std::string content;
  // Each line is 27 characters plus the digits of its number, 153,890 bytes in all, so a copy that
  // ended after a first 64 KiB would be noticed.
  for (int i = 0; i < 5000; ++i) content += "{\"event\":\"vpn_ping\",\"ms\":" + std::to_string(i) + "}\n";
  std::ofstream(from, std::ios::binary) << content;
  const auto to = d.path / "chosen.jsonl";
  // What was there is replaced whole, its mode too; a link there is replaced, not followed.
  std::ofstream(to) << "old";
  // Starting from 0777 shows that the 0600 checked below is set by the copy and not inherited.
  fs::permissions(to, fs::perms::all);
  const auto elsewhere = d.path / "elsewhere";
  std::ofstream(elsewhere) << "keep";
  const auto link = d.path / "link.jsonl";
  fs::create_symlink(elsewhere, link);
  for (const auto& target : {to, link}) {
    JournalReport::copyReport(from, target);
    std::ifstream in(target, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // The status call above follows links, so the mode alone would not show that the link itself
    // was replaced.
    EXPECT_FALSE(fs::is_symlink(target));
  }
  // A copy written through the link would have changed this file.
  std::ifstream kept(elsewhere);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");
  // Nothing of the copy is left behind; a folder that does not exist is an error.
  size_t entries = std::distance(fs::directory_iterator(d.path), fs::directory_iterator());
  // The four are the report, chosen.jsonl, elsewhere and link.jsonl; a leftover temporary file
  // would make a fifth.
  EXPECT_EQ(entries, 4u);
  EXPECT_THROW(JournalReport::copyReport(from, d.path / "missing" / "x.jsonl"), std::system_error);
}

}  // namespace
}  // namespace nv::ui
