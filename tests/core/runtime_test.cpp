/*
 * Drives the coroutine runtime and the primitives built on it. Every test creates a Runtime and
 * hands block_on a task, which waits there until that task ends. Inside, the task's own executor
 * is passed to spawned tasks and to the channels, signals and mutexes under test. Outcomes come
 * back as the task's result, through atomics, or as expectations checked inside the coroutine.
 */
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/async_mutex.hpp"
#include "core/cancellation.hpp"
#include "core/channel.hpp"
#include "core/oneshot.hpp"
#include "core/runtime.hpp"

namespace quorin {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

TEST(Runtime, RunBlockingLeavesTheEventLoopFree) {
  // With a single loop thread, the id taken by the first block_on must also be the one the second
  // task runs on.
  Runtime rt(1);
  const auto loop_thread =
      rt.block_on([]() -> Task<std::thread::id> { co_return std::this_thread::get_id(); }());
  // The capture is sound here because the temporary closure lives until the full expression ends,
  // and block_on returns only after the task is done.
  const auto result = rt.block_on([loop_thread]() -> Task<bool> {
    const auto pool_thread = co_await run_blocking([] { return std::this_thread::get_id(); });
    // After the blocking call the task is back on its own executor.
    co_return pool_thread != loop_thread&& std::this_thread::get_id() == loop_thread;
  }());
  EXPECT_TRUE(result);
}

TEST(Runtime, SpawnNeverStartsTheTaskInsideTheCall) {
  Runtime rt;
  const bool ok = rt.block_on([]() -> Task<bool> {
    std::mutex m;
    std::atomic<bool> ran{false};
    {
      // Were the task started inside spawn, it would lock m again on the same thread and hang. On
      // another thread it waits at its own lock, so ran must still be false at the check below.
      std::lock_guard lock(m);  // held while spawning, as the session manager does
      spawn(co_await asio::this_coro::executor,
            [](std::mutex& m, std::atomic<bool>& ran) -> Task<void> {
              std::lock_guard inner(m);
              ran = true;
              co_return;
            }(m, ran));
      if (ran) co_return false;
    }
    // Polls for at most about half a second (100 times 5 ms), so a task that never starts fails
    // the test instead of hanging it.
    for (int i = 0; i < 100 && !ran; ++i) co_await sleep_for(std::chrono::milliseconds(5));
    co_return ran.load();
  }());
  EXPECT_TRUE(ok);
}

// Both constructors count up and the destructor counts down, so zero at the end means that no
// object was left behind.
struct Counted {
  static inline std::atomic<int> alive{0};
  Counted() { ++alive; }
  Counted(const Counted&) { ++alive; }
  ~Counted() { --alive; }
};

TEST(Runtime, RunBlockingMovesItsWorkOnce) {
  Runtime rt;
  const int result = rt.block_on([]() -> Task<int> {
    // An owning capture travels to the pool and back into the result exactly once.
    auto owned = std::make_unique<int>(41);
    // A closure owning a unique_ptr cannot be copied, so this compiles only if run_blocking moves
    // both the work and its result. The lambda is mutable so that p can be moved out of it.
    auto first = co_await run_blocking([p = std::move(owned)]() mutable { return std::move(p); });
    auto counted = std::make_shared<Counted>();
    // The closure holds a second reference. After the reset below, a closure kept by the pool
    // would hold the object alive, and alive would end at 1.
    co_await run_blocking([counted] { (void)counted; });
    counted.reset();
    co_return *first + 1;
  }());
  EXPECT_EQ(result, 42);
  EXPECT_EQ(Counted::alive.load(), 0);
}

TEST(Runtime, BlockingCallsDoNotStallTimers) {
  Runtime rt(1);
  std::atomic<int> ticks{0};
  rt.block_on([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // Coroutine lambdas take what they use as parameters: captures would die
    // with the temporary closure.
    spawn(ex, [](std::atomic<int>& n) -> Task<void> {
      for (int i = 0; i < 5; ++i) {
        co_await sleep_for(10ms);
        ++n;
      }
    }(ticks));
    // The ticks need about 50 ms and the blocking call takes 200 ms. Run on the only loop thread,
    // it would hold the timers up and the count would fall short.
    co_await run_blocking([] { std::this_thread::sleep_for(200ms); });
  }());
  EXPECT_EQ(ticks.load(), 5);
}

// Having neither a copy nor a default constructor, it makes the channel test fail to compile if
// values are copied or slots prefilled.
struct MoveOnly {
  explicit MoveOnly(int v) : value(v) {}
  MoveOnly(MoveOnly&&) = default;
  MoveOnly& operator=(MoveOnly&&) = default;
  int value;
};

TEST(Channel, BoundedSendWaitsForRoomAndPreservesOrder) {
  Runtime rt;
  const auto received = rt.block_on([]() -> Task<std::vector<int>> {
    auto ex = co_await asio::this_coro::executor;
    Channel<MoveOnly> ch(ex, 2);
    // Shared: a producer counts its last value after the receiver has it.
    auto sent = std::make_shared<std::atomic<int>>(0);
    // Three producers, ten values each.
    for (int p = 0; p < 3; ++p) {
      // The channel is passed by value, yet the producers and the receiver use the same queue:
      // copies are handles to it.
      spawn(ex,
            [](Channel<MoveOnly> ch, int p, std::shared_ptr<std::atomic<int>> sent) -> Task<void> {
              for (int i = 0; i < 10; ++i) {
                // The hundreds digit names the producer, so 203 is the fourth value of producer 2
                // and v / 100 finds the producer again.
                co_await ch.send(MoveOnly(p * 100 + i));
                ++*sent;
              }
            }(ch, p, sent));
    }
    co_await sleep_for(20ms);
    // Capacity 2: nothing beyond the buffered values can have been sent yet.
    EXPECT_LE(sent->load(), 2);
    std::vector<int> out;
    for (int i = 0; i < 30; ++i) {
      auto v = co_await ch.receive();
      out.push_back(v->value);
    }
    co_return out;
  }());
  ASSERT_EQ(received.size(), 30u);
  for (int p = 0; p < 3; ++p) {
    // Starts below zero because the first value of producer 0 is 0.
    int last = -1;
    for (int v : received) {
      if (v / 100 != p) continue;
      EXPECT_GT(v, last);  // per-producer order survives
      last = v;
    }
  }
}

TEST(Channel, TrySendNeverWaitsAndCloseEndsReceivers) {
  Runtime rt;
  rt.block_on([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    Channel<int> ch(ex, 1);
    EXPECT_TRUE(ch.try_send(1));
    EXPECT_FALSE(ch.try_send(2));  // full
    EXPECT_EQ(*co_await ch.receive(), 1);
    // Closing through a copy on a foreign thread must end the original as well.
    std::thread other([ch] { ch.close(); });
    other.join();
    // An empty optional means closed and drained, while both ways of sending report false.
    EXPECT_FALSE(co_await ch.receive());
    EXPECT_FALSE(co_await ch.send(3));
    EXPECT_FALSE(ch.try_send(4));
  }());
}

TEST(Channel, CloseKeepsWhatWasQueued) {
  Runtime rt;
  rt.block_on([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    Channel<std::string> ch(ex, 4);
    co_await ch.send("register");
    co_await ch.send("bye");
    ch.close();  // the last sender is gone; the receiver still drains
    EXPECT_FALSE(co_await ch.send("late"));
    EXPECT_EQ(co_await ch.receive(), std::optional<std::string>("register"));
    EXPECT_EQ(ch.try_receive(), std::optional<std::string>("bye"));
    EXPECT_FALSE(co_await ch.receive());
  }());
}

// Values that arrive as the time comes, again and again, from another thread:
// every one is received once, in order, and the end is seen after the last.
TEST(Channel, ReceiveUntilLosesNoValueThatCameWithTheTime) {
  constexpr int kValues = 20'000;
  Runtime rt(2);
  const auto outcome = rt.block_on([]() -> Task<std::pair<std::vector<int>, int>> {
    auto ex = co_await asio::this_coro::executor;
    Channel<int> ch(ex, 64);
    std::atomic<int> timeouts = 0;
    std::thread producer([ch, &timeouts] {
      for (int i = 0; i < kValues; ++i) {
        while (!ch.try_send(i)) std::this_thread::yield();
        // Pauses and deadlines both run through 0 to 39 microseconds but at different paces, so
        // values land before, at and after the time.
        if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(i % 40));
        if (i % 1000 == 0) {
          // The time surely comes first: the next value waits for a receive
          // that timed out (a fixed pause could pass on a loaded machine
          // before the receiver ran at all).
          const int seen = timeouts.load();
          // The limit keeps the producer from waiting forever if no receive times out.
          const auto limit = std::chrono::steady_clock::now() + 10s;
          while (timeouts.load() == seen && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(100us);
          }
        }
      }
      ch.close();
    });
    std::vector<int> got;
    for (int round = 0;; ++round) {
      const auto at = std::chrono::steady_clock::now() + std::chrono::microseconds(round % 40);
      // The result is either TimedOut or an optional at index 0, where an empty optional means
      // closed and drained. A time-out therefore goes round again and only the empty optional ends
      // the loop.
      auto next = co_await ch.receive_until(at);
      if (std::holds_alternative<TimedOut>(next)) {
        ++timeouts;
        continue;
      }
      auto& value = std::get<0>(next);
      if (!value) break;
      got.push_back(*value);
    }
    // The end was seen, so the producer has already closed the channel and the join is short. It
    // must come before timeouts goes out of scope, since the thread refers to it.
    producer.join();
    co_return std::pair{std::move(got), timeouts.load()};
  }());
  const auto& [got, timeouts] = outcome;
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kValues));
  for (int i = 0; i < kValues; ++i) ASSERT_EQ(got[i], i);
  EXPECT_GT(timeouts, 0);  // the time did come first, often
}

