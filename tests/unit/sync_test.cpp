// The synchronisation objects: the fair-share rule of the upload slots as a table, the slots'
// waiting, limits and order, the semaphore, the trigger's hand-over and withdrawal, the task
// group's bounded stop, and the wait helper ending with its context.
#include "common/sync/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using dirod::common::Context;
using dirod::sync::FairSlots;
using dirod::sync::MayTakeSlot;
using namespace std::chrono_literals;
using Outcome = FairSlots::Outcome;

TEST(MayTakeSlot, Table) {
  struct Case {
    uint64_t free, held, others;
    bool want;
    const char* why;
  } cases[] = {
      {0, 0, 0, false, "nothing free"},
      {0, 2, 0, false, "nothing free, holding some"},
      {1, 0, 0, true, "a first slot is always granted"},
      {1, 0, 5, true, "a first slot even while many wait (arrival order decides among them)"},
      {1, 1, 0, false, "the last free slot stays for an owner that has not asked yet"},
      {2, 1, 0, true, "a second slot while one more stays free"},
      {2, 1, 1, true, "one free slot left for the one other waiting owner"},
      {2, 1, 2, false, "two others wait, one free slot would be left"},
      {3, 2, 2, true, "two free slots left for the two others"},
      {3, 2, 3, false, "three others wait, two would be left"},
      {UINT64_MAX, 1, UINT64_MAX - 1, true, "near the top: leaves exactly enough"},
      {UINT64_MAX, 1, UINT64_MAX, false, "near the top: one short"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MayTakeSlot(c.free, c.held, c.others), c.want) << c.why;
  }
}

TEST(FairSlots, OneOwnerLeavesASlotForOthers) {
  FairSlots slots(3);
  const Context bg = Context::Background();
  EXPECT_EQ(slots.Acquire(bg, 1, 0ns), Outcome::Taken);
  EXPECT_EQ(slots.Acquire(bg, 1, 0ns), Outcome::Taken);
  // Owner 1's third request waits for the limit: the last slot is kept for others.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(slots.Acquire(bg, 1, 100ms), Outcome::TimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
  EXPECT_EQ(slots.Held(1), 2u);
  // Another owner gets it at once, and then nobody gets more.
  EXPECT_EQ(slots.Acquire(bg, 2, 10ms), Outcome::Taken);
  EXPECT_EQ(slots.Acquire(bg, 3, 10ms), Outcome::TimedOut);
  slots.Release(1);
  EXPECT_EQ(slots.Acquire(bg, 3, 10ms), Outcome::Taken);
  EXPECT_EQ(slots.Held(1), 1u);
  EXPECT_EQ(slots.Held(2), 1u);
  EXPECT_EQ(slots.Held(3), 1u);
}

TEST(FairSlots, CapacityOneServesAnyone) {
  FairSlots slots(1);
  const Context bg = Context::Background();
  EXPECT_EQ(slots.Acquire(bg, 7, 0ns), Outcome::Taken);
  EXPECT_EQ(slots.Acquire(bg, 8, 20ms), Outcome::TimedOut);
  slots.Release(7);
  EXPECT_EQ(slots.Acquire(bg, 8, 20ms), Outcome::Taken);
}

// A waiter is served when a slot comes back; an owner's extra request queued first does not
// take the slot that another waiting owner needs.
TEST(FairSlots, ReleaseServesTheWaiterTheRuleAllows) {
  FairSlots slots(2);
  const Context bg = Context::Background();
  ASSERT_EQ(slots.Acquire(bg, 1, 0ns), Outcome::Taken);
  ASSERT_EQ(slots.Acquire(bg, 2, 0ns), Outcome::Taken);
  auto extra = std::async(std::launch::async, [&] { return slots.Acquire(bg, 1, 400ms); });
  std::this_thread::sleep_for(50ms);
  auto other = std::async(std::launch::async, [&] { return slots.Acquire(bg, 3, 5s); });
  std::this_thread::sleep_for(50ms);
  slots.Release(2);
  EXPECT_EQ(other.get(), Outcome::Taken);     // owner 3 holds nothing: served first
  EXPECT_EQ(extra.get(), Outcome::TimedOut);  // owner 1 would have taken the last slot
  EXPECT_EQ(slots.Held(1), 1u);
  EXPECT_EQ(slots.Held(3), 1u);
}

