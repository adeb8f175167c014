/*
 * Drives models::SharedReads through a HeldRunner, which keeps submitted work until RunOne runs
 * it, so that a test decides when a read starts relative to the callers asking for it. Callers
 * that ask for a key while its read waits share that read's result, and a caller that asks once it
 * has started gets a new one. Read returns true to the caller whose read was submitted and false
 * to one that joined. Results come back through a callback per caller and are compared after the
 * held work has run. The last test replaces this stepping by hand with real threads.
 */
#include "models/shared_reads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "models/held_runner.hpp"

namespace {

using Reads = models::SharedReads<std::string, std::string>;
using Result = common::Result<std::string>;

// What each caller was told, in the order they asked.
struct Outcomes {
  std::mutex mu;
  // A vector for each caller, so that a callback called twice shows up as an extra element instead
  // of overwriting the first.
  std::map<int, std::vector<std::string>> told;  // caller -> values or "error: ..." texts
  Reads::Done For(int caller) {
    // The callback keeps a pointer to this object, so the Outcomes must still exist whenever a
    // read finishes.
    return [this, caller](Result r) {
      std::lock_guard lock(mu);
      told[caller].push_back(r ? *r : "error: " + r.Err().Text());
    };
  }
};

TEST(SharedReads, CallersAskingWhileAReadWaitsShareIt) {
  Reads reads;
  modeltest::HeldRunner runner;
  Outcomes out;
  int reads_done = 0;
  // Makes a read that owns its text and counts its runs in the shared counter, so a read that ran
  // twice would be noticed.
  const auto read = [&reads_done](const std::string& value) {
    return [&reads_done, value] {
      ++reads_done;
      return Result(value);
    };
  };
  // Callers 0-9 ask for "a", 10-14 for "b": one read each waits.
  for (int i = 0; i < 15; ++i) {
    const std::string key = i < 10 ? "a" : "b";
    // Only callers 0 and 10 are the first for their key, so only they start a read; the other
    // thirteen join.
    EXPECT_EQ(reads.Read(key, runner.Runner(), read(key + " read"), out.For(i)), i == 0 || i == 10)
        << i;
  }
  EXPECT_EQ(runner.Held(), 2u);
  EXPECT_EQ(reads.Queued(), 2u);
  EXPECT_TRUE(out.told.empty());
  // RunOne returns false once nothing is held, which ends the loop.
  while (runner.RunOne()) {
  }
  EXPECT_EQ(reads_done, 2);
  EXPECT_EQ(reads.Queued(), 0u);
  for (int i = 0; i < 15; ++i) {
    // Comparing with a one-element vector checks the value and also that the caller was told just
    // once.
    EXPECT_EQ(out.told[i], std::vector<std::string>{i < 10 ? "a read" : "b read"}) << i;
  }
  // Nothing is kept: the next caller's read is a new one.
  EXPECT_TRUE(reads.Read("a", runner.Runner(), read("a again"), out.For(20)));
  EXPECT_TRUE(runner.RunOne());
  EXPECT_EQ(out.told[20], std::vector<std::string>{"a again"});
  EXPECT_EQ(reads_done, 3);
}

TEST(SharedReads, ACallerAskingOnceTheReadStartedGetsAReadOfItsOwn) {
  Reads reads;
  modeltest::HeldRunner runner;
  Outcomes out;
  std::vector<bool> started_while_reading;
  // The first read: while it runs, callers 1 and 2 ask for the same key.
  auto first = [&]() -> Result {
    // Read is called here from inside a running read, on the same thread: a non-recursive lock
    // held while the read runs would deadlock.
    started_while_reading.push_back(reads.Read(
        "k", runner.Runner(), [] { return Result(std::string("second")); }, out.For(1)));
    // This read must not run, since caller 2 joins caller 1's; its text would give it away in
    // told[2].
    started_while_reading.push_back(reads.Read(
        "k", runner.Runner(), [] { return Result(std::string("unused")); }, out.For(2)));
    return Result(std::string("first"));
  };
  ASSERT_TRUE(reads.Read("k", runner.Runner(), first, out.For(0)));
  ASSERT_TRUE(runner.RunOne());
  // Caller 1 started a new read, caller 2 joined it; neither was told the first's result.
  EXPECT_EQ(started_while_reading, (std::vector<bool>{true, false}));
  EXPECT_EQ(out.told[0], std::vector<std::string>{"first"});
  EXPECT_TRUE(out.told[1].empty());
  ASSERT_EQ(runner.Held(), 1u);
  ASSERT_TRUE(runner.RunOne());
  EXPECT_EQ(out.told[1], std::vector<std::string>{"second"});
  EXPECT_EQ(out.told[2], std::vector<std::string>{"second"});
}

TEST(SharedReads, FailuresReachEveryWaitingCallerAndFreeTheKey) {
  struct Case {
    const char* name;
    std::function<Result()> read;
    bool runner_throws;
    bool dropped;  // the runner lets the work go without running it
    // The exact text each caller should receive; empty means that the callback is not called at
    // all.
    std::string told;
  } cases[] = {
      {"error", [] { return Result(common::Error("no such row")); }, false, false,
       "error: no such row"},
      {"throws", []() -> Result { throw std::runtime_error("boom"); }, false, false,
       "error: the read failed: boom"},
      {"runner throws", [] { return Result(std::string("never")); }, true, false,
       "error: the read could not be started"},
      {"dropped", [] { return Result(std::string("never")); }, false, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reads reads;
    modeltest::HeldRunner runner;
    Outcomes out;
    models::ReadRunner run = runner.Runner();
    if (c.runner_throws) {
      // Throws before keeping the work, so the failure is already reported when Read returns. No
      // read is left waiting for a second caller to join, which is why caller 1 is skipped in this
      // case.
      run = [](const std::function<void()>&) { throw std::runtime_error("the pool is gone"); };
    }
    EXPECT_TRUE(reads.Read("k", run, c.read, out.For(0)));
    if (!c.runner_throws) {
      EXPECT_FALSE(reads.Read("k", run, c.read, out.For(1)));
    }
    if (c.dropped) {
      runner.DropOne();
    } else {
      // With the throwing runner nothing is held and RunOne has nothing to do, so its result is
      // not checked here.
      runner.RunOne();
    }
    const std::vector<std::string> want =
        c.told.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.told};
    EXPECT_EQ(out.told[0], want);
    if (!c.runner_throws) {
      EXPECT_EQ(out.told[1], want);
    }
    // The key is free again: the next caller's read runs and answers.
    EXPECT_EQ(reads.Queued(), 0u);
    // Uses the working runner instead of `run`, so the case with the throwing runner can also show
    // that its key was freed.
    EXPECT_TRUE(reads.Read(
        "k", runner.Runner(), [] { return Result(std::string("fresh")); }, out.For(2)));
    EXPECT_TRUE(runner.RunOne());
    EXPECT_EQ(out.told[2], std::vector<std::string>{"fresh"});
  }
}

TEST(SharedReads, EachCallerGetsACopyOfItsOwn) {
  Reads reads;
  modeltest::HeldRunner runner;
  std::vector<std::string> kept;
  for (int i = 0; i < 3; ++i) {
    (void)reads.Read(
        "k", runner.Runner(), [] { return Result(std::string("shared text")); },
        [&kept](Result r) {
          // A caller that takes its value apart leaves the others theirs.
          kept.push_back(std::move(*r));
          *r = "taken";
        });
  }
  ASSERT_TRUE(runner.RunOne());
  // If the callers shared one string, the later ones would find "taken" here instead of the text.
  EXPECT_EQ(kept, std::vector<std::string>(3, "shared text"));
}

// Many threads ask for a few keys while other threads run the reads: every caller is told
// exactly once, with its own key's value, and no read is left waiting.
TEST(SharedReads, ConcurrentCallersAreEachToldOnce) {
  constexpr std::size_t kThreads = 6;
  constexpr std::size_t kCallsEach = 300;
  Reads reads;
  modeltest::HeldRunner runner;
  std::atomic<int> reads_done{0};
  std::mutex mu;
  std::vector<std::string> told(kThreads * kCallsEach);
  std::vector<int> times(kThreads * kCallsEach, 0);
  std::atomic<bool> asking{true};
  std::vector<std::thread> workers;
  workers.reserve(2);
  for (int w = 0; w < 2; ++w) {
    workers.emplace_back([&] {
      // Both conditions are needed: `asking` keeps the workers alive while the queue is empty for
      // a moment, and Held() makes them finish what is left after the last caller.
      while (asking || runner.Held() > 0) {
        if (!runner.RunOne()) std::this_thread::yield();
      }
    });
  }
  std::vector<std::thread> callers;
  callers.reserve(kThreads);
  for (std::size_t t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (std::size_t i = 0; i < kCallsEach; ++i) {
        // Gives each call its own slot: thread 2, call 5 is caller 605 and asks for "key2". The
        // check below gets the same key back from 605 % 300 % 3 = 2.
        const std::size_t caller = t * kCallsEach + i;
        const std::string key = "key" + std::to_string(i % 3);
        (void)reads.Read(
            key, runner.Runner(),
            [&reads_done, key] {
              ++reads_done;
              return Result(key);
            },
            [&, caller](Result r) {
              // Callbacks can run on both workers at once, and the lock covers the two vectors
              // together.
              std::lock_guard lock(mu);
              told[caller] = r ? *r : r.Err().Text();
              ++times[caller];
            });
      }
    });
  }
  for (auto& c : callers) c.join();
  // Cleared only after every caller has joined; earlier, the workers could see an empty queue and
  // leave before the last reads were submitted.
  asking = false;
  for (auto& w : workers) w.join();
  for (std::size_t caller = 0; caller < kThreads * kCallsEach; ++caller) {
    ASSERT_EQ(times[caller], 1) << caller;
    EXPECT_EQ(told[caller], "key" + std::to_string(caller % kCallsEach % 3)) << caller;
  }
  // Only an upper bound: how many calls share a read depends on thread timing, and with no sharing
  // at all there would be 1800 reads.
  EXPECT_LE(static_cast<std::size_t>(reads_done.load()), kThreads * kCallsEach);
  EXPECT_EQ(reads.Queued(), 0u);
}

}  // namespace
