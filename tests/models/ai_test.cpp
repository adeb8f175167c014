
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <ctime>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <thread>

#include "db/tcp_proxy.hpp"
#include "db/testdb.hpp"
#include "models/model_test_support.hpp"
#include "models/models.hpp"

namespace {

class AITest : public modeltest::SiteTest {
 protected:
  std::string defaults() {
    std::string out;
    auto rows = db_.Select("SELECT `id`, `isdefault` FROM `hvn_ai_model` ORDER BY `id`");
    EXPECT_TRUE(rows);
    for (const auto& r : rows ? *rows : std::vector<testdb::Database::Row>{}) {
      out += *r[0] + ":" + r[1].value_or("NULL") + " ";
    }
    return out;
  }
  // The rows that each UPDATE of the call changed, as the statement log reports them.
  template <class F>
  std::vector<std::string> updatedRows(F&& call) {
    std::vector<std::string> rows;
    for (const std::string& line : statementsOf(std::forward<F>(call), "[rows:")) {
      const std::size_t end = line.find("] UPDATE");
      if (end != std::string::npos) rows.push_back(line.substr(6, end - 6));
    }
    return rows;
  }
};

TEST_F(AITest, GetModelByIDLoadsItsProvider) {
  std::vector<std::string> sent = statementsOf([&] {
    auto model = modeltest::Blocking(store.reads.AIGetModelByID(5));
    ASSERT_TRUE(model) << model.Err().Text();
    EXPECT_EQ(model->ID, 5);
    EXPECT_EQ(model->AIID, 2);
    EXPECT_EQ(model->Model, "local-chat");
    EXPECT_EQ(model->Title, "本地对话");
    EXPECT_EQ(model->Isdefault, 1);
    EXPECT_EQ(model->AI.ID, 2);
    EXPECT_EQ(model->AI.APIKey, "sk-local-0002");
    EXPECT_EQ(model->AI.BaseURL, "");
    EXPECT_EQ(model->AI.Title, "Local Runner");
    EXPECT_TRUE(model->AI.Models.empty());
    // Both tables have a description: each record has its own.
    EXPECT_EQ(model->Description, "runs next door");
    EXPECT_EQ(model->AI.Description, "本地模型");
  });
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0],
            "SELECT `hvn_ai_model`.*,`hvn_ai`.*,(NOT EXISTS (SELECT 1 FROM `hvn_ai_model` AS "
            "`others` WHERE NOT (`others`.`isdefault` <=> (`others`.`id` = 5)))) FROM "
            "`hvn_ai_model` LEFT JOIN `hvn_ai` ON `hvn_ai_model`.`aiid` = `hvn_ai`.`id` WHERE "
            "`hvn_ai_model`.`id` = 5 ORDER BY `hvn_ai_model`.`id` LIMIT 1");
}

TEST_F(AITest, GetModelByIDWithoutAProvider) {
  // A provider row with the key 0 must not count as the provider of a model with aiid 0.
  ASSERT_FALSE(
      db_.Exec("SET SESSION sql_mode = CONCAT(@@sql_mode, ',NO_AUTO_VALUE_ON_ZERO');"
               "INSERT INTO `hvn_ai` (`id`, `title`, `apikey`) VALUES (0, 'Zero', 'sk-zero')"));
  struct Case {
    std::int64_t id;
    std::string title;
  };
  // aiid 0 names no provider; aiid 9 has no provider row.
  for (const Case& c : {Case{7, "Without a provider"}, Case{8, "Provider row gone"}}) {
    SCOPED_TRACE(c.id);
    std::vector<std::string> sent = statementsOf([&] {
      auto model = modeltest::Blocking(store.reads.AIGetModelByID(c.id));
      ASSERT_TRUE(model) << model.Err().Text();
      EXPECT_EQ(model->ID, c.id);
      EXPECT_EQ(model->Title, c.title);
      EXPECT_EQ(model->AI.ID, 0);
      EXPECT_EQ(model->AI.Title, "");
      EXPECT_EQ(model->AI.APIKey, "");
      EXPECT_EQ(model->AI.BaseURL, "");
    });
    EXPECT_EQ(sent.size(), 1u);
  }
  auto missing = modeltest::Blocking(store.reads.AIGetModelByID(99));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.Err().Text(), "record not found");
}

