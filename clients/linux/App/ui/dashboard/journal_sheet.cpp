/*
 * Loads journal lines for display and exports a report that the user can store elsewhere. Both
 * objects start coroutines that push blocking calls to worker threads and come back through an
 * Alive record, whose pointer the destructor clears. A load pulls first and then reads, so the
 * text includes what the pull brought. An export runs from share() through offered() to deliver()
 * or decline(), and working_ stays set for that whole span.
 */
#include "clients/linux/App/ui/dashboard/journal_sheet.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QStandardPaths>

#include <cerrno>
#include <system_error>

#include "clients/linux/App/ui/dashboard/imported_file.hpp"
#include "clients/linux/App/ui/dashboard/sheet_errors.hpp"
#include "clients/linux/Shared/journal/diagnostic_journal.hpp"

namespace nv::ui {

namespace tasks = app::tasks;
namespace fs = std::filesystem;

struct JournalSheet::Alive {
  JournalSheet* sheet;

  // Leaves loading_ set, because the read of the lines still follows. A failed pull only raises
  // the flag; the lines are read anyway.
  void pulled(bool ok) {
    sheet->providerUnavailable_ = !ok;
    emit sheet->changed();
  }
  // A failure keeps the lines of the last good load.
  void read(std::optional<std::vector<std::string>> lines, const std::exception_ptr& failed) {
    if (failed) {
      sheet->errorText_ = describe(failed);
    } else {
      std::string joined;
      for (const auto& l : *lines) {
        if (!joined.empty()) joined += '\n';
        joined += l;
      }
      sheet->text_ = std::move(joined);
      sheet->errorText_.reset();
    }
    sheet->loading_ = false;
    emit sheet->changed();
  }
};

struct JournalReport::Alive {
  JournalReport* report;

