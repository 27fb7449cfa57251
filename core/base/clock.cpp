/*
 * Supplies one shared real-time clock, built on first call, whose timers last exactly as long as
 * asked.
 */
#include "core/base/clock.hpp"

namespace nv {
namespace {
class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  Duration real(Duration d) override { return d; }
};
}  // namespace

std::shared_ptr<Clock> systemClock() {
  static const std::shared_ptr<Clock> c = std::make_shared<SystemClock>();
  return c;
}

}  // namespace nv