TEST_F(AITest, SetModelIsDefault) {
  ASSERT_FALSE(db_.Exec("UPDATE `hvn_ai_model` SET `isdefault` = IF(`id` = 5, 1, 0)"));
  EXPECT_FALSE(Run(store.usage.AISetModelIsDefault(7)));
  EXPECT_EQ(defaults(), "5:0 6:0 7:1 8:0 ");
  // The row is unchanged but for the flag.
  auto row = db_.Select(
      "SELECT `aiid`, `model`, `title`, `description` FROM `hvn_ai_model` "
      "WHERE `id` = 7");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)[0], (testdb::Database::Row{"0", "no-provider", "Without a provider", ""}));

  EXPECT_FALSE(Run(store.usage.AISetModelIsDefault(7)));
  EXPECT_EQ(defaults(), "5:0 6:0 7:1 8:0 ");

  // An unknown id leaves no default at all.
  EXPECT_FALSE(Run(store.usage.AISetModelIsDefault(99)));
  EXPECT_EQ(defaults(), "5:0 6:0 7:0 8:0 ");
}

TEST_F(AITest, SetModelIsDefaultFailsWholeOnADatabaseError) {
  ASSERT_FALSE(
      db_.Exec("ALTER TABLE `hvn_ai_model` ADD CONSTRAINT `not_forbidden` "
               "CHECK (`title` <> 'forbidden')"));
  ASSERT_FALSE(
      db_.Exec("SET SESSION check_constraint_checks = 0;"
               "UPDATE `hvn_ai_model` SET `title` = 'forbidden' WHERE `id` = 6"));
  // Row 6 can no longer be written: the call fails, and what it changed before is undone.
  auto err = Run(store.usage.AISetModelIsDefault(6));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("4025"), std::string::npos) << err.Text();
  EXPECT_EQ(defaults(), "5:1 6:0 7:0 8:0 ");
}

