/*
 * Spawns callers as coroutines on single-threaded loops and checks which of them share one read.
 * Nothing runs before loop.run(), so callers spawned ahead of it ask together, and run() returns
 * once they have finished, which is when the expectations are checked. Each caller appends what it
 * was told to a list, so a missing or repeated answer shows as a wrong length, while counters
 * record how many reads really started.
 */
#include "models/shared_reads.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using Reads = models::SharedReads<std::string, std::string>;
using Result = common::Result<std::string>;

// A read that counts itself and answers after a turn of the loop (a statement in flight).
struct Source {
  int reads = 0;
  // The count goes up when the coroutine body starts, not when Read is called, since an awaitable
  // runs only once awaited. The value is taken by copy so that it survives the suspension.
  asio::awaitable<Result> Read(std::string value) {
    ++reads;
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return Result(std::move(value));
  }
};

std::string text(const Result& r) { return r ? *r : "error: " + r.Err().Text(); }

// The key is a copy in the coroutine's frame, but reads, source and told are references and must
// outlive loop.run().
asio::awaitable<void> ask(Reads& reads, Source& source, std::string key,
                          std::vector<std::string>& told) {
  auto read = [&source, key] { return source.Read(key + " read"); };
  told.push_back(text(*co_await reads.Get(key, read)));
}

TEST(SharedReads, CallersOfOneTurnShareOneReadPerKey) {
  asio::io_context loop(1);
  Reads reads;
  Source source;
  // A map, because coroutines hold references to earlier entries while later ones are inserted; a
  // growing vector would move them.
  std::map<int, std::vector<std::string>> told;
  // Callers 0-9 ask for "a", 10-14 for "b", all before the loop turns.
  for (int i = 0; i < 15; ++i) {
    asio::co_spawn(loop, ask(reads, source, i < 10 ? "a" : "b", told[i]), asio::detached);
  }
  loop.run();
  EXPECT_EQ(source.reads, 2);
  EXPECT_EQ(reads.Queued(), 0u);
  for (int i = 0; i < 15; ++i) {
    EXPECT_EQ(told[i], std::vector<std::string>{i < 10 ? "a read" : "b read"}) << i;
  }
  // Nothing is kept: the next caller's read is a new one.
  loop.restart();
  // run() leaves the loop stopped when its work is done, so without the restart the second run()
  // would return at once.
  asio::co_spawn(loop, ask(reads, source, "a", told[20]), asio::detached);
  loop.run();
  EXPECT_EQ(told[20], std::vector<std::string>{"a read"});
  EXPECT_EQ(source.reads, 3);
}

// Every caller gets rows read after it asked: one that asks while the read is in flight waits
// for a read of its own.
TEST(SharedReads, ACallerAskingOnceTheReadStartedGetsAReadOfItsOwn) {
  asio::io_context loop(1);
  Reads reads;
  int started = 0;
  std::vector<std::string> told;
  auto slow = [&started]() -> asio::awaitable<Result> {
    // The number is fixed before the wait, so a second read starting meanwhile can't change what
    // this one answers.
    const int n = ++started;
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(30));
    co_await t.async_wait(asio::use_awaitable);
    co_return Result("read " + std::to_string(n));
  };
  // The captures live in the lambda object, not in the coroutine, so caller has to stay in scope
  // until the loop is done.
  auto caller = [&](int delay_ms) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(delay_ms));
    co_await t.async_wait(asio::use_awaitable);
    told.push_back(std::to_string(delay_ms) + ": " + text(*co_await reads.Get("k", slow)));
  };
  // The two callers at 0 ms share read 1, which lasts about 30 ms; the third asks at about 10 ms,
  // in the middle of it, and gets read 2.
  for (int delay : {0, 0, 10}) asio::co_spawn(loop, caller(delay), asio::detached);
  loop.run();
  EXPECT_EQ(started, 2);
  EXPECT_EQ(told, (std::vector<std::string>{"0: read 1", "0: read 1", "10: read 2"}));
}

TEST(SharedReads, FailuresReachEveryCallerAndFreeTheKey) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<Result>()> read;
    std::string told;
  } cases[] = {
      {"error", []() -> asio::awaitable<Result> { co_return Result(common::Error("no such row")); },
       "error: no such row"},
      {"throws",
       []() -> asio::awaitable<Result> {
         throw std::runtime_error("boom");
         // Never reached, but the co_return makes the lambda a coroutine, so the exception comes
         // out when the read is awaited and not when it is called.
         co_return Result(std::string("never"));
       },
       "error: the read failed: boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context loop(1);
    Reads reads;
    std::vector<std::string> told;
    auto caller = [&]() -> asio::awaitable<void> {
      told.push_back(text(*co_await reads.Get("k", c.read)));
    };
    asio::co_spawn(loop, caller(), asio::detached);
    asio::co_spawn(loop, caller(), asio::detached);
    loop.run();
    // An exception that escaped a caller would be dropped by detached and leave this list short.
    EXPECT_EQ(told, std::vector<std::string>(2, c.told));
    EXPECT_EQ(reads.Queued(), 0u);
  }
}

TEST(SharedReads, TheCallersOfAGroupShareOneResult) {
  asio::io_context loop(1);
  Reads reads;
  // Holding the pointers keeps the results alive, so equal addresses below mean one object and not
  // reused memory.
  std::vector<std::shared_ptr<const Result>> kept;
  auto read = []() -> asio::awaitable<Result> { co_return Result(std::string("shared text")); };
  auto caller = [&]() -> asio::awaitable<void> { kept.push_back(co_await reads.Get("k", read)); };
  for (int i = 0; i < 3; ++i) asio::co_spawn(loop, caller(), asio::detached);
  loop.run();
  ASSERT_EQ(kept.size(), 3u);
  for (const auto& r : kept) {
    EXPECT_EQ(r, kept.front());  // no copy each
    EXPECT_EQ(**r, "shared text");
  }
}

// Two loops ask for the same keys at once: each loop's callers share that loop's reads only,
// and every caller is told once, with its own key's value.
TEST(SharedReads, LoopsShareOnlyTheirOwnReads) {
  constexpr int kCallsEach = 300;
  Reads reads;
  std::vector<std::thread> loops;
  loops.reserve(2);
  // Both vectors get their full size before the threads start, so each thread touches only its own
  // element and needs no lock.
  std::vector<Source> sources(2);
  std::vector<std::map<int, std::vector<std::string>>> told(2);
  for (int l = 0; l < 2; ++l) {
    loops.emplace_back([&, l] {
      asio::io_context loop(1);
      for (int i = 0; i < kCallsEach; ++i) {
        asio::co_spawn(loop, ask(reads, sources[l], "key" + std::to_string(i % 3), told[l][i]),
                       asio::detached);
      }
      loop.run();
    });
  }
  for (auto& t : loops) t.join();
  for (int l = 0; l < 2; ++l) {
    // 300 calls over 3 keys make 3 reads per loop.
    EXPECT_EQ(sources[l].reads, 3) << l;
    for (int i = 0; i < kCallsEach; ++i) {
      EXPECT_EQ(told[l][i], std::vector<std::string>{"key" + std::to_string(i % 3) + " read"});
    }
  }
  EXPECT_EQ(reads.Queued(), 0u);
}

}  // namespace
