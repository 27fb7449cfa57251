// The diagnostic journal as the user sees it: JournalSheet shows the newest lines after pulling
// the tunnel host's lines into the application's journal; JournalReport writes the journal of the
// last 30 days as a report file and hands a copy to the place the user picks in a save dialog
// (in place of a share menu, which the desktop does not have). Blocking journal work runs on the
// worker pool; the objects themselves are touched only on the main thread, and tasks that end
// after an object went find it gone.
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariant>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clients/linux/App/controller/vpn_controller.hpp"
#include "clients/linux/Shared/journal/sanitiser.hpp"

namespace nv::ui {

// The journal's operations the two need, each blocking except record.
struct JournalAccess {
  std::function<bool()> sync;
  std::function<std::vector<std::string>()> recent;
  std::function<std::filesystem::path()> exportReport;
  std::function<void(std::string, journal::Fields)> record;

  // The controller's puller and journal events, and the process's journal.
  static JournalAccess of(const app::VPNController& vpn);
};

class JournalSheet : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString text READ textValue NOTIFY changed)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(int revision READ revision NOTIFY changed)
  Q_PROPERTY(QVariant errorText READ errorTextValue NOTIFY changed)
  Q_PROPERTY(bool providerUnavailable READ providerUnavailable NOTIFY changed)

 public:
  // Starts the first load.
  explicit JournalSheet(JournalAccess access, QObject* parent = nullptr);
  ~JournalSheet() override;

  const std::string& text() const { return text_; }
  QString textValue() const { return QString::fromStdString(text_); }
  bool loading() const { return loading_; }
  int revision() const { return revision_; }
  const std::optional<std::string>& errorText() const { return errorText_; }
  QVariant errorTextValue() const;
  bool providerUnavailable() const { return providerUnavailable_; }

  // "Обновить": the next revision, which loads again; nothing while a load runs.
  Q_INVOKABLE void refresh();

 signals:
  void changed();

 public:
  struct Alive;

 private:
  void load();

  JournalAccess access_;
  std::shared_ptr<Alive> alive_;
  std::string text_;
  bool loading_ = true;
  int revision_ = 0;
  std::optional<std::string> errorText_;
  bool providerUnavailable_ = false;
};

class JournalReport : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool working READ working NOTIFY changed)

 public:
  explicit JournalReport(JournalAccess access, QObject* parent = nullptr);
  ~JournalReport() override;

  // While a report is made or being handed over, further requests are ignored.
  bool working() const { return working_; }
  // The report file of the last request that was written.
  const std::optional<std::filesystem::path>& exported() const { return exported_; }

  // Journals the request, pulls the host's lines, writes the report, then offers it; a failure
  // shows nothing.
  Q_INVOKABLE void share();
  // The save dialog's outcome: the chosen place gets a copy, or nothing happens.
  Q_INVOKABLE void deliver(const QUrl& destination);
  Q_INVOKABLE void decline();

  // Where the save dialog opens: the user's documents folder, else home.
  static QUrl defaultFolder();
  // Copies the report to `to` as a new file of mode 0600 that replaces what was there at once.
  // Throws std::system_error.
  static void copyReport(const std::filesystem::path& from, const std::filesystem::path& to);

 signals:
  void changed();
  // The report is ready: the dialog opens with this file name in this folder.
  void offered(const QString& fileName, const QUrl& folder);
  // A hand-over ended: whether the copy is in place.
  void delivered(bool copied);

 public:
  struct Alive;

 private:
  void setWorking(bool on);

  JournalAccess access_;
  std::shared_ptr<Alive> alive_;
  bool working_ = false;
  std::optional<std::filesystem::path> exported_;
};

}  // namespace nv::ui