// Many calls at once, for different models: every committed state has exactly one default.
TEST_F(AITest, ConcurrentDefaultsLeaveExactlyOne) {
  constexpr int kThreads = 6;
  constexpr int kCalls = 15;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::string> seen_sums;
  std::thread reader([&] {
    while (!done) {
      std::string sum = db_.Scalar("SELECT SUM(`isdefault`) FROM `hvn_ai_model`");
      if (sum != "1") {
        seen_sums.push_back(sum);
      }
    }
  });
  std::vector<std::thread> writers;
  writers.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int i = 0; i < kCalls; ++i) {
        if (auto err = Run(store.usage.AISetModelIsDefault(5 + static_cast<int>(rng() % 4)))) {
          ADD_FAILURE() << err.Text();
          ++failures;
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(seen_sums.empty()) << "a reader saw " << seen_sums.front() << " defaults";
  EXPECT_EQ(db_.Scalar("SELECT SUM(`isdefault`) FROM `hvn_ai_model`"), "1");
  EXPECT_EQ(db_.Scalar("SELECT COUNT(*) FROM `hvn_ai_model` WHERE `isdefault` NOT IN (0, 1)"), "0");
}

TEST_F(AITest, AMarkWaitsOncePerModel) {
  const auto ex = loop_.Executor();
  modeltest::TestLoop::Gate gate(loop_);
  EXPECT_TRUE(store.usage.MarkDefault(ex, 6));
  EXPECT_FALSE(store.usage.MarkDefault(ex, 6));  // the waiting one ends the same
  EXPECT_TRUE(store.usage.MarkDefault(ex, 7));
  EXPECT_FALSE(store.usage.MarkDefault(ex, 7));
  EXPECT_EQ(defaults(), "5:1 6:0 7:0 8:0 ");
  gate.Release();
  ASSERT_TRUE(store.usage.WaitForWrites());
  EXPECT_EQ(defaults(), "5:0 6:0 7:1 8:0 ");
  EXPECT_TRUE(store.usage.MarkDefault(ex, 6));
  ASSERT_TRUE(store.usage.WaitForWrites());
  EXPECT_EQ(defaults(), "5:0 6:1 7:0 8:0 ");

  // Marks from many threads still leave exactly one default.
  std::vector<std::thread> threads;
  threads.reserve(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this, t, ex] {
      for (int i = 0; i < 20; ++i) store.usage.MarkDefault(ex, 5 + (t + i) % 4);
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(store.usage.WaitForWrites());
  EXPECT_EQ(db_.Scalar("SELECT SUM(`isdefault`) FROM `hvn_ai_model`"), "1");
}

// Hands rows over as streams do and collects what each is told, once all are.
class Outcomes {
 public:
  explicit Outcomes(std::size_t n) : told_(std::make_shared<Told>(n)) {}
  std::function<void(common::Error)> For(std::size_t i) {
    return [told = told_, i](const common::Error& err) {
      std::lock_guard lock(told->mu);
      told->texts[i] = err.Text();
      if (++told->count == told->texts.size()) told->all.set_value();
    };
  }
  // The texts once every row has been told (empty for a row written), or none in time.
  std::optional<std::vector<std::string>> Wait() {
    if (future_.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return {};
    std::lock_guard lock(told_->mu);
    return told_->texts;
  }

 private:
  struct Told {
    explicit Told(std::size_t n) : texts(n, "pending") {}
    std::mutex mu;
    std::vector<std::string> texts;
    std::size_t count = 0;
    std::promise<void> all;
  };
  std::shared_ptr<Told> told_;
  std::future<void> future_ = told_->all.get_future();
};

TEST_F(AITest, RowsEndingTogetherGoInOneStatementAndARefusedOneCostsOnlyItself) {
  ASSERT_FALSE(
      db_.Exec("CREATE TRIGGER `refuse_marked` BEFORE INSERT ON `hvn_ai_log` FOR EACH ROW "
               "IF NEW.`pname` = 'refuse' THEN "
               "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused by the test'; END IF"));
  struct Case {
    int refused;  // the row the trigger refuses, -1 for none
    std::size_t statements;
    int written;
  } cases[] = {{-1, 1, 5}, {2, 6, 4}};
  for (const Case& c : cases) {
    const int before = std::stoi(db_.Scalar("SELECT COUNT(*) FROM `hvn_ai_log`"));
    std::optional<std::vector<std::string>> outcomes;
    std::vector<std::string> sent = statementsOf(
        [&] {
          Outcomes told(5);
          modeltest::TestLoop::Gate gate(loop_);
          for (std::size_t i = 0; i < 5; ++i) {
            models::AILog row;
            row.AdminID = static_cast<std::int64_t>(i);
            row.Model = "batch-model";
            row.PName = static_cast<int>(i) == c.refused ? "refuse" : "batch";
            row.Prompt = "第" + std::to_string(i) + "行";
            store.usage.Write(loop_.Executor(), row, told.For(i));
          }
          gate.Release();
          outcomes = told.Wait();
        },
        "INSERT");
    ASSERT_TRUE(outcomes) << c.refused;
    EXPECT_EQ(sent.size(), c.statements) << c.refused;
    if (c.refused < 0) {
      ASSERT_FALSE(sent.empty());
      EXPECT_NE(sent[0].find("),("), std::string::npos) << sent[0];
    }
    for (int i = 0; i < 5; ++i) {
      if (i == c.refused) {
        EXPECT_NE((*outcomes)[i].find("refused by the test"), std::string::npos) << (*outcomes)[i];
      } else {
        EXPECT_EQ((*outcomes)[i], "") << i;
      }
    }
    EXPECT_EQ(std::stoi(db_.Scalar("SELECT COUNT(*) FROM `hvn_ai_log`")), before + c.written);
  }
  EXPECT_EQ(db_.Scalar("SELECT COUNT(*) FROM `hvn_ai_log` WHERE `pname` = 'refuse'"), "0");
  EXPECT_EQ(db_.Scalar("SELECT COUNT(*) FROM `hvn_ai_log` WHERE `dtime` = 0"), "0");
}

TEST_F(AITest, RowsHandedOverWithinAMomentShareOneCommit) {
  // Streams that end a few milliseconds apart: the first row still waits for the others
  // instead of committing on its own.
  constexpr std::size_t kRows = 4;
  std::optional<std::vector<std::string>> outcomes;
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::string> sent = statementsOf(
      [&] {
        Outcomes told(kRows);
        for (std::size_t i = 0; i < kRows; ++i) {
          models::AILog row;
          row.AdminID = static_cast<std::int64_t>(40 + i);
          row.Model = "group-model";
          row.PName = "group";
          store.usage.Write(loop_.Executor(), row, told.For(i));
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        outcomes = told.Wait();
      },
      "INSERT");
  ASSERT_TRUE(outcomes);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_EQ(*outcomes, std::vector<std::string>(kRows, ""));
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(db_.Scalar("SELECT COUNT(*) FROM `hvn_ai_log` WHERE `pname` = 'group'"),
            std::to_string(kRows));
}

// A stop after the loops have stopped writes what they left: the rows handed over in their last
// moments, and a mark; rows handed over after it are logged as lost.
TEST_F(AITest, AStopWritesWhatTheStoppedLoopsLeft) {
  const auto ex = loop_.Executor();
  {
    modeltest::TestLoop::Gate gate(loop_);
    for (int i = 0; i < 3; ++i) {
      models::AILog row;
      row.Model = "left-model";
      row.Prompt = "left " + std::to_string(i);
      store.usage.Write(ex, row, [](const common::Error&) {});
    }
    EXPECT_TRUE(store.usage.MarkDefault(ex, 7));
    // The loop stops before it has run any of it.
    std::thread stop([this] { loop_.Stop(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gate.Release();
    stop.join();
  }
  EXPECT_EQ(store.usage.AIUnwrittenLogs(), 3u);
  store.session.BeginStop();
  EXPECT_EQ(store.usage.AIFinishLogs(), 0u);
  EXPECT_EQ(db_.Scalar("SELECT GROUP_CONCAT(`prompt` ORDER BY `prompt`) FROM `hvn_ai_log` "
                       "WHERE `model` = 'left-model'"),
            "left 0,left 1,left 2");
  EXPECT_EQ(defaults(), "5:0 6:0 7:1 8:0 ");
  EXPECT_EQ(store.usage.AIUnwrittenLogs(), 0u);

  ::testing::internal::CaptureStderr();
  models::AILog late;
  late.Model = "late-model";
  store.usage.Write(ex, late, [](const common::Error&) {});
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("model=late-model"), std::string::npos) << log;
}

TEST_F(AITest, InsertLog) {
  models::AILog log;
  log.AdminID = 1;
  log.AIMid = 5;
  log.Model = "local-chat";
  log.PName = "body_edit";
  log.Prompt = "润色这段话 🙂 𠀀";
  log.CIP = "203.0.113.9";
  log.PromptTokens = 12;
  log.CompletionTokens = 30;
  log.TotalTokens = 42;
  auto before = static_cast<std::uint32_t>(std::time(nullptr));
  ASSERT_FALSE(Run(store.usage.AIInsertLog(log)));
  auto after = static_cast<std::uint32_t>(std::time(nullptr));
  EXPECT_EQ(log.Lid, 1u);
  EXPECT_GE(log.DTime, before);
  EXPECT_LE(log.DTime, after);

  auto rows = db_.Select(
      "SELECT `lid`, `adminid`, `aimid`, `model`, `pname`, `cip`, `dtime`, `prompt_tokens`, "
      "`completion_tokens`, `total_tokens`, `prompt` = '润色这段话 🙂 𠀀' FROM "
      "`hvn_ai_log`");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0],
            (testdb::Database::Row{"1", "1", "5", "local-chat", "body_edit", "203.0.113.9",
                                   std::to_string(log.DTime), "12", "30", "42", "1"}));

  models::AILog second = log;
  second.Lid = 0;
  ASSERT_FALSE(Run(store.usage.AIInsertLog(second)));
  EXPECT_EQ(second.Lid, 2u);

  models::AILog chosen = log;
  chosen.Lid = 100;
  ASSERT_FALSE(Run(store.usage.AIInsertLog(chosen)));
  EXPECT_EQ(chosen.Lid, 100u);
  EXPECT_EQ(db_.Scalar("SELECT COUNT(*) FROM `hvn_ai_log` WHERE `lid` = 100"), "1");
  auto again = Run(store.usage.AIInsertLog(chosen));
  ASSERT_TRUE(again);
  EXPECT_NE(again.Text().find("Duplicate entry"), std::string::npos) << again.Text();
}

TEST_F(AITest, GetPromptByPName) {
  auto prompt = modeltest::Blocking(store.reads.AIGetPromptByPName("body_edit"));
  ASSERT_TRUE(prompt) << prompt.Err().Text();
  EXPECT_EQ(prompt->ID, 2);
  EXPECT_EQ(prompt->Title, "正文润色 ✍️");
  EXPECT_EQ(prompt->IsSystem, 1);
  EXPECT_EQ(prompt->Prompt, "请润色下面的正文 🙂：~body~");
  EXPECT_EQ(prompt->DFPrompt, "请润色正文");

  for (const char* missing : {"nothing", "", "body_edit' OR '1'='1"}) {
    auto none = modeltest::Blocking(store.reads.AIGetPromptByPName(missing));
    ASSERT_FALSE(none) << missing;
    EXPECT_EQ(none.Err().Text(), "record not found");
  }

  // Where the schema allows two rows of one name, the smaller id wins.
  ASSERT_FALSE(
      db_.Exec("ALTER TABLE `hvn_ai_prompt` DROP INDEX `idx_hvn_ai_prompt_pname`;"
               "INSERT INTO `hvn_ai_prompt` (`id`, `pname`, `prompt`) VALUES "
               "(20, 'twice', 'later'), (10, 'twice', 'earlier')"));
  auto twice = modeltest::Blocking(store.reads.AIGetPromptByPName("twice"));
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->Prompt, "earlier");
}

TEST_F(AITest, WithoutASessionEveryOperationFails) {
  ASSERT_FALSE(store.session.Close());
  models::AILog log;
  const common::Error errors[] = {
      modeltest::Blocking(store.reads.AIGetModelByID(5)).Err(),
      Run(store.usage.AISetModelIsDefault(5)), Run(store.usage.AIInsertLog(log)),
      modeltest::Blocking(store.reads.AIGetPromptByPName("body_edit")).Err()};
  for (const auto& err : errors) {
    EXPECT_EQ(err.Text(), models::kNoSessionText);
  }
}

// The server goes away while the service runs: the calls fail with errors that reach the
// statement log, and the same session works again once the server is back.
TEST_F(AITest, ServerGoingAwayAndComingBack) {
  testdb::TcpProxy proxy(testdb::Port());
  ASSERT_NE(proxy.Port(), 0);
  ASSERT_FALSE(Open("root:@tcp(" + proxy.HostPort() + ")/" + db_.Name() +
                    std::string(testdb::kStartOptions)));
  ASSERT_TRUE(modeltest::Blocking(store.reads.AIGetPromptByPName("body_edit")));

  proxy.Stop();
  ::testing::internal::CaptureStdout();
  auto prompt = modeltest::Blocking(store.reads.AIGetPromptByPName("body_edit"));
  auto model = modeltest::Blocking(store.reads.AIGetModelByID(5));
  models::AILog log;
  auto inserted = Run(store.usage.AIInsertLog(log));
  auto set = Run(store.usage.AISetModelIsDefault(6));
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(prompt);
  ASSERT_FALSE(model);
  ASSERT_TRUE(inserted);
  ASSERT_TRUE(set);
  for (const auto& err : {prompt.Err(), model.Err(), inserted, set}) {
    EXPECT_NE(err.Text().find("Error 20"), std::string::npos) << err.Text();
    EXPECT_NE(out.find(err.Text()), std::string::npos) << out;
  }
  EXPECT_TRUE(store.session.HasDB());

  ASSERT_TRUE(proxy.Start());
  auto back = modeltest::Blocking(store.reads.AIGetPromptByPName("body_edit"));
  ASSERT_TRUE(back) << back.Err().Text();
  EXPECT_FALSE(Run(store.usage.AISetModelIsDefault(6)));
  EXPECT_EQ(defaults(), "5:0 6:1 7:0 8:0 ");
}

TEST_F(AITest, InsertLogMakesTextsFitTheirColumns) {
  // The site's schema may declare sizes and 3-byte UTF-8 columns.
  ASSERT_FALSE(
      db_.Exec("ALTER TABLE `hvn_ai_log` MODIFY `cip` varchar(46), "
               "MODIFY `pname` varchar(20) CHARACTER SET utf8mb3 COLLATE utf8mb3_general_ci"));
  models::AILog log;
  log.Model = "m";
  log.PName = "任务🙂";
  log.Prompt = std::string("bad \xff\xfe bytes \xe6\xb6 end");
  log.CIP = std::string(40, '1') + "地址地址地址地址";  // 48 characters
  ASSERT_FALSE(Run(store.usage.AIInsertLog(log)));
  auto rows = db_.Select("SELECT `pname`, `prompt`, `cip` FROM `hvn_ai_log` WHERE `lid` = " +
                         std::to_string(log.Lid));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(*(*rows)[0][0], "任务\xEF\xBF\xBD");
  EXPECT_EQ(*(*rows)[0][1], "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes \xEF\xBF\xBD\xEF\xBF\xBD end");
  EXPECT_EQ(*(*rows)[0][2], std::string(40, '1') + "地址地址地址");
}

TEST_F(AITest, RowsWaitForADatabaseThatIsAwayAndLostOnesAreLogged) {
  testdb::TcpProxy proxy(testdb::Port());
  ASSERT_NE(proxy.Port(), 0);
  ASSERT_FALSE(Open("root:@tcp(" + proxy.HostPort() + ")/" + db_.Name() +
                    std::string(testdb::kStartOptions)));
  proxy.Stop();
  ::testing::internal::CaptureStdout();                    // the statement log's failures
  const std::size_t queued = store.usage.AIPendingLogs();  // an earlier test's may still be there
  for (const char* prompt : {"while away 1", "while away 2"}) {
    models::AILog log;
    log.Model = "local-chat";
    log.Prompt = prompt;
    EXPECT_TRUE(Run(store.usage.AIInsertLog(log)));
  }
  EXPECT_EQ(store.usage.AIPendingLogs(), queued + 2);
  ASSERT_TRUE(proxy.Start());
  // The rows leave the queue when their statement goes out, and are in once it commits.
  const auto written = [&] {
    return db_.Scalar(
        "SELECT GROUP_CONCAT(`prompt` ORDER BY `lid`) FROM `hvn_ai_log` "
        "WHERE `prompt` LIKE 'while away%'");
  };
  for (int i = 0; i < 150 && (store.usage.AIPendingLogs() > 0 || written().empty()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(store.usage.AIPendingLogs(), 0u);
  EXPECT_EQ(written(), "while away 1,while away 2");

  // A row the database refuses for good is logged as lost, with who and what it was.
  ASSERT_FALSE(db_.Exec("RENAME TABLE `hvn_ai_log` TO `hvn_ai_log_gone`"));
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  models::AILog lost;
  lost.Model = "local-chat";
  lost.PName = "body_edit";
  lost.AdminID = 7;
  lost.CIP = "10.9.8.7";
  EXPECT_TRUE(Run(store.usage.AIInsertLog(lost)));
  ::testing::internal::GetCapturedStdout();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(store.usage.AIPendingLogs(), 0u);
  EXPECT_NE(log.find("level=error"), std::string::npos) << log;
  EXPECT_NE(log.find("model=local-chat pname=body_edit adminid=7 ip=10.9.8.7"), std::string::npos)
      << log;
}

TEST_F(AITest, AMarkLeavesExactlyThatModelTheDefaultFromAnyStart) {
  struct Case {
    const char* start;  // the flags before, as an expression over `id`
    std::int64_t mark;
    const char* end;
    const char* changed;  // rows the mark writes
  } cases[] = {
      {"`id` = 5", 7, "5:0 6:0 7:1 8:0 ", "2"},
      {"0", 6, "5:0 6:1 7:0 8:0 ", "1"},
      {"1", 8, "5:0 6:0 7:0 8:1 ", "3"},
      {"NULL", 5, "5:1 6:0 7:0 8:0 ", "4"},
      {"`id` IN (6, 7)", 6, "5:0 6:1 7:0 8:0 ", "1"},
      {"IF(`id` = 8, 2, 0)", 8, "5:0 6:0 7:0 8:1 ", "1"},
      {"IF(`id` = 6, 1, NULL)", 6, "5:0 6:1 7:0 8:0 ", "3"},
      {"`id` = 5", 5, "5:1 6:0 7:0 8:0 ", "0"},   // already the only default
      {"`id` = 5", 99, "5:0 6:0 7:0 8:0 ", "1"},  // no such model: none is the default
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.start) + " then " + std::to_string(c.mark));
    ASSERT_FALSE(db_.Exec(std::string("UPDATE `hvn_ai_model` SET `isdefault` = ") + c.start));
    // The model's read says whether a mark has anything to change.
    auto before = modeltest::Blocking(store.reads.AIGetModelByID(c.mark));
    EXPECT_EQ(static_cast<bool>(before), c.mark != 99);
    if (before) {
      EXPECT_EQ(before->OnlyDefault, std::string(c.changed) == "0");
    }
    std::vector<std::string> changed =
        updatedRows([&] { EXPECT_FALSE(Run(store.usage.AISetModelIsDefault(c.mark))); });
    EXPECT_EQ(changed, std::vector<std::string>{c.changed});
    EXPECT_EQ(defaults(), c.end);
    // Marking the same model again finds nothing to change.
    changed = updatedRows([&] { EXPECT_FALSE(Run(store.usage.AISetModelIsDefault(c.mark))); });
    EXPECT_EQ(changed, std::vector<std::string>{"0"});
    EXPECT_EQ(defaults(), c.end);
    auto after = modeltest::Blocking(store.reads.AIGetModelByID(c.mark));
    if (after) {
      EXPECT_TRUE(after->OnlyDefault);
    }
  }
}

// A mark of the model that already is the only default writes no row at all: a trigger that
// refuses every write of the table lets it through, and refuses a mark that has work to do.
TEST_F(AITest, AMarkThatChangesNothingWritesNothing) {
  ASSERT_FALSE(
      db_.Exec("CREATE TRIGGER `no_model_writes` BEFORE UPDATE ON `hvn_ai_model` FOR EACH ROW "
               "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'a model row was written'"));
  EXPECT_FALSE(Run(store.usage.AISetModelIsDefault(5)));
  auto err = Run(store.usage.AISetModelIsDefault(6));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("a model row was written"), std::string::npos) << err.Text();
  EXPECT_EQ(defaults(), "5:1 6:0 7:0 8:0 ");
  // The mark is one statement of its own, outside any transaction.
  for (const char* kind : {"SELECT", "START", "COMMIT"}) {
    EXPECT_TRUE(statementsOf([&] { (void)Run(store.usage.AISetModelIsDefault(5)); }, kind).empty())
        << kind;
  }
}

// The mark writes the flag and nothing else: what an administrator changed in a model's row
// after a stream read it stays, and so do edits made while marks run.
TEST_F(AITest, AnAdministratorsEditSurvivesTheMark) {
  auto read = modeltest::Blocking(store.reads.AIGetModelByID(6));  // a stream starts with model 6
  ASSERT_TRUE(read) << read.Err().Text();
  ASSERT_FALSE(
      db_.Exec("UPDATE `hvn_ai_model` SET `title` = 'Renamed', `model` = 'cloud-xl', "
               "`description` = 'edited', `aiid` = 2 WHERE `id` = 6"));
  std::vector<std::string> sent =
      statementsOf([&] { EXPECT_FALSE(Run(store.usage.AISetModelIsDefault(6))); }, "UPDATE");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0],
            "UPDATE `hvn_ai_model` SET `hvn_ai_model`.`isdefault` = (`hvn_ai_model`.`id` = 6) "
            "WHERE NOT (`hvn_ai_model`.`isdefault` <=> (`hvn_ai_model`.`id` = 6))");
  auto row = db_.Select(
      "SELECT `aiid`, `model`, `title`, `description`, `isdefault` FROM `hvn_ai_model` "
      "WHERE `id` = 6");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)[0], (testdb::Database::Row{"2", "cloud-xl", "Renamed", "edited", "1"}));

  // Marks of every model run while an administrator renames them one after another.
  constexpr int kEdits = 60;
  std::atomic<bool> editing{true};
  std::thread marks([&] {
    for (int i = 0; editing; ++i) {
      if (auto err = Run(store.usage.AISetModelIsDefault(5 + i % 4))) ADD_FAILURE() << err.Text();
    }
  });
  for (int i = 0; i < kEdits; ++i) {
    ASSERT_FALSE(db_.Exec("UPDATE `hvn_ai_model` SET `title` = 'edit " + std::to_string(i) +
                          "' WHERE `id` = " + std::to_string(5 + i % 4)));
  }
  editing = false;
  marks.join();
  EXPECT_EQ(db_.Scalar("SELECT GROUP_CONCAT(`title` ORDER BY `id`) FROM `hvn_ai_model`"),
            "edit 56,edit 57,edit 58,edit 59");
  EXPECT_EQ(db_.Scalar("SELECT SUM(`isdefault`) FROM `hvn_ai_model`"), "1");
}

