// Bounds how many archive walks run at once, and so the memory they hold
// together (each walk at most its limits' bytes): a walk takes a slot
// first and gives it back when it ends; with all slots taken a walk waits
// its turn, up to a deadline.
//
//   WalkSlots slots(settings.max_walks);
//   if (auto slot = slots.Acquire(kWalkSlotWait)) {
//     walker.Walk(...);
//   } else {
//     ... not scanned: no slot came free in time
//   }
//
// Threads: any thread may Acquire; a Slot may be released on any thread. The
// WalkSlots must outlive its slots.
#ifndef KX_ARCHIVES_WALK_SLOTS_H_
#define KX_ARCHIVES_WALK_SLOTS_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace kx::archives {

class WalkSlots {
 public:
  // A taken slot; given back when destroyed. Movable, not copyable.
  class Slot {
   public:
    Slot(Slot&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();

   private:
    friend class WalkSlots;
    explicit Slot(WalkSlots* owner) : owner_(owner) {}
    WalkSlots* owner_;
  };

  // `count` of at least 1.
  explicit WalkSlots(int count);
  WalkSlots(const WalkSlots&) = delete;
  WalkSlots& operator=(const WalkSlots&) = delete;

  // A slot, waiting up to `wait` for one to come free; nullopt when none
  // did. Waiters are not served in order of arrival.
  std::optional<Slot> Acquire(std::chrono::milliseconds wait);

  // Slots free now (for tests and statistics).
  int Free() const;

 private:
  void Release();

  mutable std::mutex mu_;
  std::condition_variable freed_;
  int free_;  // guarded by mu_
};

}  // namespace kx::archives

#endif  // KX_ARCHIVES_WALK_SLOTS_H_
