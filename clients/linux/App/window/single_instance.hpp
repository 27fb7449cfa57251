// One window per user: the first start holds a lock in the user's runtime directory and listens
// on a Unix socket beside it; a later start connects there, which asks the first one to raise
// its window, and exits. Both live in a directory of this user's alone (mode 0700); the socket
// answers only peers of the same user.
#pragma once

#include <QObject>
#include <QSocketNotifier>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

namespace nv::app {

class SingleInstance : public QObject {
  Q_OBJECT

 public:
  // $XDG_RUNTIME_DIR/neravel when the runtime directory is set, else /tmp/neravel-<uid>.
  static std::filesystem::path defaultDirectory();

  explicit SingleInstance(std::filesystem::path directory, QObject* parent = nullptr);
  ~SingleInstance() override;

  enum class Claim {
    first,     // this process holds the lock and listens
    running,   // another process holds it
    unusable,  // the directory is not this user's alone, or the lock cannot be taken
  };
  // Once, after the application object exists.
  Claim claim();
  // Asks the process holding the lock to raise its window; true once it answered. It may still
  // be starting: connecting is tried again until the time is up.
  bool askToRaise(std::chrono::milliseconds wait);

  const std::filesystem::path& directory() const { return directory_; }
  std::filesystem::path socketPath() const { return directory_ / "app.sock"; }

 signals:
  // Another start asked for the window.
  void raiseRequested();

 private:
  void accept();

  std::filesystem::path directory_;
  int lock_ = -1;
  int listen_ = -1;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace nv::app
