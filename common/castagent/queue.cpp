/*
 * Passes cast items from producers to consumers through a deque guarded by one mutex; offers and
 * Close change the state under the lock and wake waiting takers after releasing it.
 */
#include "common/castagent/queue.h"

#include <utility>

#include "common/sync/sync.h"

namespace dirod::castagent {

bool ItemQueue::TryOffer(CastItem item) {
  {
    common::MutexLock lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
  }
  cv_.notify_one();
  return true;
}

std::optional<CastItem> ItemQueue::Take(const common::Context& ctx) {
  common::MutexLock lock(mu_);
  const bool ready =
      sync::Wait(cv_, lock, ctx, [&]() REQUIRES(mu_) { return !items_.empty() || closed_; });
  // A closed queue that still holds items hands one out; being ready with no items means it was
  // closed.
  if (!ready || items_.empty()) return std::nullopt;
  CastItem item = std::move(items_.front());
  items_.pop_front();
  return item;
}

void ItemQueue::Close() {
  {
    common::MutexLock lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

size_t ItemQueue::Size() {
  common::MutexLock lock(mu_);
  return items_.size();
}

}  // namespace dirod::castagent
