// Many threads parse the same and different texts at once; run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tqtemplate/attribute/attribute.hpp"
#include "tqtemplate/functions.hpp"
#include "tqtemplate/template.hpp"

namespace tqtemplate {
namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 200;

std::string sharedSource() {
  std::string source;
  for (int i = 0; i < 20; ++i) {
    source += "<field:f" + std::to_string(i) + " itemname=\"字段" + std::to_string(i) +
              "\" type=\"text\">\n</field:f" + std::to_string(i) + ">";
  }
  return source;
}

void checkShared(const TQTemplate& tpl) {
  ASSERT_EQ(tpl.Count, 20);
  for (int i = 0; i < 20; ++i) {
    const TQTag& tag = tpl.CTags[static_cast<std::size_t>(i)];
    ASSERT_EQ(tag.TagName, "f" + std::to_string(i));
    ASSERT_EQ(tag.GetAttribute("itemname"), "字段" + std::to_string(i));
    ASSERT_EQ(tag.GetInnerText(), "\n");
  }
}

TEST(Concurrency, ParsersAndCachesUnderManyThreads) {
  const std::string shared = sharedSource();
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        auto same = ParseTemplate(shared, "field", "<", ">");
        ASSERT_TRUE(same.Ok());
        checkShared(*same.Value());

        // Texts of this thread only, and texts that other threads parse at the same round.
        const std::string own = "<{tq:own_" + std::to_string(t) + "_" + std::to_string(round) +
                                " name='list'}>[field:v/],<{/tq:own_" + std::to_string(t) + "_" +
                                std::to_string(round) + "}>";
        auto mine = ParseTemplate(own);
        ASSERT_TRUE(mine.Ok()) << mine.Err().Text();
        const D data{{"list", std::vector<D>{D{{"v", std::int64_t{round}}}, D{{"v", "x"}}}}};
        ASSERT_EQ(TagRange(mine.Value()->CTags[0], data), std::to_string(round) + ",x,");

        const std::string header = "round r" + std::to_string(round % 17) + "='v'";
        auto set = attribute::Parse(header);
        ASSERT_TRUE(set.Ok());
        ASSERT_EQ(set.Value()->GetAtt("r" + std::to_string(round % 17)), "v");
        ASSERT_EQ(FuncToUpper(set.Value()->GetTagName()), "ROUND");
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  // Racing first parses may each have stored an equal template; once the threads are done,
  // the last store is the one every lookup gets.
  auto first = ParseTemplate(shared, "field", "<", ">");
  auto second = ParseTemplate(shared, "field", "<", ">");
  ASSERT_TRUE(first.Ok() && second.Ok());
  EXPECT_EQ(first.Value().get(), second.Value().get());
}

}  // namespace
}  // namespace tqtemplate
