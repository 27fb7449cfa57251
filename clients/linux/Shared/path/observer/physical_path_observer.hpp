// The physical path observer on the Qt loop: the rtnetlink source watched through a socket
// notifier on the thread that starts it, its reports run through the selection step, and
// the resulting changes handed to one callback on that thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "clients/linux/Shared/path/netlink_source.hpp"
#include "clients/linux/Shared/path/physical_path.hpp"

class QSocketNotifier;

namespace nv::path {

// What a user of the observer sees; tests script it.
class PathObserver {
 public:
  // Interface index (0: no usable interface), link name ("ethernet", "wifi", "cellular"; none
  // with index 0) and the action.
  using Change = std::function<void(uint32_t index, std::optional<std::string> linkName, PhysicalPathAction)>;
  virtual ~PathObserver() = default;
  // Starts watching; change is called on this thread, only when an action results.
  virtual void start(Change change) = 0;
  // For good: no change call follows.
  virtual void cancel() = 0;
};

class PhysicalPathObserver final : public PathObserver {
 public:
  using SourceFactory = std::function<std::unique_ptr<PathSource>()>;
  // The source is opened by start(), in the starting thread's network namespace; by default
  // over rtnetlink.
  explicit PhysicalPathObserver(SourceFactory source = nullptr);
  ~PhysicalPathObserver() override;

  // The first report follows from the loop, never from inside start(). A source that cannot be
  // opened reports nothing.
  void start(Change change) override;
  void cancel() override;

 private:
  void evaluate();
  void dropNotifier();

  SourceFactory factory_;
  std::unique_ptr<PathSource> source_;
  QSocketNotifier* notifier_ = nullptr;
  // Callbacks look at it before they touch the observer: false once it is cancelled or gone.
  std::shared_ptr<bool> live_ = std::make_shared<bool>(true);
  PhysicalPathState state_;
  Change change_;
};

}  // namespace nv::path
