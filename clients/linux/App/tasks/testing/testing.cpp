#include "clients/linux/App/tasks/testing/testing.hpp"

#include <QCoreApplication>
#include <QTimer>

namespace nv::app::tasks::testing {

bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  if (done()) return true;
  bool late = false;
  QTimer limit;
  limit.setSingleShot(true);
  QObject::connect(&limit, &QTimer::timeout, &limit, [&] { late = true; });
  limit.start(timeout);
  // Conditions that other threads change are looked at again every few milliseconds.
  QTimer poll;
  poll.start(2);
  while (!done() && !late) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  return done();
}

void runFor(std::chrono::milliseconds d) {
  bool over = false;
  runUntil([&] { return over; }, d);
  // A loaded machine may give the loop only a turn or two in that time, so the wait also lets
  // chains of work that post further work run to their end, however long each turn takes.
  constexpr int kTurns = 64;
  for (int i = 0; i < kTurns; ++i) {
    bool turned = false;
    detail::post([&turned] { turned = true; });
    while (!turned) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
}

}  // namespace nv::app::tasks::testing
