/*
 * Checks the slot count through taking, timing out, moving and releasing, first on one thread and
 * then with a waiter on another.
 */
#include "archives/walk_slots.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

namespace kx::archives {
namespace {

using std::chrono::milliseconds;

TEST(WalkSlots, TakenSlotsComeBackWhenReleased) {
  WalkSlots slots(2);
  std::optional<WalkSlots::Slot> a = slots.Acquire(milliseconds(0));
  std::optional<WalkSlots::Slot> b = slots.Acquire(milliseconds(0));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(slots.Free(), 0);
  EXPECT_FALSE(slots.Acquire(milliseconds(10)).has_value());  // the wait ends
  a.reset();
  EXPECT_EQ(slots.Free(), 1);
  // b stays engaged after this, holding a Slot with a null owner.
  WalkSlots::Slot moved(std::move(*b));
  b.reset();  // a moved-from slot gives nothing back
  EXPECT_EQ(slots.Free(), 1);
}

TEST(WalkSlots, WaiterGetsTheSlotAnotherThreadReleases) {
  WalkSlots slots(1);
  std::optional<WalkSlots::Slot> held = slots.Acquire(milliseconds(0));
  ASSERT_TRUE(held);
  bool got = false;
  // The acquired slot is a temporary that dies within this statement, so after the join Free() is
  // 1 again.
  std::thread waiter([&] { got = slots.Acquire(std::chrono::seconds(30)).has_value(); });
  std::this_thread::sleep_for(milliseconds(20));
  held.reset();
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(slots.Free(), 1);
}

}  // namespace
}  // namespace kx::archives
