// What every Quick test program of the dashboard does around its tests: a private Xvfb, the
// process's home, runtime folder and settings file inside one temporary folder, and the rig the
// QML tests see as "rig", made once the application exists and gone before it is.
#pragma once

#include <QObject>
#include <QString>
#include <filesystem>
#include <functional>
#include <memory>

class QQuickItem;

namespace nv::ui::testing {

// A folder of this process under the temporary directory, emptied on first use.
std::filesystem::path quickWorkDir(const char* name);

// Saves the whole window of item, popups and sheets included, as dir/name-<scheme>.png (the
// scheme is "dark" or "light"); false when item has no window or the file was not written.
bool saveWindowShot(QQuickItem* item, const QString& dir, const QString& name);

// Runs the Quick tests of `argv` as the suite `suite`; `prepare` runs after the environment is
// set and before the application is made. Removes `work` afterwards.
int runQuickTests(int argc, char** argv, const char* suite, const std::filesystem::path& work,
                  std::function<std::unique_ptr<QObject>()> makeRig, std::function<void()> prepare = {});

}  // namespace nv::ui::testing