// A stream's prompt and model come in one statement, shared by the streams of one loop that
// ask for the same two in the same turn, each told its own answer. Where one of them is
// missing, the reads on their own say which: the missing prompt and the missing model fail
// apart.
TEST_F(AITest, LookupsAskedTogetherShareOneStatement) {
  constexpr int kStreams = 200;
  std::map<std::string, std::vector<std::string>> told;
  auto stream = [&](int i) -> boost::asio::awaitable<void> {
    const std::string pname = i % 10 == 0 ? "nosuch" : "body_edit";
    const std::int64_t id = i % 10 == 1 ? 404 : 5;
    std::shared_ptr<const models::PromptAndModel> got = co_await store.reads.Lookup(pname, id);
    const auto& [p, m] = *got;
    told["prompt " + pname].push_back(p ? p->DFPrompt : p.Err().Text());
    told["model " + std::to_string(id)].push_back(m ? m->Model + " " + m->AI.APIKey
                                                    : m.Err().Text());
  };
  std::vector<std::string> sent = statementsOf([&] {
    boost::asio::io_context loop(1);
    for (int i = 0; i < kStreams; ++i) {
      boost::asio::co_spawn(loop, stream(i), boost::asio::detached);
    }
    loop.run();
  });
  // One joined read for each of the three pairs, and for each of the two with a row missing,
  // the prompt's and the model's reads.
  ASSERT_EQ(sent.size(), 7u);
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(),
                          [](const std::string& sql) {
                            return sql.find(" CROSS JOIN ") != std::string::npos;
                          }),
            3);
  const auto joined = std::find_if(sent.begin(), sent.end(), [](const std::string& sql) {
    return sql.find("= 'body_edit' AND `hvn_ai_model`.`id` = 5") != std::string::npos;
  });
  ASSERT_NE(joined, sent.end());
  EXPECT_EQ(*joined,
            "SELECT `hvn_ai_prompt`.*,`hvn_ai_model`.*,`hvn_ai`.*,(NOT EXISTS (SELECT 1 FROM "
            "`hvn_ai_model` AS `others` WHERE NOT (`others`.`isdefault` <=> (`others`.`id` = "
            "5)))) FROM `hvn_ai_prompt` CROSS JOIN `hvn_ai_model` LEFT JOIN `hvn_ai` ON "
            "`hvn_ai_model`.`aiid` = `hvn_ai`.`id` WHERE `hvn_ai_prompt`.`pname` = 'body_edit' "
            "AND `hvn_ai_model`.`id` = 5 ORDER BY `hvn_ai_prompt`.`id` LIMIT 1");
  const std::map<std::string, std::pair<std::string, std::size_t>> want = {
      {"prompt body_edit", {"请润色正文", kStreams * 9 / 10}},
      {"prompt nosuch", {"record not found", kStreams / 10}},
      {"model 5", {"local-chat sk-local-0002", kStreams * 9 / 10}},
      {"model 404", {"record not found", kStreams / 10}},
  };
  ASSERT_EQ(told.size(), want.size());
  for (const auto& [key, answer] : want) {
    EXPECT_EQ(told[key], std::vector<std::string>(answer.second, answer.first)) << key;
  }
}

