/*
 * Checks that an expired entry is hidden from reads even while it is still stored, and that a
 * sweep, timed or called by hand, removes it.
 */
#include "cache/cache.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(Cache, EntriesExpireAndAreSwept) {
  using namespace std::chrono_literals;
  // A default lifetime of 0 means no expiry.
  cache::Cache store(0ms, 20ms);
  store.Set("forever", 1);
  store.Set("short", 2, 30ms);
  ASSERT_TRUE(store.Get("short"));
  EXPECT_EQ(std::any_cast<int>(*store.Get("short")), 2);
  // Outlasts the 30 ms lifetime with room for several 20 ms sweeps.
  std::this_thread::sleep_for(120ms);
  EXPECT_FALSE(store.Get("short"));
  EXPECT_TRUE(store.Get("forever"));
  EXPECT_EQ(store.Count(), 1u);  // the sweep removed the expired entry
}

TEST(Cache, ZeroSweepKeepsExpiredEntriesButHidesThem) {
  using namespace std::chrono_literals;
  cache::Cache store(10ms, 0ms);
  store.Set("default lifetime", std::string("x"));
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(store.Get("default lifetime"));
  EXPECT_EQ(store.Count(), 1u);
  store.DeleteExpired();
  EXPECT_EQ(store.Count(), 0u);
}

}  // namespace
