/*
 * Counts free slots under a mutex: Acquire takes one or times out, and a Slot's destructor puts it
 * back and wakes a waiter.
 */
#include "archives/walk_slots.h"

#include <algorithm>

namespace kx::archives {

WalkSlots::Slot::~Slot() {
  if (owner_) owner_->Release();
}

// A count of zero or less gives one slot.
WalkSlots::WalkSlots(int count) : free_(std::max(1, count)) {}

std::optional<WalkSlots::Slot> WalkSlots::Acquire(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  if (!freed_.wait_for(lock, wait, [this] { return free_ > 0; })) return std::nullopt;
  --free_;
  return Slot(this);
}

int WalkSlots::Free() const {
  std::lock_guard lock(mu_);
  return free_;
}

void WalkSlots::Release() {
  {
    std::lock_guard lock(mu_);
    ++free_;
  }
  freed_.notify_one();
}

}  // namespace kx::archives
