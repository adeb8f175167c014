#pragma once
// What the model tests share: a fresh site database per test, the configuration's prefix,
// and a clean process-wide session before and after each test.
#include <gtest/gtest.h>

#include <string>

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

  testdb::Database db_{TestName()};
};

}  // namespace modeltest