// The values come from another task, as a session's events do.
TEST(Channel, ReceiveUntilGivesTheValueOrTheEndBeforeTheTime) {
  Runtime rt;
  rt.block_on([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    Channel<int> ch(ex, 4);
    const auto in = [](auto d) { return std::chrono::steady_clock::now() + d; };
    // Nothing has been sent yet and the channel is open, so only the time can end this wait.
    EXPECT_TRUE(std::holds_alternative<TimedOut>(co_await ch.receive_until(in(20ms))));
    spawn(ex, [](Channel<int> ch) -> Task<void> {
      co_await sleep_for(30ms);
      co_await ch.send(7);
      co_await ch.send(8);
      ch.close();
    }(ch));
    // The value comes after about 30 ms, so reaching the ten-second deadline would mean a missed
    // wake-up.
    EXPECT_EQ(std::get<0>(co_await ch.receive_until(in(10s))), std::optional<int>(7));
    EXPECT_EQ(std::get<0>(co_await ch.receive_until(in(10s))), std::optional<int>(8));
    auto end = co_await ch.receive_until(in(10s));
    EXPECT_TRUE(end.index() == 0 && !std::get<0>(end));
  }());
}

TEST(OneShot, DeliversOnceOrReportsADroppedSender) {
  Runtime rt;
  rt.block_on([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = make_oneshot<std::string>(ex);
    // The sender is moved into the thread, and the lambda is mutable because send is called on
    // that captured object.
    std::thread t([tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(10ms);
      EXPECT_TRUE(tx.send("done"));
      EXPECT_FALSE(tx.send("again"));
    });
    EXPECT_EQ(co_await rx.receive(), std::optional<std::string>("done"));
    t.join();

    auto [tx2, rx2] = make_oneshot<int>(ex);
    { auto dropped = std::move(tx2); }
    // The sender was destroyed without sending, which must wake the receiver with an empty
    // optional rather than leave it waiting.
    EXPECT_FALSE(co_await rx2.receive());
  }());
}