TEST(FairSlots, ArrivalOrderAmongServable) {
  FairSlots slots(1);
  const Context bg = Context::Background();
  ASSERT_EQ(slots.Acquire(bg, 1, 0ns), Outcome::Taken);
  std::vector<int64_t> order;
  std::mutex mu;
  std::vector<std::thread> waiters;
  for (int64_t owner : {10, 11, 12}) {
    waiters.emplace_back([&, owner] {
      ASSERT_EQ(slots.Acquire(bg, owner, 5s), Outcome::Taken);
      {
        std::lock_guard l(mu);
        order.push_back(owner);
      }
      slots.Release(owner);
    });
    std::this_thread::sleep_for(50ms);  // arrive one after the other
  }
  slots.Release(1);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int64_t>{10, 11, 12}));
}

TEST(FairSlots, EndedContextTakesNothing) {
  FairSlots slots(1);
  ASSERT_EQ(slots.Acquire(Context::Background(), 1, 0ns), Outcome::Taken);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto waiting = std::async(std::launch::async, [&, c = ctx] { return slots.Acquire(c, 2, 0ns); });
  std::this_thread::sleep_for(30ms);
  cancel();
  EXPECT_EQ(waiting.get(), Outcome::Canceled);
  EXPECT_EQ(slots.Held(2), 0u);
  // The withdrawn waiter leaves no trace: the slot goes to the next one.
  slots.Release(1);
  EXPECT_EQ(slots.Acquire(Context::Background(), 2, 10ms), Outcome::Taken);
  // A release by an owner holding nothing changes nothing.
  slots.Release(99);
  EXPECT_EQ(slots.Acquire(Context::Background(), 3, 10ms), Outcome::TimedOut);
}

TEST(Semaphore, WaitsForReleaseAndEndsWithContext) {
  dirod::sync::Semaphore sem(1);
  ASSERT_TRUE(sem.Acquire(Context::Background()));
  {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
    EXPECT_FALSE(sem.Acquire(ctx));
  }
  auto waiting = std::async(std::launch::async, [&] { return sem.Acquire(Context::Background()); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  sem.Release();
  EXPECT_TRUE(waiting.get());
}

// Many threads on few slots: never more holders than slots, and every waiter gets its turn.
TEST(Semaphore, NeverMoreHoldersThanSlotsUnderContention) {
  constexpr int kSlots = 3, kThreads = 16, kRounds = 2000;
  dirod::sync::Semaphore sem(kSlots);
  std::atomic<int> holders{0}, most{0}, done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        ASSERT_TRUE(sem.Acquire(Context::Background()));
        int now = holders.fetch_add(1) + 1;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        holders.fetch_sub(1);
        sem.Release();
      }
      done.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), kThreads);
  EXPECT_LE(most.load(), kSlots);
  // All slots are free again.
  for (int i = 0; i < kSlots; ++i) EXPECT_TRUE(sem.Acquire(Context::Background()));
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  EXPECT_FALSE(sem.Acquire(ctx));
}

TEST(Trigger, HandsOverOnlyWhileListening) {
  dirod::sync::Trigger t;
  const Context bg = Context::Background();
  EXPECT_FALSE(t.Send(bg));  // nobody listens: at once
  t.Listen(true);
  auto sent = std::async(std::launch::async, [&] { return t.Send(bg); });
  EXPECT_EQ(sent.wait_for(50ms), std::future_status::timeout);  // unbuffered: waits for the loop
  EXPECT_TRUE(t.Receive(bg));
  EXPECT_TRUE(sent.get());

  // A send whose context ends is withdrawn: the loop never sees it.
  {
    auto [ctx, cancel] = Context::WithTimeout(bg, 30ms);
    EXPECT_FALSE(t.Send(ctx));
  }
  auto [rctx, rcancel] = Context::WithTimeout(bg, 50ms);
  EXPECT_FALSE(t.Receive(rctx));

  // A loop that stops listening releases its senders.
  auto pending = std::async(std::launch::async, [&] { return t.Send(bg); });
  std::this_thread::sleep_for(30ms);
  t.Listen(false);
  EXPECT_FALSE(pending.get());
}