  void written(std::optional<fs::path> file) {
    // No file means the export failed, so the request ends here. On success working_ stays true
    // until the copy ends or decline() runs.
    if (!file) {
      report->setWorking(false);
      return;
    }
    // Stored before the signal, since a directly connected handler may call deliver(), which needs
    // exported_.
    report->exported_ = *file;
    emit report->offered(QString::fromStdString(file->filename().string()), defaultFolder());
  }
  void copied(bool ok) {
    report->setWorking(false);
    emit report->delivered(ok);
  }
};

namespace {

std::shared_ptr<JournalSheet::Alive> live(const std::weak_ptr<JournalSheet::Alive>& weak) {
  auto alive = weak.lock();
  return alive && alive->sheet ? alive : nullptr;
}

std::shared_ptr<JournalReport::Alive> live(const std::weak_ptr<JournalReport::Alive>& weak) {
  auto alive = weak.lock();
  return alive && alive->report ? alive : nullptr;
}

tasks::Async<void> loadLines(std::weak_ptr<JournalSheet::Alive> weak, JournalAccess access) {
  auto pull = tasks::offThread([sync = access.sync] { return sync(); });
  const bool ok = co_await pull;
  // Reports the pull at once, and skips the second read when the sheet is gone.
  if (auto alive = live(weak)) alive->pulled(ok);
  else co_return;

  std::optional<std::vector<std::string>> lines;
  std::exception_ptr failed;
  try {
    auto reading = tasks::offThread([recent = access.recent] { return recent(); });
    lines = co_await reading;
  } catch (...) {
    failed = std::current_exception();
  }
  if (auto alive = live(weak)) alive->read(std::move(lines), failed);
}

// The export step touches no view state: the report object only hears of its outcome.
tasks::Async<void> exporting(std::weak_ptr<JournalReport::Alive> weak, JournalAccess access) {
  access.record("ui_export", {{"phase", "requested"}});
  // The host's latest lines belong in the file; a failed pull does not stop the export.
  auto pull = tasks::offThread([sync = access.sync] { return sync(); });
  co_await pull;
  std::optional<fs::path> file;
  try {
    auto writing = tasks::offThread([exportReport = access.exportReport] { return exportReport(); });
    file = co_await writing;
  } catch (...) {
    file.reset();
  }
  if (auto alive = live(weak)) alive->written(std::move(file));
}

// Both paths are copied into the worker's lambda, so the copy goes on even if the report object is
// destroyed.
tasks::Async<void> handing(std::weak_ptr<JournalReport::Alive> weak, fs::path from, fs::path to) {
  bool ok = true;
  try {
    auto copying = tasks::offThread([from, to] { JournalReport::copyReport(from, to); });
    co_await copying;
  } catch (...) {
    ok = false;
  }
  if (auto alive = live(weak)) alive->copied(ok);
}

// Reads errno at the moment of the call, so nothing that could change it may run between the
// failed call and this one.
[[noreturn]] void systemFailure() { throw std::system_error(errno, std::generic_category()); }

}  // namespace

// Fills the gaps so that callers need not test for empty functions: without a puller sync gives
// false, which the sheet shows as providerUnavailable, and without a recorder events are dropped.
JournalAccess JournalAccess::of(const app::VPNController& vpn) {
  JournalAccess a;
  a.sync = vpn.journalSync ? vpn.journalSync : [] { return false; };
  a.recent = [] { return journal::DiagnosticJournal::recent(); };
  a.exportReport = [] { return journal::DiagnosticJournal::exportReport(); };
  a.record = vpn.journal ? vpn.journal : [](std::string, journal::Fields) {};
  return a;
}

// ---- JournalSheet -------------------------------------------------------------------------

JournalSheet::JournalSheet(JournalAccess access, QObject* parent)
    : QObject(parent), access_(std::move(access)), alive_(std::make_shared<Alive>(Alive{this})) {
  // Calls load() directly: loading_ starts as true, so refresh() would return without doing
  // anything.
  load();
}

JournalSheet::~JournalSheet() { alive_->sheet = nullptr; }

QVariant JournalSheet::errorTextValue() const {
  return errorText_ ? QVariant(QString::fromStdString(*errorText_)) : QVariant();
}

void JournalSheet::refresh() {
  if (loading_) return;
  // Raised before load(), whose changed() then announces the new revision and the loading state
  // together.
  ++revision_;
  load();
}

void JournalSheet::load() {
  loading_ = true;
  emit changed();
  tasks::spawn(loadLines(alive_, access_));
}

// ---- JournalReport ------------------------------------------------------------------------

JournalReport::JournalReport(JournalAccess access, QObject* parent)
    : QObject(parent), access_(std::move(access)), alive_(std::make_shared<Alive>(Alive{this})) {}

JournalReport::~JournalReport() { alive_->report = nullptr; }

void JournalReport::setWorking(bool on) {
  if (working_ == on) return;
  working_ = on;
  emit changed();
}

void JournalReport::share() {
  if (working_) return;
  setWorking(true);
  tasks::spawn(exporting(alive_, access_));
}

void JournalReport::deliver(const QUrl& destination) {
  const fs::path to = ImportedFile::localFile(destination);
  // An empty path, as from an address that is not a local file, ends the request like a cancel,
  // without delivered().
  if (!working_ || !exported_ || to.empty()) {
    decline();
    return;
  }
  tasks::spawn(handing(alive_, *exported_, to));
}

void JournalReport::decline() { setWorking(false); }

QUrl JournalReport::defaultFolder() {
  QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  // The documents location can be unset or name a folder that does not exist; home serves for
  // both.
  if (folder.isEmpty() || !QDir(folder).exists()) folder = QDir::homePath();
  return QUrl::fromLocalFile(folder);
}

void JournalReport::copyReport(const fs::path& from, const fs::path& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) systemFailure();
  struct Close {
    int fd;
    ~Close() {
      if (fd >= 0) ::close(fd);
    }
  } closeIn{in};

  // A new file beside the destination, made exclusively (never through a link), moved over it
  // once complete.
  const fs::path dir = to.has_parent_path() ? to.parent_path() : fs::path(".");
  // The temporary file shares the destination's folder because rename() cannot cross file systems.
  // For "/home/u/a.txt" the template is "/home/u/.a.txt.XXXXXX", and mkostemp writes the final
  // name into this string, which the later unlink and rename use.
  std::string temporary = (dir / ("." + to.filename().string() + ".XXXXXX")).string();
  int out = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (out < 0) systemFailure();
  Close closeOut{out};
  auto fail = [&] {
    // unlink() may overwrite errno, so the original error is kept for the exception.
    int saved = errno;
    ::unlink(temporary.c_str());
    errno = saved;
    systemFailure();
  };
  if (::fchmod(out, 0600) != 0) fail();
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail();
    if (n == 0) break;
    // write() may take fewer bytes than asked: with n = 65536 and 40000 written, the next round
    // sends the remaining 25536 from offset 40000.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buffer + done, size_t(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) fail();
      done += w;
    }
  }
  // Ownership is given up before the explicit close, so the destructor does not close the same
  // number again after another thread may have reused it. The result is checked because some file
  // systems report write errors only on close.
  closeOut.fd = -1;
  if (::close(out) != 0) fail();
  // rename() swaps the name atomically: a reader sees the old file or the complete new one. If it
  // fails, the temporary file is removed and the destination stays as it was.
  if (::rename(temporary.c_str(), to.c_str()) != 0) fail();
}

}  // namespace nv::ui
