#include "platform/dispatch/queue.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

using namespace std::chrono_literals;
using kvr::platform::ManualQueue;
using kvr::platform::ThreadGlobalQueue;
using kvr::platform::ThreadQueue;
using kvr::platform::ThreadQueueOptions;

namespace {

// Blocks until the queue has run everything posted before.
void flush(ThreadQueue& queue) {
  std::promise<void> done;
  queue.async([&] { done.set_value(); });
  done.get_future().wait();
}

TEST(ThreadQueue, RunsTasksInOrderOnItsOwnThreadNeverInline) {
  ThreadQueue queue("test.order");
  std::vector<int> order;
  bool inline_ran = false;
  std::promise<void> gate;
  auto gateFuture = gate.get_future().share();
  queue.async([gateFuture] { gateFuture.wait(); });
  for (int i = 0; i < 100; ++i) queue.async([&order, i] { order.push_back(i); });
  queue.async([&] {
    EXPECT_TRUE(queue.isCurrent());
    queue.async([&] { order.push_back(1000); });
    inline_ran = !order.empty() && order.back() == 1000;
  });
  EXPECT_FALSE(queue.isCurrent());
  gate.set_value();
  flush(queue);
  flush(queue);
  ASSERT_EQ(order.size(), 101u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(order.back(), 1000);
  EXPECT_FALSE(inline_ran);
  EXPECT_EQ(queue.label(), "test.order");
}

TEST(ThreadQueue, DelayedTasksRunInDueOrderAndCancelledOnesNever) {
  ThreadQueue queue("test.timers");
  std::mutex mutex;
  std::vector<int> order;
  auto record = [&](int v) {
    std::lock_guard lock(mutex);
    order.push_back(v);
  };
  std::promise<void> last;
  auto start = queue.now();
  queue.asyncAfter(60ms, [&] { record(3); last.set_value(); });
  auto cancelled = queue.asyncAfter(20ms, [&] { record(99); });
  queue.asyncAfter(30ms, [&] { record(2); });
  queue.asyncAfter(10ms, [&] { record(1); });
  cancelled->cancel();
  EXPECT_TRUE(cancelled->isCancelled());
  last.get_future().wait();
  EXPECT_GE(queue.now() - start, 60ms);
  std::lock_guard lock(mutex);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(ThreadQueue, CanBeDestroyedByOneOfItsOwnTasks) {
  auto* queue = new ThreadQueue("test.self");
  std::promise<void> done;
  queue->asyncAfter(1h, [] { ADD_FAILURE() << "dropped timer ran"; });
  queue->async([&] {
    delete queue;
    done.set_value();
  });
  done.get_future().wait();
}

// A queue whose thread ends when idle: counts the ends, and lets a test
// wait for the next one.
struct IdleEnds {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;

  ThreadQueueOptions options(std::chrono::milliseconds idle) {
    return {.idleExit = idle, .afterIdleExit = [this] {
              std::lock_guard lock(mutex);
              ++count;
              changed.notify_all();
            }};
  }
  // Waits (bounded) until at least n threads have ended.
  bool reach(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return count >= n; });
  }
  int now() {
    std::lock_guard lock(mutex);
    return count;
  }
};

TEST(ThreadQueue, AnIdleThreadEndsAndTheNextTaskStartsAnother) {
  IdleEnds ends;
  ThreadQueue queue("test.idle", ends.options(20ms));
  std::mutex mutex;
  std::vector<int> order;
  std::vector<pid_t> threads;  // kernel ids: a new thread may get an ended one's std::thread::id
  auto record = [&](int v) {
    std::lock_guard lock(mutex);
    order.push_back(v);
    threads.push_back(gettid());
    EXPECT_TRUE(queue.isCurrent());
  };
  for (int i = 0; i < 3; ++i) queue.async([&, i] { record(i); });
  ASSERT_TRUE(ends.reach(1));
  EXPECT_FALSE(queue.isCurrent());

  // Tasks and timers posted while no thread runs start one, in order.
  std::promise<void> timer;
  queue.asyncAfter(5ms, [&] {
    record(5);
    timer.set_value();
  });
  for (int i = 3; i < 5; ++i) queue.async([&, i] { record(i); });
  ASSERT_EQ(timer.get_future().wait_for(10s), std::future_status::ready);

  // A pending timer keeps the thread: it ends only after the timer ran.
  ASSERT_TRUE(ends.reach(2));
  std::promise<void> late;
  const int endsBefore = ends.now();
  queue.asyncAfter(150ms, [&] {
    EXPECT_EQ(ends.now(), endsBefore);
    record(6);
    late.set_value();
  });
  ASSERT_EQ(late.get_future().wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(ends.reach(endsBefore + 1));

  // A thread that ran a task and then only waits for a timer ends too; a
  // fresh one runs the timer.
  std::promise<void> handed;
  const int endsThen = ends.now();
  queue.async([&] {
    record(7);
    queue.asyncAfter(300ms, [&] {
      EXPECT_GT(ends.now(), endsThen);
      record(8);
      handed.set_value();
    });
  });
  ASSERT_EQ(handed.get_future().wait_for(10s), std::future_status::ready);

  std::lock_guard lock(mutex);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(threads[0], threads[2]);
  EXPECT_NE(threads[2], threads[3]);  // a thread of its own after the first one ended
  EXPECT_EQ(threads[3], threads[5]);
  EXPECT_NE(threads[7], threads[8]);
}

// Destroyed while idle and threadless, just after its thread ended, or by
// one of its own tasks: nothing runs afterwards, and nothing hangs.
TEST(ThreadQueue, AnIdleEndingQueueCanBeDestroyedInEveryState) {
  for (std::chrono::milliseconds idle : std::initializer_list<std::chrono::milliseconds>{1ms, 20ms, 1h}) {
    IdleEnds ends;
    {
      ThreadQueue queue("test.idle-gone", ends.options(idle));
      flush(queue);
      if (idle == 20ms) {
        ASSERT_TRUE(ends.reach(1));
      }
      queue.asyncAfter(1h, [] { ADD_FAILURE() << "dropped timer ran"; });
    }
    auto* queue = new ThreadQueue("test.idle-self", ends.options(5ms));
    std::promise<void> done;
    queue->asyncAfter(1h, [] { ADD_FAILURE() << "dropped timer ran"; });
    queue->async([&] {
      delete queue;
      done.set_value();
    });
    done.get_future().wait();
  }
}

#if defined(__SANITIZE_ADDRESS__)
#define KVR_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KVR_OWN_ALLOCATOR 1
#endif
#endif

#ifndef KVR_OWN_ALLOCATOR
// Blocks made here of every size the allocator caches per thread, seven of
// each (what one thread keeps of a size; about 235 KiB in all), freed by a
// task on queue: by how much the heap's bytes in use fell once that has run
// and, for a queue whose thread ends when idle, the thread has ended.
long long fallAfterFreeingOn(ThreadQueue& queue, IdleEnds* ends) {
  std::vector<void*> blocks;
  for (std::size_t size = 24; size <= 1032; size += 16)
    for (int i = 0; i < 7; ++i) blocks.push_back(std::malloc(size));
  const auto before = static_cast<long long>(mallinfo2().uordblks);
  queue.async([&blocks] {
    for (void* block : blocks) std::free(block);
  });
  flush(queue);
  if (ends) {
    EXPECT_TRUE(ends->reach(2));  // the thread that freed them has ended
  }
  return before - static_cast<long long>(mallinfo2().uordblks);
}
#endif

// A long-lived thread that frees blocks made elsewhere keeps them in its
// cache, and the pages under them, until it ends; one that ends when idle
// gives them back.
TEST(ThreadQueue, AnIdleThreadThatEndsGivesBackWhatItsCacheHeld) {
#ifdef KVR_OWN_ALLOCATOR
  GTEST_SKIP() << "the sanitizer's allocator keeps no per-thread cache";
#else
  {
    ThreadQueue lasting("test.lasting");
    if (fallAfterFreeingOn(lasting, nullptr) > 100 * 1024) GTEST_SKIP() << "the allocator caches no freed blocks per thread";
  }
  IdleEnds ends;
  ThreadQueue ending("test.ending", ends.options(10ms));
  ASSERT_TRUE(ends.reach(1));  // its first thread, idle from the start
  EXPECT_GT(fallAfterFreeingOn(ending, &ends), 180 * 1024);
#endif
}

TEST(ThreadQueue, ATaskThatThrowsCostsOnlyItself) {
  ThreadQueue queue("test.throws");
  std::atomic<int> ran{0};
  queue.async([] { throw std::runtime_error("task failed"); });
  queue.async([&] { ++ran; });
  queue.asyncAfter(1ms, [] { throw 7; });
  std::promise<void> timer;
  queue.asyncAfter(5ms, [&] {
    ++ran;
    timer.set_value();
  });
  ASSERT_EQ(timer.get_future().wait_for(10s), std::future_status::ready);
  flush(queue);
  EXPECT_EQ(ran.load(), 2);
}

// What a timer's task holds, and whether it is still held.
struct Captured {
  std::function<void()> onRelease;
  ~Captured() {
    if (onRelease) onRelease();
  }
};

// Cancelling a timer frees its task at once, not when it would have come due:
// a relay re-arms a long idle timer on every read and write.
template <class Queue>
void cancelFreesTheTaskAtOnce(Queue& queue) {
  auto held = std::make_shared<Captured>();
  std::weak_ptr<Captured> watch = held;
  auto item = queue.asyncAfter(1h, [held] {});
  held.reset();
  ASSERT_FALSE(watch.expired());
  item->cancel();
  EXPECT_TRUE(watch.expired());
  item->cancel();  // again: nothing left to do

  // A task whose captures post to the queue when they go: no deadlock, and
  // the post still runs.
  std::atomic<bool> posted{false};
  auto poster = std::make_shared<Captured>();
  poster->onRelease = [&] { queue.async([&] { posted = true; }); };
  auto second = queue.asyncAfter(1h, [poster] {});
  poster.reset();
  second->cancel();
  EXPECT_TRUE(second->isCancelled());
  if constexpr (std::is_same_v<Queue, ManualQueue>) {
    queue.drain();
  } else {
    flush(queue);
  }
  EXPECT_TRUE(posted);

  // Many re-arms leave one timer.
  std::shared_ptr<kvr::platform::WorkItem> idle;
  auto tracked = std::make_shared<Captured>();
  std::weak_ptr<Captured> last = tracked;
  for (int i = 0; i < 1000; ++i) {
    if (idle) idle->cancel();
    idle = queue.asyncAfter(120s, [tracked] {});
  }
  tracked.reset();
  EXPECT_EQ(last.use_count(), 1);
  idle->cancel();
  EXPECT_TRUE(last.expired());
}

TEST(ThreadQueue, CancelledTimerFreesItsTaskAtOnce) {
  ThreadQueue queue("test.cancel");
  cancelFreesTheTaskAtOnce(queue);
}

TEST(ManualQueue, CancelledTimerFreesItsTaskAtOnce) {
  ManualQueue queue;
  cancelFreesTheTaskAtOnce(queue);
  EXPECT_EQ(queue.pending(), 0u);
}

TEST(ThreadQueue, TimerCancelledFromItsOwnQueueAndAfterItRan) {
  ThreadQueue queue("test.cancel.inside");
  std::promise<void> ran;
  auto fired = queue.asyncAfter(1ms, [&] { ran.set_value(); });
  ran.get_future().wait();
  fired->cancel();  // too late to matter, and harmless
  auto held = std::make_shared<Captured>();
  std::weak_ptr<Captured> watch = held;
  auto item = queue.asyncAfter(1h, [held] {});
  held.reset();
  std::promise<bool> freed;
  queue.async([&] {
    item->cancel();
    freed.set_value(watch.expired());
  });
  EXPECT_TRUE(freed.get_future().get());
}

TEST(ManualQueue, VirtualClockRunsDueTimersInTimeOrder) {
  ManualQueue queue;
  std::vector<std::pair<int, long>> seen;
  auto at = [&](int v) { seen.emplace_back(v, std::chrono::duration_cast<std::chrono::milliseconds>(queue.now().time_since_epoch()).count()); };
  queue.asyncAfter(40s, [&] { at(40); });
  queue.asyncAfter(2s, [&] {
    at(2);
    queue.asyncAfter(2s, [&] { at(4); });  // scheduled while advancing: due at 4 s
  });
  auto item = queue.asyncAfter(30s, [&] { at(30); });
  queue.async([&] { at(0); });
  EXPECT_EQ(queue.pending(), 4u);
  EXPECT_EQ(queue.drain(), 1u);
  EXPECT_EQ(queue.nextTimer(), std::optional<kvr::platform::Duration>(2s));
  queue.advance(10s);
  EXPECT_EQ(seen, (std::vector<std::pair<int, long>>{{0, 0}, {2, 2000}, {4, 4000}}));
  item->cancel();
  EXPECT_EQ(queue.nextTimer(), std::optional<kvr::platform::Duration>(30s));
  queue.advance(29999ms);
  EXPECT_EQ(seen.size(), 3u);
  queue.advance(1ms);
  EXPECT_EQ(seen.back(), std::make_pair(40, 40000L));
  EXPECT_EQ(queue.pending(), 0u);
  EXPECT_FALSE(queue.nextTimer());
}

TEST(ManualQueue, IsCurrentOnlyInsideItsTasks) {
  ManualQueue queue;
  bool inside = false;
  queue.async([&] { inside = queue.isCurrent(); });
  EXPECT_FALSE(queue.isCurrent());
  queue.drain();
  EXPECT_TRUE(inside);
}

TEST(ManualQueue, AcceptsTasksFromOtherThreads) {
  ManualQueue queue;
  std::atomic<int> ran{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 250; ++i) queue.async([&] { ++ran; });
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(queue.drain(), 1000u);
  EXPECT_EQ(ran.load(), 1000);
}

TEST(ThreadGlobalQueue, RunsOffTheCallersThread) {
  ThreadGlobalQueue global;
  std::promise<std::thread::id> id;
  global.async([&] { id.set_value(std::this_thread::get_id()); });
  EXPECT_NE(id.get_future().get(), std::this_thread::get_id());
}

}  // namespace
