/*
 * Hands out tickets numbered across all resources and admits a reply only if no higher number was
 * applied for its resource, so replies may arrive in any order.
 */
#include "clients/linux/App/controller/account_replies.hpp"

#include "clients/linux/App/tasks/tasks.hpp"

namespace nv::app {

AccountReplies::Ticket AccountReplies::ticket(Resource resource) { return Ticket{generation, ++number, resource}; }

void AccountReplies::apply(const Ticket& t) {
  if (tasks::isCancelled()) throw Cancelled();
  if (t.generation != generation) throw Cancelled();
  auto it = applied.find(t.resource);
  int64_t last = it == applied.end() ? 0 : it->second;
  // Equal numbers pass, so one ticket may be applied twice.
  if (t.number < last) throw Cancelled();
  applied[t.resource] = t.number;
}

void AccountReplies::startGeneration() {
  generation = UUID::random();
  applied.clear();
}

}  // namespace nv::app
