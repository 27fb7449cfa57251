// Running the loop from a test.
#pragma once

#include <chrono>
#include <functional>
#include <stdexcept>

#include "clients/linux/App/tasks/tasks.hpp"

namespace nv::app::tasks::testing {

// Runs the loop until done() holds or the time is up; true when done() held.
bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Runs the loop for a while, however little happens, and then until work queued on the loop
// has had many turns to queue and run its follow-ups.
void runFor(std::chrono::milliseconds d);

// Runs the loop until the task has ended; its result, or its error rethrown.
template <class T>
T finish(const Task<T>& task, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  if (!runUntil([&] { return task.done(); }, timeout)) throw std::runtime_error("the task did not end in time");
  return task.value().await_resume();
}

}  // namespace nv::app::tasks::testing
