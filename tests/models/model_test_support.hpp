#pragma once
// What the model tests share: a fresh site database per test and a store of their own,
// opened under the prefix the test sets (hvn_ unless told otherwise).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "db/testdb.hpp"
#include "models/models.hpp"

namespace modeltest {

// Runs a read of the store to its end on an event loop of the calling thread, as a stream's
// loop would.
template <class T>
T Blocking(boost::asio::awaitable<T> read) {
  boost::asio::io_context loop(1);
  std::optional<T> out;
  std::exception_ptr failure;
  auto into = [](boost::asio::awaitable<T> op,
                 std::optional<T>& result) -> boost::asio::awaitable<void> {
    result.emplace(co_await std::move(op));
  };
  boost::asio::co_spawn(loop, into(std::move(read), out),
                        [&failure](std::exception_ptr e) { failure = std::move(e); });
  loop.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

// An event loop on a thread of its own that lives as long as the test, as a service's loop
// does: the usage log writes its rows there, and retries them on its timers.
class TestLoop {
 public:
  TestLoop() : work_(boost::asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~TestLoop() { Stop(); }
  // Ends the loop's thread as a stopping service ends its loops: what waits on the loop stays
  // where it is, and the context lives on until the loop goes.
  void Stop() {
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  TestLoop(const TestLoop&) = delete;
  TestLoop& operator=(const TestLoop&) = delete;

  [[nodiscard]] boost::asio::any_io_executor Executor() { return io_.get_executor(); }

  // Runs op on the loop and waits for its result.
  template <class T>
  T Run(boost::asio::awaitable<T> op) {
    std::promise<T> result;
    auto into = [](boost::asio::awaitable<T> inner,
                   std::promise<T>* out) -> boost::asio::awaitable<void> {
      out->set_value(co_await std::move(inner));
    };
    boost::asio::co_spawn(io_, into(std::move(op), &result),
                          [&result](const std::exception_ptr& e) {
                            if (e) result.set_exception(e);
                          });
    return result.get_future().get();
  }

  // Holds the loop's thread until released (or destroyed), so that what is handed to the loop
  // meanwhile waits together.
  class Gate {
   public:
    explicit Gate(TestLoop& loop) {
      boost::asio::post(loop.io_, [open = open_.get_future().share()] { open.wait(); });
    }
    ~Gate() { Release(); }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;
    void Release() {
      if (!released_) open_.set_value();
      released_ = true;
    }

   private:
    std::promise<void> open_;
    bool released_ = false;
  };

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

inline std::string TestName() {
  return ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

// A store of the test's own, opened under prefix.
class StoreTest : public ::testing::Test {
 protected:
  void SetPrefix(const std::string& p) { prefix = p; }
  common::Error Open(const std::string& dsn) { return store.session.Open(dsn, prefix); }

  std::string prefix = "hvn_";
  models::Store store;
};

// A site database with the hvn_ prefix, opened in the test's store.
class SiteTest : public StoreTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(db_.Err()) << db_.Err().Text();
    auto err = Open(db_.Dsn());
    ASSERT_FALSE(err) << err.Text();
  }
  void TearDown() override { EXPECT_FALSE(store.session.Close()); }

  // The statements of one kind (SELECT, INSERT…) a call sends, from the statement log at
  // info level.
  template <class F>
  std::vector<std::string> statementsOf(F&& call, const std::string& kind = "SELECT") {
    ::setenv("RVENV", "dev", 1);
    EXPECT_FALSE(Open(db_.Dsn()));
    ::unsetenv("RVENV");
    ::testing::internal::CaptureStdout();
    call();
    std::string out = std::regex_replace(::testing::internal::GetCapturedStdout(),
                                         std::regex("\x1b\\[[0-9;]*m"), "");
    std::vector<std::string> statements;
    std::size_t pos = 0;
    while ((pos = out.find("] " + kind, pos)) != std::string::npos) {
      std::size_t end = out.find('\n', pos);
      statements.push_back(out.substr(pos + 2, end - pos - 2));
      pos = end;
    }
    return statements;
  }

  // A usage-log operation, run on the test's loop.
  template <class T>
  T Run(boost::asio::awaitable<T> op) {
    return loop_.Run(std::move(op));
  }

  testdb::Database db_{TestName()};
  // Ends before the store, whose rows it writes.
  TestLoop loop_;
};

}  // namespace modeltest