// A shared read gives every stream rows read after it asked: streams that asked before the
// read went out see an edit made before it went out, and a stream that asks once it has gone
// out gets a read of its own.
TEST_F(AITest, ALookupAskedAfterTheSharedReadWentOutReadsAgain) {
  std::vector<std::string> told;  // "stream: prompt"
  const auto setPrompt = [&](const std::string& text) {
    ASSERT_FALSE(db_.Exec("UPDATE `hvn_ai_prompt` SET `prompt` = '" + text +
                          "' WHERE `pname` = 'body_edit'"));
  };
  auto ask = [&](std::string stream) -> boost::asio::awaitable<void> {
    common::Result<models::AIPrompt> p = (co_await store.reads.Lookup("body_edit", 5))->prompt;
    told.push_back(stream + ": " + (p ? p->Prompt : p.Err().Text()));
  };
  auto first = [&]() -> boost::asio::awaitable<void> {
    co_await ask("first");
    // The first stream's answer has come: the read went out before this edit.
    setPrompt("v3");
    co_await ask("third");
  };
  std::vector<std::string> sent = statementsOf([&] {
    boost::asio::io_context loop(1);
    setPrompt("v2");
    boost::asio::co_spawn(loop, first(), boost::asio::detached);
    boost::asio::co_spawn(loop, ask("second"), boost::asio::detached);
    loop.run();
  });
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_EQ(told, (std::vector<std::string>{"first: v2", "second: v2", "third: v3"}));
}

}  // namespace
