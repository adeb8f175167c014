#pragma once
// What the model tests share: a fresh site database per test and a store of their own,
// opened under the prefix the test sets (hvn_ unless told otherwise).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <regex>
#include <string>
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

  testdb::Database db_{TestName()};
};

}  // namespace modeltest
