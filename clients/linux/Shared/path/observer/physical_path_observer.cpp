/*
 * Drives a path source from the Qt loop: a readable descriptor leads to process(), and if that
 * reports a change, evaluate() runs the reports through the selection state and calls back when an
 * action results. A zero timer queues the first evaluation, as the descriptor may stay silent.
 */
#include "clients/linux/Shared/path/observer/physical_path_observer.hpp"

#include <cstdio>
#include <exception>

#include <QSocketNotifier>
#include <QTimer>

namespace nv::path {

PhysicalPathObserver::PhysicalPathObserver(SourceFactory source) : factory_(std::move(source)) {
  if (!factory_) factory_ = [] { return std::make_unique<NetlinkPathSource>(); };
}

PhysicalPathObserver::~PhysicalPathObserver() {
  *live_ = false;
  dropNotifier();
}

// Later, from the loop: the change callback may cancel the observer from inside the
// notifier's own signal.
void PhysicalPathObserver::dropNotifier() {
  if (!notifier_) return;
  notifier_->setEnabled(false);
  notifier_->deleteLater();
  notifier_ = nullptr;
}

void PhysicalPathObserver::start(Change change) {
  // A second start is ignored while a source is open; after a failed one source_ is still null, so
  // start may be tried again.
  if (state_.cancelled() || source_) return;
  change_ = std::move(change);
  try {
    source_ = factory_();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "path observer: %s\n", e.what());
    return;
  }
  notifier_ = new QSocketNotifier(source_->fd(), QSocketNotifier::Read);
  // The lambda holds its own reference to the flag, so it can be read even when the observer is
  // gone.
  QObject::connect(notifier_, &QSocketNotifier::activated, notifier_, [this, live = live_] {
    if (*live && source_->process()) evaluate();
  });
  QTimer::singleShot(0, notifier_, [this, live = live_] {
    if (*live) evaluate();
  });
}

void PhysicalPathObserver::cancel() {
  state_.cancel();
  *live_ = false;
  // The notifier is disabled before the source goes, so it never watches a closed descriptor.
  dropNotifier();
  source_.reset();
  change_ = nullptr;
}

void PhysicalPathObserver::evaluate() {
  if (state_.cancelled() || !source_) return;
  auto c = state_.all(source_->reports());
  if (c && change_) {
    auto change = change_;  // the callback may cancel or even drop this observer
    change(c->index, c->linkName, c->action);
  }
}

}  // namespace nv::path
