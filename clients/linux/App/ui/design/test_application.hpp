// For gtest suites that need Qt's GUI application (fonts, images) but no window: the offscreen
// application made before the first test and destroyed after the last, inside main, so that
// Qt's caches go before the process's static objects do.
#pragma once

#include <gtest/gtest.h>

#include <QGuiApplication>

#include <memory>

namespace nv::ui::testing {

class GuiApplication : public ::testing::Environment {
 public:
  void SetUp() override {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    app_ = std::make_unique<QGuiApplication>(argc_, argv_);
  }
  void TearDown() override { app_.reset(); }

 private:
  int argc_ = 1;
  char name_[8] = "nv_test";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QGuiApplication> app_;
};

inline ::testing::Environment* const guiApplication = ::testing::AddGlobalTestEnvironment(new GuiApplication);

}  // namespace nv::ui::testing