TEST(Trigger, ReceiveAnyTakesTheFirstSentOrEndsAtItsDeadline) {
  dirod::sync::Trigger a, b;
  const Context bg = Context::Background();
  a.Listen(true);
  b.Listen(true);
  using Clock = std::chrono::steady_clock;
  // Nothing sent: the deadline.
  const auto t0 = Clock::now();
  EXPECT_EQ(dirod::sync::Trigger::ReceiveAny(bg, {&a, &b}, t0 + 40ms), std::nullopt);
  EXPECT_GE(Clock::now() - t0, 30ms);
  // A send while it waits wakes it, and only that trigger's item is taken.
  auto sent = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(20ms);
    return b.Send(bg);
  });
  EXPECT_EQ(dirod::sync::Trigger::ReceiveAny(bg, {&a, &b}, Clock::now() + 5s), 1u);
  EXPECT_TRUE(sent.get());
  // Both waiting: the lower index first, then the other.
  auto sa = std::async(std::launch::async, [&] { return a.Send(bg); });
  auto sb = std::async(std::launch::async, [&] { return b.Send(bg); });
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(dirod::sync::Trigger::ReceiveAny(bg, {&a, &b}, Clock::now() + 5s), 0u);
  EXPECT_EQ(dirod::sync::Trigger::ReceiveAny(bg, {&a, &b}, Clock::now() + 5s), 1u);
  EXPECT_TRUE(sa.get());
  EXPECT_TRUE(sb.get());
  // A context that ends first.
  auto [ctx, cancel] = Context::WithTimeout(bg, 30ms);
  EXPECT_EQ(dirod::sync::Trigger::ReceiveAny(ctx, {&a, &b}, Clock::now() + 5s), std::nullopt);
}

TEST(TaskGroup, StopJoinsEndedTasksAndNamesTheOthers) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> ran{0};
  {
    dirod::sync::TaskGroup g;
    g.Go("quick", [&] { ++ran; });
    g.Go("slow", [&, c = ctx] {
      c.Wait();
      ++ran;
    });
    EXPECT_EQ(g.Stop(100ms), std::vector<std::string>{"slow"});
    EXPECT_EQ(ran.load(), 1);
    cancel();
    EXPECT_TRUE(g.Stop(5s).empty());
    EXPECT_EQ(ran.load(), 2);
    g.Go("left to the destructor", [&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 3);
}

TEST(Wait, EndsAtTheContextDeadlineOrItsOwnLimit) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(dirod::sync::Wait(cv, lock, ctx, [] { return false; }));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 40ms);
  EXPECT_FALSE(dirod::sync::Wait(
      cv, lock, Context::Background(), [] { return false; },
      std::chrono::steady_clock::now() + 20ms));
  EXPECT_TRUE(dirod::sync::Wait(cv, lock, ctx, [] { return true; }));  // ended, goal reached
}

}  // namespace

namespace {

// A group given one short task after another keeps no stack of the ended ones (a joinable
// thread's stack stays mapped until it is joined).
TEST(TaskGroup, EndedTasksAreJoinedByTheNextGo) {
  auto vmSizeKiB = [] {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7));
    }
    return 0L;
  };
  const long before = vmSizeKiB();
  dirod::sync::TaskGroup g;
  for (int i = 0; i < 50; ++i) {
    std::atomic<bool> ran{false};
    g.Go("short", [&ran] { ran = true; });
    while (!ran) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_LT(vmSizeKiB() - before, 64L * 1024);  // 50 kept stacks would be about 400 MiB
  EXPECT_TRUE(g.Stop(std::chrono::seconds(1)).empty());
}

}  // namespace
