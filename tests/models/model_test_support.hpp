#pragma once
// What the model tests share: a fresh site database per test, the configuration's prefix,
// and a clean process-wide session before and after each test.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <regex>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "db/testdb.hpp"
#include "models/models.hpp"

namespace modeltest {

inline void SetPrefix(const std::string& prefix) {
  config::Config cfg = *config::Current();
  cfg.Database.Prefix = prefix;
  config::SetCurrent(cfg);
}

inline std::string TestName() {
  return ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

// A site database with the hvn_ prefix, opened as the process-wide session.
class SiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(models::CloseModel());
    SetPrefix("hvn_");
    ASSERT_FALSE(db_.Err()) << db_.Err().Text();
    auto err = models::InitModels(db_.Dsn());
    ASSERT_FALSE(err) << err.Text();
  }
  void TearDown() override { EXPECT_FALSE(models::CloseModel()); }

  // The statements of one kind (SELECT, INSERT…) a call sends, from the statement log at
  // info level.
  template <class F>
  std::vector<std::string> statementsOf(F&& call, const std::string& kind = "SELECT") {
    ::setenv("RVENV", "dev", 1);
    EXPECT_FALSE(models::InitModels(db_.Dsn()));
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