TEST(Cancellation, WakesEveryWaiterAndStaysSet) {
  Runtime rt;
  rt.block_on([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    CancellationSignal stop(ex);
    std::atomic<int> woke{0};
    for (int i = 0; i < 4; ++i) {
      spawn(ex, [](CancellationSignal stop, std::atomic<int>& woke) -> Task<void> {
        co_await stop.wait();
        ++woke;
      }(stop, woke));
    }
    // Gives the four tasks time to reach their wait, so that cancel has to wake them and does not
    // merely find them late.
    co_await sleep_for(10ms);
    EXPECT_EQ(woke.load(), 0);
    stop.cancel();
    // Cancelling twice must not wake a waiter twice: woke stays at 4.
    stop.cancel();
    co_await sleep_for(20ms);
    EXPECT_EQ(woke.load(), 4);
    co_await stop.wait();  // already cancelled: completes at once
    // A loop raced against the signal ends promptly.
    auto r = co_await (sleep_for(10s) || stop.wait());
    // Index 1 is the right-hand side of the race, the signal; index 0 would mean the ten-second
    // sleep had finished.
    EXPECT_EQ(r.index(), 1u);
  }());
}

TEST(AsyncMutex, ExcludesAcrossSuspensionPoints) {
  Runtime rt;
  rt.block_on([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    AsyncMutex mutex(ex);
    std::atomic<int> inside{0};
    std::atomic<int> max_inside{0};
    std::atomic<int> done{0};
    for (int i = 0; i < 8; ++i) {
      spawn(ex,
            [](AsyncMutex& mutex, std::atomic<int>& inside, std::atomic<int>& max_inside,
               std::atomic<int>& done) -> Task<void> {
              auto guard = co_await mutex.lock();
              // Counts the tasks between lock and release. A second one let in during the 2 ms
              // wait would see 2 and push max_inside above 1.
              const int now = ++inside;
              max_inside = std::max(max_inside.load(), now);
              co_await sleep_for(2ms);  // held across a wait
              --inside;
              ++done;
            }(mutex, inside, max_inside, done));
    }
    while (done.load() < 8) co_await sleep_for(5ms);
    EXPECT_EQ(max_inside.load(), 1);
    auto g = mutex.try_lock();
    EXPECT_TRUE(g.has_value());
    // g still holds the lock, so the second attempt must come back empty at once.
    EXPECT_FALSE(mutex.try_lock().has_value());
  }());
}

}  // namespace
}  // namespace quorin
