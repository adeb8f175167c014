/*
 * Runs an orm::Session against a real database server and checks what reaches the tables, what
 * comes back and what is logged. Many tests use a fixture that fills one table and opens a session
 * whose log goes to a capture object; others open sessions of their own with changed limits,
 * prefixes or users. Record types list their columns in a static table, from which the session
 * builds statements and fills fields. The helper database object reads results back outside the
 * session under test. Later tests run the coroutine calls on event loops and watch the connection
 * counts.
 */
#include "orm/session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "db/tcp_proxy.hpp"
#include "db/testdb.hpp"

namespace {

using namespace std::chrono_literals;

// Small has eight bits while its column is an int, so a stored number may not fit; one test below
// depends on that. The table's "extra" and "created" columns have no field here, which lets the
// tests check that reads skip them and that Save leaves "extra" alone.
struct Item {
  std::int64_t ID = 0;
  std::string Name;
  std::string Note;
  std::uint8_t Small = 0;
  double Ratio = 0;

  static const orm::ColumnTable<Item>& Columns() {
    // Built on the first call and shared from then on. C++ guards the set-up of a local static, so
    // several threads may make that first call together. "items" is the base name; a session puts
    // its table prefix in front of it.
    static const orm::ColumnTable<Item> table{
        "items",
        {orm::Col("id", &Item::ID, orm::kPrimaryKey), orm::Col("name", &Item::Name),
         orm::Col("note", &Item::Note), orm::Col("small", &Item::Small),
         orm::Col("ratio", &Item::Ratio)}};
    return table;
  }
};

// A reading of the same table by a record that names a column the table lacks.
struct ItemView {
  std::int64_t ID = 0;
  std::string Name;
  // Starts at 7 and not 0, so a test can tell a field left alone from one that was reset.
  std::int64_t Absent = 7;

  static const orm::ColumnTable<ItemView>& Columns() {
    // "NAME" differs in case from the table's "name", and "absent" is in no table. No column is
    // marked as the key here.
    static const orm::ColumnTable<ItemView> table{
        "items",
        {orm::Col("id", &ItemView::ID), orm::Col("NAME", &ItemView::Name),
         orm::Col("absent", &ItemView::Absent)}};
    return table;
  }
};

// A row that names a row of another table by that table's key; both tables have a "name".
struct Book {
  std::int64_t ID = 0;
  // Read as 0 when the column is NULL, like other numbers.
  std::int64_t ShelfID = 0;
  std::string Name;

  static const orm::ColumnTable<Book>& Columns() {
    static const orm::ColumnTable<Book> table{
        "books",
        {orm::Col("id", &Book::ID, orm::kPrimaryKey), orm::Col("shelf_id", &Book::ShelfID),
         orm::Col("name", &Book::Name)}};
    return table;
  }
};

// Shares the column names "id" and "name" with Book, so a row of the two joined holds each name
// twice and cannot be split by name alone.
struct Shelf {
  std::int64_t ID = 0;
  std::string Name;
  std::string Note;

  static const orm::ColumnTable<Shelf>& Columns() {
    static const orm::ColumnTable<Shelf> table{
        "shelves",
        {orm::Col("id", &Shelf::ID, orm::kPrimaryKey), orm::Col("name", &Shelf::Name),
         orm::Col("note", &Shelf::Note)}};
    return table;
  }
};

// Many tests count on these rows: 1 and 3 are both named 'b', row 1 has NULL in three columns, and
// the highest key is 3, so the next generated one is 4. The rows go in as 3, 1, 2, so insertion
// order and key order differ. A change here means checking the expected numbers in the tests.
constexpr const char* kItemsTable = R"(
CREATE TABLE `items` (
  `id` bigint NOT NULL AUTO_INCREMENT,
  `name` varchar(100) NOT NULL DEFAULT '',
  `note` longtext,
  `small` int DEFAULT NULL,
  `ratio` double DEFAULT NULL,
  `extra` varchar(20) DEFAULT 'not in the record',
  `created` datetime DEFAULT '2024-01-02 03:04:05',
  PRIMARY KEY (`id`)
) DEFAULT CHARSET=utf8mb4;
INSERT INTO `items` (`id`, `name`, `note`, `small`, `ratio`) VALUES
  (3, 'b', 'third', 3, 0.5), (1, 'b', NULL, NULL, NULL), (2, 'a', 'second', 2, 2.25);
)";

// Collects the statement log of one session.
class LogCapture {
 public:
  // The callback holds a pointer to this object, which must therefore outlive any session that
  // logs to it.
  orm::LogSink Sink() {
    return [this](std::string_view e) {
      // Sessions are called from several threads, so entries can arrive at the same time.
      std::lock_guard lock(mu_);
      text_ += e;
    };
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  // Takes no lock itself: Text() does, and locking a std::mutex twice on one thread is undefined.
  bool Contains(std::string_view part) const { return Text().find(part) != std::string::npos; }
  void Clear() {
    std::lock_guard lock(mu_);
    text_.clear();
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  std::string text_;
};

// Builds the config for a session that logs to the given capture. ASSERT macros cannot be used in
// a function that returns a value, so a DSN that does not parse is reported by EXPECT and the
// config goes on with its default DSN.
orm::Config configFor(const std::string& dsn_text, LogCapture& log,
                      orm::LogLevel level = orm::LogLevel::Warn) {
  orm::Config cfg;
  auto dsn = orm::ParseDsn(dsn_text);
  EXPECT_TRUE(dsn) << dsn.Err().Text();
  if (dsn) {
    cfg.dsn = *dsn;
  }
  cfg.log.level = level;
  cfg.log.colorful = false;
  cfg.log.sink = log.Sink();
  return cfg;
}

// Gives a name only while a test is running, as gtest has no current test otherwise. The fixture's
// member initialiser may call it because gtest sets the current test before it builds the fixture.
std::string testName() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

class SessionTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the bodies can use session_ without
  // checking it for null.
  void SetUp() override {
    // Mind the two senses of truth used throughout: an error object is true when something failed,
    // hence ASSERT_FALSE, while a result such as the one from Open is true when it holds a value.
    ASSERT_FALSE(db_.Err()) << db_.Err().Text();
    ASSERT_FALSE(db_.Exec(kItemsTable)) << "items table";
    auto s = orm::Session::Open(configFor(db_.Dsn(), log_));
    ASSERT_TRUE(s) << s.Err().Text();
    session_ = *s;
  }

  // The order of these members matters: they are destroyed from last to first, so the fixture lets
  // go of the session while its log capture and its database still exist.
  testdb::Database db_{testName(), testdb::Options{"hvn_", false}};
  LogCapture log_;
  std::shared_ptr<orm::Session> session_;
};

TEST_F(SessionTest, FirstOrdersByTheCallersOrderThenTheKey) {
  // Rows 1 and 3 both match; with no order given the key decides, so row 1 wins although row 3 was
  // inserted first.
  auto first = session_->First<Item>(orm::Where("name = ?", "b"));
  ASSERT_TRUE(first) << first.Err().Text();
  EXPECT_EQ(first->ID, 1);

  // Row 3 has ratio 0.5 and row 1 has NULL. The server sorts NULL below any number, so it comes
  // last in descending order.
  auto by_order = session_->First<Item>(orm::Where("name = ?", "b"), orm::Desc("ratio"));
  ASSERT_TRUE(by_order) << by_order.Err().Text();
  EXPECT_EQ(by_order->ID, 3);

  auto any = session_->First<Item>();
  ASSERT_TRUE(any);
  EXPECT_EQ(any->ID, 1);
}

TEST_F(SessionTest, FirstWithoutARowIsRecordNotFoundAndLogged) {
  auto none = session_->First<Item>(orm::Where("name = ?", "nobody"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.Err().Text(), "record not found");
  // The kind is tested apart from the text: a missing row is kNotFound and must not pass for a
  // database failure.
  EXPECT_TRUE(orm::IsRecordNotFound(none.Err()));
  EXPECT_TRUE(none.Err().Is(common::Errc::kNotFound));
  EXPECT_FALSE(none.Err().Is(common::Errc::kDatabase));
  EXPECT_TRUE(log_.Contains("record not found")) << log_.Text();
  // The log shows the bound value written in, and the key order and limit that First adds to the
  // condition.
  EXPECT_TRUE(log_.Contains("WHERE name = 'nobody' ORDER BY `items`.`id` LIMIT 1")) << log_.Text();
}

TEST_F(SessionTest, ReadsMapColumnsByNameAndLeaveZeroValues) {
  auto rows = session_->Find<Item>(orm::Where("id IN (?, ?)", 1, 2));
  ASSERT_TRUE(rows) << rows.Err().Text();
  ASSERT_EQ(rows->size(), 2u);
  // Find was given no order and SQL promises none without ORDER BY, so the rows are sorted before
  // they are compared by index.
  std::sort(rows->begin(), rows->end(), [](const Item& a, const Item& b) { return a.ID < b.ID; });
  // NULL columns leave zero values; "extra" and "created" are ignored.
  EXPECT_EQ((*rows)[0].Name, "b");
  EXPECT_EQ((*rows)[0].Note, "");
  EXPECT_EQ((*rows)[0].Small, 0);
  EXPECT_EQ((*rows)[0].Ratio, 0);
  EXPECT_EQ((*rows)[1].Name, "a");
  EXPECT_EQ((*rows)[1].Note, "second");
  EXPECT_EQ((*rows)[1].Small, 2);
  EXPECT_EQ((*rows)[1].Ratio, 2.25);

  // Column names match without regard to case; a column the table lacks leaves the
  // field as a fresh record has it.
  auto view = session_->First<ItemView>(orm::Where("id = ?", 2));
  ASSERT_TRUE(view) << view.Err().Text();
  EXPECT_EQ(view->Name, "a");
  EXPECT_EQ(view->Absent, 7);

  auto all = session_->Find<Item>();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);
  auto none = session_->Find<Item>(orm::Where("id > ?", 100));
  // Unlike First, which reports a missing row as an error, Find succeeds with an empty list.
  ASSERT_TRUE(none) << "an empty result is no error";
  EXPECT_TRUE(none->empty());
}

TEST_F(SessionTest, LongTextsArriveWhole) {
  // Growing lengths across rows make every row outgrow the buffers of the one before.
  const std::string sizes[] = {std::string(10, 'x'), std::string(300, 'y'), std::string(70000, 'z'),
                               std::string(3 << 20, 'w'), std::string(5, 'v')};
  // The lengths run from 10 bytes up to 3 << 20, which is 3145728, and then drop to 5. The short
  // last row would show leftovers of the long one if a buffer were reused with the wrong length.
  for (const auto& s : sizes) {
    Item item;
    item.Name = "long";
    item.Note = s;
    ASSERT_TRUE(session_->Insert(item));
  }
  auto rows = session_->Query("SELECT `note` FROM `items` WHERE `name` = ? ORDER BY `id`",
                              {orm::Value(std::string("long"))});
  ASSERT_TRUE(rows) << rows.Err().Text();
  // Generated keys rise with each insert and the query sorts by them, so row i belongs to
  // sizes[i].
  ASSERT_EQ(rows->values.size(), std::size(sizes));
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    EXPECT_EQ(std::get<std::string>(rows->values[i][0]), sizes[i]) << "row " << i;
  }
}

TEST_F(SessionTest, ValuesAreBoundNeverSpliced) {
  // Pasted into the statement, this text would close the literal and add a condition that is true
  // for all rows. Bound as a value it is just a name that no row has.
  const std::string hostile = "x' OR '1'='1";
  auto none = session_->Find<Item>(orm::Where("name = ?", hostile));
  ASSERT_TRUE(none) << none.Err().Text();
  EXPECT_TRUE(none->empty());

  Item item;
  // The name is used twice, once as a stored value and once as a search value, so its quotes and
  // backslash must survive both ways.
  item.Name = "q`\"'\\;--";
  item.Note = "DROP TABLE items; -- 🙂";
  ASSERT_TRUE(session_->Insert(item));
  auto back = session_->First<Item>(orm::Where("name = ?", item.Name));
  ASSERT_TRUE(back) << back.Err().Text();
  EXPECT_EQ(back->Note, item.Note);
}

TEST_F(SessionTest, IdentifiersAreQuotedWhole) {
  // A backquote inside a name is doubled; otherwise it would end the quoted identifier early.
  EXPECT_EQ(orm::QuoteIdentifier("a`b"), "`a``b`");
  EXPECT_EQ(orm::Qualified("hvn_ai", "id"), "`hvn_ai`.`id`");
  ASSERT_FALSE(
      db_.Exec("CREATE TABLE `we``ird; x` (`id` bigint, `name` text);"
               "INSERT INTO `we``ird; x` VALUES (4, 'w')"));
  // FindRows takes the bare table name and does the quoting itself, so the backquote is single
  // here and doubled in the hand-written SQL above.
  auto w = session_->FindRows("we`ird; x", orm::Where("id = ?", 4));
  ASSERT_TRUE(w) << w.Err().Text();
  ASSERT_EQ(w->values.size(), 1u);
  EXPECT_EQ(w->columns, (std::vector<std::string>{"id", "name"}));
  EXPECT_EQ(w->values[0][1], orm::Value(std::string("w")));
  // The session logs at warn level, where quick statements that succeed leave no trace.
  EXPECT_TRUE(log_.Text().empty()) << log_.Text();

  // A record's table is the session's prefix followed by its base name, quoted whole.
  ASSERT_FALSE(
      db_.Exec("CREATE TABLE `p``x_items` LIKE `items`;"
               "INSERT INTO `p``x_items` (`id`, `name`) VALUES (8, 'prefixed')"));
  orm::Config cfg = configFor(db_.Dsn(), log_);
  cfg.table_prefix = "p`x_";
  auto prefixed = orm::Session::Open(cfg);
  ASSERT_TRUE(prefixed) << prefixed.Err().Text();
  // TableName returns the joined name unquoted; the single backquote shows that quoting is a later
  // step.
  EXPECT_EQ((*prefixed)->TableName<Item>(), "p`x_items");
  auto item = (*prefixed)->First<Item>(orm::Where("name = ?", "prefixed"));
  ASSERT_TRUE(item) << item.Err().Text();
  EXPECT_EQ(item->ID, 8);
}

TEST_F(SessionTest, InsertLeavesAZeroKeyToTheDatabase) {
  Item fresh;
  fresh.Name = "fresh";
  // With ID 0 the database picks the key. The fixture's highest is 3, so this row gets 4, which
  // Insert both returns and writes back into the record; that is why it takes the record by
  // reference.
  auto id = session_->Insert(fresh);
  ASSERT_TRUE(id) << id.Err().Text();
  EXPECT_EQ(*id, 4u);
  EXPECT_EQ(fresh.ID, 4);

  Item chosen;
  // A key other than 0 is sent as it stands.
  chosen.ID = 40;
  chosen.Name = "chosen";
  ASSERT_TRUE(session_->Insert(chosen));
  EXPECT_EQ(chosen.ID, 40);
  EXPECT_EQ(db_.Scalar("SELECT `name` FROM `items` WHERE `id` = 40"), "chosen");

  // The record still carries key 40, so a second insert collides with the first.
  auto dup = session_->Insert(chosen);
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.Err().Text().find("Duplicate entry"), std::string::npos) << dup.Err().Text();
}

TEST_F(SessionTest, UpdateAndSave) {
  // Matches rows 1 and 3. Their "small" values were NULL and 3, so both really change and the
  // count is 2.
  auto changed =
      session_->Update<Item>({{"small", orm::Value(std::int64_t{9})}}, orm::Where("name = ?", "b"));
  ASSERT_TRUE(changed) << changed.Err().Text();
  EXPECT_EQ(*changed, 2u);

  // An empty condition is refused instead of being read as "all rows". The count below proves that
  // nothing was written: the two nines are still there, not zeros.
  auto refused = session_->Update<Item>({{"small", orm::Value(std::int64_t{0})}}, orm::Cond{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.Err().Text(), orm::kMissingWhere);
  EXPECT_EQ(db_.Scalar("SELECT COUNT(*) FROM `items` WHERE `small` = 9"), "2");

  auto item = session_->First<Item>(orm::Where("id = ?", 2));
  ASSERT_TRUE(item);
  item->Name = "renamed";
  item->Note = "";
  item->Ratio = -1.5;
  // Save finds the row by the record's key and writes the fields as they are now, so the cleared
  // note replaces 'second'.
  auto saved = session_->Save(*item);
  ASSERT_TRUE(saved) << saved.Err().Text();
  EXPECT_EQ(*saved, 1u);
  auto rows = db_.Select("SELECT `name`, `note`, `ratio`, `extra` FROM `items` WHERE `id` = 2");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0][0], "renamed");
  EXPECT_EQ((*rows)[0][1], "");
  EXPECT_EQ((*rows)[0][2], "-1.5");
  EXPECT_EQ((*rows)[0][3], "not in the record") << "only the record's columns are written";
}

TEST_F(SessionTest, ValuesThatDoNotFitAreErrorsNotWrappedNumbers) {
  // 300 fits the int column but not the eight-bit field, whose highest value is 255. A plain cast
  // would wrap it to 300 - 256 = 44; the read must fail instead and name the column.
  ASSERT_FALSE(db_.Exec("UPDATE `items` SET `small` = 300 WHERE `id` = 3"));
  auto item = session_->First<Item>(orm::Where("id = ?", 3));
  ASSERT_FALSE(item);
  EXPECT_NE(item.Err().Text().find("small"), std::string::npos) << item.Err().Text();
}

// A connection keeps the statements it ran prepared; a kept one follows changes of its table
// and one that failed is prepared afresh.
TEST_F(SessionTest, KeptStatementsFollowTheirTable) {
  const std::string sql = "SELECT * FROM `items` WHERE `id` = ?";
  // The first pass prepares the statement and the second can run the kept one. Five columns of the
  // record plus "extra" and "created" make seven.
  for (int i = 0; i < 2; ++i) {
    auto rows = session_->Query(sql, {std::int64_t{1}});
    ASSERT_TRUE(rows) << rows.Err().Text();
    EXPECT_EQ(rows->columns.size(), 7u);
  }
  ASSERT_FALSE(db_.Exec("ALTER TABLE `items` ADD COLUMN `later` int NOT NULL DEFAULT 7"));
  // The statement text is unchanged but its result now has one more column, so a column list
  // remembered from the first runs would be out of date.
  auto wider = session_->Query(sql, {std::int64_t{1}});
  ASSERT_TRUE(wider) << wider.Err().Text();
  ASSERT_EQ(wider->columns.size(), 8u);
  EXPECT_EQ(wider->columns.back(), "later");
  ASSERT_EQ(wider->values.size(), 1u);
  EXPECT_EQ(wider->values[0].back(), orm::Value(std::int64_t{7}));
  // Changing the type turns the stored number 7 into the text '7'. The value must now arrive as a
  // string, which fails if the kept statement still expects an integer.
  ASSERT_FALSE(db_.Exec("ALTER TABLE `items` MODIFY `later` varchar(10) NOT NULL DEFAULT 'x'"));
  auto retyped = session_->Query(sql, {std::int64_t{1}});
  ASSERT_TRUE(retyped) << retyped.Err().Text();
  ASSERT_EQ(retyped->values.size(), 1u);
  EXPECT_EQ(retyped->values[0].back(), orm::Value(std::string("7")));

  ASSERT_FALSE(db_.Exec("RENAME TABLE `items` TO `items_away`"));
  // With the table gone the statement fails. Once the table is back, the same text must work again
  // and not repeat the old failure.
  EXPECT_FALSE(session_->Query(sql, {std::int64_t{1}}));
  ASSERT_FALSE(db_.Exec("RENAME TABLE `items_away` TO `items`"));
  auto back = session_->Query(sql, {std::int64_t{1}});
  ASSERT_TRUE(back) << back.Err().Text();
  EXPECT_EQ(back->values.size(), 1u);
}

TEST_F(SessionTest, StatementErrorsComeBackWithTheServersText) {
  auto wrong_args = session_->Query("SELECT * FROM `items` WHERE id = ? AND name = ?",
                                    {orm::Value(std::int64_t{1})});
  ASSERT_FALSE(wrong_args);
  // The values are counted against the placeholders. The resulting error is not of the kind
  // kDatabase, as the check further down shows, unlike an error the server sends.
  EXPECT_NE(wrong_args.Err().Text().find("expected 2 arguments, got 1"), std::string::npos);

  auto missing = session_->FindRows("no_such_table");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.Err().Text().find("Error 1146 (42S02)"), std::string::npos)
      << missing.Err().Text();
  // Every server error is a database failure to whoever asks for the kind, and nothing
  // else; the number stays in the code.
  EXPECT_TRUE(missing.Err().Is(common::Errc::kDatabase));
  EXPECT_FALSE(missing.Err().Is(common::Errc::kNotFound));
  EXPECT_EQ(missing.Err().Code().value(), 1146);
  EXPECT_FALSE(wrong_args.Err().Is(common::Errc::kDatabase));
  EXPECT_TRUE(log_.Contains("Error 1146")) << log_.Text();

  // The session is still good afterwards.
  EXPECT_TRUE(session_->First<Item>());
}

TEST_F(SessionTest, ConnectionSpeaksUtf8mb4WhenUtf8IsAsked) {
  // The fixture names charset=utf8, as the service does at start.
  auto charset = session_->Query("SELECT @@character_set_client, @@character_set_results");
  // The server's own "utf8" stores at most three bytes per character, too few for emoji, so the
  // session asks for utf8mb4 although the DSN says utf8.
  ASSERT_TRUE(charset) << charset.Err().Text();
  EXPECT_EQ(std::get<std::string>(charset->values[0][0]), "utf8mb4");
  EXPECT_EQ(std::get<std::string>(charset->values[0][1]), "utf8mb4");

  Item item;
  item.Name = "emoji";
  // The emoji and the last two ideographs take four bytes each in UTF-8.
  item.Note = "表情 🙂🎉 扩展 𠀀𠀁";
  ASSERT_TRUE(session_->Insert(item));
  auto back = session_->First<Item>(orm::Where("name = ?", "emoji"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Note, item.Note);
  // Reading back through the same session could hide a conversion that goes wrong once each way.
  // Comparing the stored bytes in hex, through the helper database, rules that out.
  EXPECT_EQ(db_.Scalar("SELECT HEX(`note`) FROM `items` WHERE `name` = 'emoji'"),
            db_.Scalar("SELECT HEX('表情 🙂🎉 扩展 𠀀𠀁')"));
}

TEST_F(SessionTest, TransactionCommitsOrRollsBack) {
  // The callback's return value decides: an empty error commits, any other rolls back and is
  // returned to the caller.
  auto err = session_->Transaction([](orm::Tx& tx) -> common::Error {
    Item item;
    item.Name = "in tx";
    auto id = tx.Insert(item);
    return id ? common::Error() : id.Err();
  });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(db_.Scalar("SELECT COUNT(*) FROM `items` WHERE `name` = 'in tx'"), "1");

  err = session_->Transaction([](orm::Tx& tx) -> common::Error {
    // The condition matches all rows, so the update really happens inside the transaction before
    // it is undone. Its own failure returns a different text, which keeps the check below from
    // passing for the wrong reason.
    if (!tx.Update<Item>({{"name", orm::Value(std::string("gone"))}}, orm::Where("id > ?", 0))) {
      return common::Error("update failed");
    }
    return common::Error("changed my mind");
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "changed my mind");
  EXPECT_EQ(db_.Scalar("SELECT COUNT(*) FROM `items` WHERE `name` = 'gone'"), "0");
}

// Two transactions that lock rows 1 and 2 in opposite orders. The other one has changed
// many rows, so the server gives up ours; it runs again and commits.
TEST_F(SessionTest, TransactionRunsAgainWhenTheServerBreaksADeadlock) {
  // seq_1_to_50 is a table made up by MariaDB's sequence engine, holding the numbers 1 to 50. The
  // new rows get the keys 11 to 60.
  ASSERT_FALSE(
      db_.Exec("INSERT INTO `items` (`id`, `name`) SELECT `seq` + 10, 'bulk' FROM "
               "seq_1_to_50"));
  // A separate log, so that "Error 1213" in log_ can come only from our own session.
  LogCapture other_log;
  auto other = orm::Session::Open(configFor(db_.Dsn(), other_log));
  ASSERT_TRUE(other) << other.Err().Text();

  // The two flags force the deadlock: neither side asks for its second row before the other holds
  // its first.
  std::atomic<bool> ours_has_1{false};
  std::atomic<bool> theirs_has_2{false};
  auto waitFor = [](const std::atomic<bool>& flag) {
    while (!flag) std::this_thread::sleep_for(1ms);
  };
  common::Error theirs_err;
  std::thread theirs([&] {
    theirs_err = (*other)->Transaction([&](orm::Tx& tx) -> common::Error {
      auto set = [&](const char* cond, int id) {
        return tx.Update<Item>({{"small", orm::Value(std::int64_t{2})}}, orm::Where(cond, id));
      };
      // Changing the 50 bulk rows makes this transaction the heavier one. InnoDB tends to roll
      // back the transaction that has changed fewer rows, so ours is chosen.
      if (!set("id > ?", 10) || !set("id = ?", 2)) return common::Error("theirs: first locks");
      theirs_has_2 = true;
      waitFor(ours_has_1);
      return set("id = ?", 1) ? common::Error() : common::Error("theirs: row 1");
    });
  });

  int runs = 0;
  // Transaction may call this more than once, so whatever it does outside the database, such as
  // counting runs, happens again on each run.
  auto ours = session_->Transaction([&](orm::Tx& tx) -> common::Error {
    ++runs;
    auto set = [&](int id) {
      return tx.Update<Item>({{"ratio", orm::Value(9.5)}}, orm::Where("id = ?", id));
    };
    if (!set(1)) return common::Error("ours: row 1");
    // The meeting is staged on the first run only; the second just takes its locks in turn.
    if (runs == 1) {
      ours_has_1 = true;
      waitFor(theirs_has_2);
    }
    // Hands back the server's own error with its code, where the failure for row 1 gets a new
    // text.
    auto second = set(2);
    return second ? common::Error() : second.Err();
  });
  // The join comes before theirs_err is read, since the other thread writes it without a lock.
  theirs.join();
  EXPECT_FALSE(theirs_err) << theirs_err.Text();
  EXPECT_FALSE(ours) << ours.Text();
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(log_.Contains("Error 1213")) << log_.Text();
  // Row 1 was changed in the first run, rolled back and changed again, so both rows end at 9.5.
  EXPECT_EQ(db_.Scalar("SELECT COUNT(*) FROM `items` WHERE `ratio` = 9.5"), "2");
  // The 50 bulk rows plus rows 1 and 2.
  EXPECT_EQ(db_.Scalar("SELECT COUNT(*) FROM `items` WHERE `small` = 2"), "52");
}

TEST_F(SessionTest, StatementLogAtInfoLevel) {
  LogCapture info;
  auto s = orm::Session::Open(configFor(db_.Dsn(), info, orm::LogLevel::Info));
  ASSERT_TRUE(s) << s.Err().Text();
  ASSERT_TRUE((*s)->First<Item>(orm::Where("name = ?", "a")));
  // Open itself sends this statement, so even a fresh session has logged something at info level.
  EXPECT_TRUE(info.Contains("SELECT VERSION()")) << info.Text();
  EXPECT_TRUE(
      info.Contains("[rows:1] SELECT * FROM `items` WHERE name = 'a' ORDER BY "
                    "`items`.`id` LIMIT 1"))
      << info.Text();
  // The entry names the file of the caller, not a file of the library.
  EXPECT_TRUE(info.Contains("session_test.cpp:")) << info.Text();

  // At warn level a good, fast statement writes nothing.
  log_.Clear();
  ASSERT_TRUE(session_->First<Item>());
  EXPECT_EQ(log_.Text(), "");

  LogCapture slow;
  auto cfg = configFor(db_.Dsn(), slow);
  // Any real statement takes longer than a nanosecond. The threshold is printed with three
  // decimals of a millisecond, so 0.000001ms shows as 0.000ms.
  cfg.log.slow_threshold = 1ns;
  auto marked = orm::Session::Open(cfg);
  ASSERT_TRUE(marked);
  ASSERT_TRUE((*marked)->First<Item>());
  EXPECT_TRUE(slow.Contains("SLOW SQL >= 0.000ms")) << slow.Text();
}

TEST_F(SessionTest, CloseEndsTheSession) {
  EXPECT_FALSE(session_->Closed());
  EXPECT_FALSE(session_->Close());
  EXPECT_TRUE(session_->Closed());
  auto after = session_->First<Item>();
  ASSERT_FALSE(after);
  // The call fails with the closed error and does not open a new connection.
  EXPECT_EQ(after.Err().Text(), orm::kDatabaseClosed);
  boost::asio::io_context loop(1);
  common::Error ping;
  // The lambda's captures live in the lambda object and not in the coroutine, so it has to stay
  // alive until loop.run() returns. The same holds for the other coroutine lambdas below.
  auto ask = [&]() -> boost::asio::awaitable<void> { ping = co_await session_->PingOn(); };
  boost::asio::co_spawn(loop, ask(), boost::asio::detached);
  loop.run();
  EXPECT_EQ(ping.Text(), orm::kDatabaseClosed);
}

TEST(SessionOpen, FailsEagerlyAndLogsTheFailure) {
  testdb::Database db(testName(), testdb::Options{"hvn_", false});
  ASSERT_FALSE(db.Err()) << db.Err().Text();
  // The user may use just this test's database. The two DSNs for it below differ only in the
  // password.
  ASSERT_FALSE(
      db.Exec("CREATE USER IF NOT EXISTS 'orm_open'@'%' IDENTIFIED BY 'right';"
              "GRANT ALL ON `" +
              db.Name() + "`.* TO 'orm_open'@'%'"));
  struct Case {
    std::string dsn;
    const char* part;
  };
  // "Error 20" is the common start of the client's connection errors, such as 2002 and 2003, so
  // the case does not depend on which one is reported.
  const Case cases[] = {
      {"orm_open:wrong@tcp(" + testdb::HostPort() + ")/" + db.Name(), "Access denied"},
      {"root:@tcp(" + testdb::HostPort() + ")/no_such_database_here", "Unknown database"},
      // Nothing listens on port 1 of the loopback address.
      {"root:@tcp(127.0.0.1:1)/" + db.Name(), "Error 20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dsn);
    LogCapture log;
    auto s = orm::Session::Open(configFor(c.dsn, log));
    ASSERT_FALSE(s);
    EXPECT_NE(s.Err().Text().find(c.part), std::string::npos) << s.Err().Text();
    // Open writes the failure to the log as well as returning it.
    EXPECT_TRUE(log.Contains("failed to initialize database")) << log.Text();
  }
  LogCapture log;
  // The same user gets in with the right password, which shows that the first case failed because
  // of its password and not because the user was missing.
  auto good = orm::Session::Open(
      configFor("orm_open:right@tcp(" + testdb::HostPort() + ")/" + db.Name(), log));
  EXPECT_TRUE(good) << good.Err().Text();
  (void)testdb::ExecOnServer("DROP USER IF EXISTS 'orm_open'@'%'");
}

TEST(SessionOpen, PasswordsWithSeparatorCharactersWork) {
  testdb::Database db(testName(), testdb::Options{"hvn_", false});
  ASSERT_FALSE(db.Err()) << db.Err().Text();
  // Contains the characters that separate the parts of a DSN. Splitting at the first "@", for
  // example, would leave "p" as the password and the rest as the address. The CREATE USER
  // statement below repeats the text and has to match it.
  const std::string password = "p@ss:w/rd&#+?=%";
  ASSERT_FALSE(
      db.Exec("CREATE USER IF NOT EXISTS 'orm_pw'@'%' IDENTIFIED BY 'p@ss:w/rd&#+?=%';"
              "GRANT ALL ON `" +
              db.Name() + "`.* TO 'orm_pw'@'%'"));
  LogCapture log;
  auto s = orm::Session::Open(configFor(
      "orm_pw:" + password + "@tcp(" + testdb::HostPort() + ")/" + db.Name() + "?charset=utf8",
      log));
  EXPECT_TRUE(s) << s.Err().Text();
  (void)testdb::ExecOnServer("DROP USER IF EXISTS 'orm_pw'@'%'");
}

// Several threads on one session: each call borrows its own connection.
TEST_F(SessionTest, ConcurrentCallsShareThePool) {
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it while the thread runs; the rest is shared
    // by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Item item;
        item.Name = "t" + std::to_string(t);
        // The lookup uses the key that Insert wrote back into the record, so the row must be
        // visible to whichever connection the read borrows.
        if (!session_->Insert(item) || !session_->First<Item>(orm::Where("id = ?", item.ID))) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0) << log_.Text();
  // The names t0 to t7 match the pattern and the fixture's 'a' and 'b' do not, so 8 * 25 = 200
  // rows are expected.
  EXPECT_EQ(db_.Scalar("SELECT COUNT(*) FROM `items` WHERE `name` LIKE 't%'"),
            std::to_string(kThreads * kEach));
  // Up to eight threads may have borrowed connections at once, but no more than two stay in the
  // pool afterwards.
  EXPECT_LE(session_->IdleConnections(), 2u);
}

// A burst of statements on one event loop: each gets its row, on the few connections the loop
// opens for itself, which stay for the next burst.
TEST_F(SessionTest, ALoopRunsItsStatementsOnAFewConnectionsOfItsOwn) {
  for (int burst = 0; burst < 2; ++burst) {
    // Each round has a loop of its own. The count is 4 after the second round and not 8, so the
    // first loop's connections went away with it.
    boost::asio::io_context loop(1);
    int found = 0;
    auto read = [&]() -> boost::asio::awaitable<void> {
      auto item = co_await session_->FirstOn<Item>(orm::Where("id = ?", 1));
      // A plain int is enough, since one thread runs the loop and with it all fifty coroutines.
      if (item && item->ID == 1) ++found;
    };
    for (int i = 0; i < 50; ++i) boost::asio::co_spawn(loop, read(), boost::asio::detached);
    loop.run();
    EXPECT_EQ(found, 50) << log_.Text();
    EXPECT_EQ(session_->LoopConnections(), 4u) << burst;
  }
  EXPECT_FALSE(session_->Close());
  // Close also drops the connections that loops keep, not just those in the pool.
  EXPECT_EQ(session_->LoopConnections(), 0u);
}

// The server going away and coming back, played by a relay in front of it.
TEST_F(SessionTest, ReconnectsWhenTheServerComesBack) {
  testdb::TcpProxy proxy(testdb::Port());
  // Port 0 would mean that the relay is not listening.
  ASSERT_NE(proxy.Port(), 0);
  LogCapture log;
  auto cfg = configFor("root:@tcp(" + proxy.HostPort() + ")/" + db_.Name() + "?charset=utf8", log);
  // Room for both connections opened below; a smaller limit would not keep the two that the test
  // counts.
  cfg.max_idle = 2;
  auto s = orm::Session::Open(cfg);
  ASSERT_TRUE(s) << s.Err().Text();
  orm::Session& session = **s;
  // Two connections in the pool: one held by the transaction, one for the read beside it.
  auto warm = session.Transaction([&](orm::Tx& tx) -> common::Error {
    // Goes through the session and not through tx, so it needs a second connection while the
    // transaction holds the first.
    auto other = session.First<Item>();
    auto mine = tx.First<Item>();
    return other && mine ? common::Error() : common::Error("read failed");
  });
  ASSERT_FALSE(warm) << warm.Text();
  EXPECT_EQ(session.IdleConnections(), 2u);

  proxy.Stop();
  auto down = session.First<Item>();
  ASSERT_FALSE(down);
  // Whether the old connection is found lost (2006, 2013) or a new one cannot be made (2002,
  // 2003), the number starts with 20.
  EXPECT_NE(down.Err().Text().find("Error 20"), std::string::npos) << down.Err().Text();
  EXPECT_TRUE(log.Contains(down.Err().Text())) << log.Text();
  Item lost;
  lost.Name = "while down";
  EXPECT_FALSE(session.Insert(lost));
  // A transaction whose callback does nothing must fail too when the server cannot be reached.
  EXPECT_TRUE(session.Transaction([](orm::Tx&) { return common::Error(); }));

  ASSERT_TRUE(proxy.Start());
  // The session is used again as it is: the caller does not reopen it after the outage.
  auto back = session.First<Item>();
  ASSERT_TRUE(back) << back.Err().Text();
  EXPECT_EQ(back->ID, 1);
  EXPECT_TRUE(session.Insert(lost));
  // Exactly one row: the insert that failed during the outage was not sent later on its own.
  EXPECT_EQ(db_.Scalar("SELECT COUNT(*) FROM `items` WHERE `name` = 'while down'"), "1");
}

TEST_F(SessionTest, ConnectionsKilledByTheServerAreReplaced) {
  LogCapture log;
  auto s = orm::Session::Open(configFor(db_.Dsn(), log));
  ASSERT_TRUE(s) << s.Err().Text();
  // Asks for the server's number of the connection in use, which then goes back to the pool to be
  // killed there.
  auto id = (*s)->Query("SELECT CONNECTION_ID()");
  ASSERT_TRUE(id);
  std::uint64_t connection = 0;
  // FromValue returns an error object, so false means that the number was converted.
  ASSERT_FALSE(orm::FromValue(id->values[0][0], connection));
  // Sent outside the session, so the session learns nothing of it until it next uses the
  // connection.
  ASSERT_FALSE(testdb::ExecOnServer("KILL CONNECTION " + std::to_string(connection)));
  // The pooled connection is dead; the call goes through on a new one.
  auto after = (*s)->First<Item>();
  EXPECT_TRUE(after) << after.Err().Text() << "\n" << log.Text();
  EXPECT_TRUE(log.Contains("dropped a broken connection")) << log.Text();
}

// The same on an event loop that keeps a single connection: the read that finds its kept
// connection killed runs again on a new one, which takes the killed one's place.
TEST_F(SessionTest, ALoopReadsAgainOnANewConnectionWhenItsKeptOneWasKilled) {
  LogCapture log;
  orm::Config cfg = configFor(db_.Dsn(), log);
  // With a single connection to choose from, the next read has to meet the killed one.
  cfg.loop_connections = 1;
  auto s = orm::Session::Open(cfg);
  ASSERT_TRUE(s) << s.Err().Text();
  orm::Session& session = **s;
  boost::asio::io_context loop(1);
  std::vector<std::string> told;
  auto reads = [&]() -> boost::asio::awaitable<void> {
    auto id = co_await session.QueryOn("SELECT CONNECTION_ID()", {});
    std::uint64_t connection = 0;
    if (!id || orm::FromValue(id->values[0][0], connection)) {
      told.push_back("no id");
      co_return;
    }
    for (int round = 0; round < 3; ++round) {
      // This call blocks the loop's thread, which does no harm here as no other coroutine is
      // waiting on it.
      if (testdb::ExecOnServer("KILL CONNECTION " + std::to_string(connection))) co_return;
      // A statement kept prepared goes out at once and meets the killed connection.
      auto item = co_await session.FirstOn<Item>(orm::Where("id = ?", 1));
      told.push_back(item ? "item " + std::to_string(item->ID) : item.Err().Text());
      // The read moved to a new connection, so its number is fetched again; the next round would
      // otherwise kill one that is already gone.
      id = co_await session.QueryOn("SELECT CONNECTION_ID()", {});
      if (!id || orm::FromValue(id->values[0][0], connection)) co_return;
    }
  };
  boost::asio::co_spawn(loop, reads(), boost::asio::detached);
  // The limit turns a read that never finishes into a failed check instead of a hung test.
  loop.run_for(std::chrono::seconds(10));
  // Three rounds, so three kills and three good reads. An error text or a missing entry shows at
  // which round it went wrong.
  EXPECT_EQ(told, std::vector<std::string>(3, "item 1")) << log.Text();
  EXPECT_TRUE(log.Contains("reading again on a new one")) << log.Text();
  // The new connection replaced the killed one and was not added beside it.
  EXPECT_EQ(session.LoopConnections(), 1u);
}

// Event loops on threads of their own, as a service runs them.
class Loops {
 public:
  explicit Loops(int n) {
    for (int i = 0; i < n; ++i) {
      auto& loop = loops_.emplace_back(std::make_unique<boost::asio::io_context>(1));
      // Without the guard, run() would return as soon as its loop had nothing to do, and work
      // spawned later would never run.
      guards_.emplace_back(boost::asio::make_work_guard(*loop));
    }
    // The thread gets the loop's own address, which stays valid because each loop is on the heap;
    // only the pointers in the vector move when it grows.
    for (auto& loop : loops_) threads_.emplace_back([l = loop.get()] { l->run(); });
  }
  // Drops the guards, stops the loops and joins the threads, in that order: joining first would
  // wait for loops that never end, and destroying a thread that was not joined ends the program.
  // Work still pending when a loop stops is abandoned.
  ~Loops() {
    guards_.clear();
    for (auto& loop : loops_) loop->stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::io_context& operator[](std::size_t i) { return *loops_[i]; }

 private:
  // Declared first so that it is destroyed last, after the guards that refer to the loops.
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
};

// Waits until done() holds, or the limit passes.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  // done() is called repeatedly, and once more after the wait is over, so it must bear being
  // called again after it has returned true. The extra call also counts a result that arrives just
  // at the limit.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  return done();
}

// The connections of every loop together stay within the budget, and the budget's last one is
// a write's: reads that pile up on two loops never hold it, and a write beside them gets it at
// once.
TEST_F(SessionTest, ReadsOfEveryLoopStayWithinTheBudgetAndLeaveAWriteItsConnection) {
  LogCapture log;
  orm::Config cfg = configFor(db_.Dsn(), log);
  // Two connections for reads and the last one for a write.
  cfg.max_connections = 3;
  auto s = orm::Session::Open(cfg);
  ASSERT_TRUE(s) << s.Err().Text();
  orm::Session& session = **s;
  // Open leaves a connection in the pool for blocking calls, and it would count against the
  // budget. Closing it leaves the counts below to the loops alone.
  session.CloseIdleBlocking();
  // Declared after the session, so the loop threads are joined before the session goes away.
  Loops loops(2);
  constexpr int kReads = 12;
  std::atomic<int> read{0};
  // The sleep holds a connection for 50ms. Twelve reads on two connections make six turns, about
  // 300ms in all, which leaves time to watch the queue.
  auto slowRead = [&session, &read]() -> boost::asio::awaitable<void> {
    auto rows = co_await session.QueryOn("SELECT SLEEP(0.05), 1", {});
    if (rows) ++read;
  };
  // Spread evenly, six to a loop, so the limit is tested across loops and not within one.
  for (int i = 0; i < kReads; ++i) {
    boost::asio::co_spawn(loops[i % 2], slowRead(), boost::asio::detached);
  }
  std::atomic<bool> wrote{false};
  auto write = [&session, &wrote]() -> boost::asio::awaitable<void> {
    // The lease says what it is for, and kWrite is what gives access to the connection that reads
    // cannot take. If no lease comes, wrote stays false and the wait below fails.
    auto lease = co_await session.LeaseOn(orm::Use::kWrite);
    if (!lease) co_return;
    wrote = static_cast<bool>(
        co_await lease->Exec("UPDATE `items` SET `note` = 'written' WHERE `id` = 2", {}));
  };
  // The reads take the two connections they may, and no more.
  std::size_t reading = 0;
  // The sampling takes about half of the 300ms that the reads need, so some are still waiting when
  // it ends.
  const auto sampled = std::chrono::steady_clock::now() + 150ms;
  while (std::chrono::steady_clock::now() < sampled) {
    reading = std::max(reading, session.OpenConnections());
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(reading, 2u);
  EXPECT_LT(read.load(), kReads);
  // While they wait for those two, a write goes on the one left for it.
  const auto started = std::chrono::steady_clock::now();
  boost::asio::co_spawn(loops[0], write(), boost::asio::detached);
  // The limit of one second is far below the default wait of ten, as the write should not have to
  // queue behind the reads.
  EXPECT_TRUE(waitFor([&] { return wrote.load(); }, 1s)) << log.Text();
  std::size_t most = 0;
  EXPECT_TRUE(waitFor([&] {
    // The highest count is noted at each poll, so it covers the time when the write and the reads
    // run side by side.
    most = std::max(most, session.OpenConnections());
    return read == kReads;
  })) << log.Text();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_LE(most, 3u);
  EXPECT_EQ(db_.Scalar("SELECT `note` FROM `items` WHERE `id` = 2"), "written");
}

// A read that finds no room waits for it: another loop's idle connection is closed to make it.
// One that never gets room fails once its wait is over, with an error that says it may pass.
TEST_F(SessionTest, AReadWaitsForRoomThatAnotherLoopGivesUp) {
  LogCapture log;
  orm::Config cfg = configFor(db_.Dsn(), log);
  cfg.max_connections = 2;  // one for reads, one for writes
  cfg.connection_wait = 500ms;
  auto s = orm::Session::Open(cfg);
  ASSERT_TRUE(s) << s.Err().Text();
  orm::Session& session = **s;
  session.CloseIdleBlocking();
  Loops loops(2);
  // done is set after err, and the test reads err only once it has seen done. The atomic flag thus
  // makes the plain error object readable from the test's thread.
  struct Told {
    std::atomic<bool> done{false};
    common::Error err;
  };
  // The target comes in as a parameter, so one lambda can serve several reads; what it points to
  // has to outlive the coroutine.
  auto read = [&session](Told* told) -> boost::asio::awaitable<void> {
    auto rows = co_await session.QueryOn("SELECT 1", {});
    if (!rows) told->err = rows.Err();
    told->done = true;
  };
  // Loop 0 keeps the one read connection idle; loop 1's read gets it closed and reads on one of
  // its own.
  Told first, second;
  boost::asio::co_spawn(loops[0], read(&first), boost::asio::detached);
  ASSERT_TRUE(waitFor([&] { return first.done.load(); }));
  EXPECT_FALSE(first.err) << first.err.Text();
  boost::asio::co_spawn(loops[1], read(&second), boost::asio::detached);
  ASSERT_TRUE(waitFor([&] { return second.done.load(); }, 2s));
  EXPECT_FALSE(second.err) << second.err.Text() << log.Text();
  // One and not two: loop 0's idle connection was closed, not kept beside the new one.
  EXPECT_EQ(session.OpenConnections(), 1u);

  // Held by loop 1 for good: loop 0's read waits out its limit.
  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  auto hold = [&session, &holding, &release]() -> boost::asio::awaitable<void> {
    auto lease = co_await session.LeaseOn(orm::Use::kRead);
    holding = static_cast<bool>(lease);
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
    while (!release) {
      pause.expires_after(10ms);
      co_await pause.async_wait(boost::asio::use_awaitable);
    }
  };
  boost::asio::co_spawn(loops[1], hold(), boost::asio::detached);
  ASSERT_TRUE(waitFor([&] { return holding.load(); }));
  Told third;
  boost::asio::co_spawn(loops[0], read(&third), boost::asio::detached);
  ASSERT_TRUE(waitFor([&] { return third.done.load(); }, 5s));
  // Waiting in vain is an error that may pass: a later try can succeed once the connection is
  // given back.
  EXPECT_TRUE(orm::IsLater(third.err)) << third.err.Text();
  EXPECT_NE(third.err.Text().find(orm::kNoConnectionFree), std::string::npos) << third.err.Text();
  release = true;
}

// A loop keeps the connection it used last; the others it opened for a burst close once they
// have been idle for the timeout, while the loop has nothing else to do.
TEST_F(SessionTest, ALoopClosesItsIdleConnectionsButOne) {
  LogCapture log;
  orm::Config cfg = configFor(db_.Dsn(), log);
  // Longer than the four reads take together, so none of the connections is due to close before
  // the first count.
  cfg.idle_timeout = 300ms;
  auto s = orm::Session::Open(cfg);
  ASSERT_TRUE(s) << s.Err().Text();
  orm::Session& session = **s;
  boost::asio::io_context loop(1);
  int read = 0;
  auto slowRead = [&]() -> boost::asio::awaitable<void> {
    auto rows = co_await session.QueryOn("SELECT SLEEP(0.05)", {});
    if (rows) ++read;
  };
  for (int i = 0; i < 4; ++i) boost::asio::co_spawn(loop, slowRead(), boost::asio::detached);
  // Run returns once the reads are done: the sweep's timer keeps no loop running.
  const auto started = std::chrono::steady_clock::now();
  loop.run();
  // The bound lies below the idle timeout of 300ms. If the sweep's timer counted as work, run()
  // would last beyond it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 250ms);
  EXPECT_EQ(read, 4);
  EXPECT_EQ(session.LoopConnections(), 4u);
  // A loop that has run out of work is stopped, and run() would return at once without this call.
  loop.restart();
  // Gives the loop something to wait for, twice as long as the idle timeout, so that the sweep
  // gets its chance to run.
  boost::asio::steady_timer later(loop, 600ms);
  later.async_wait([](const boost::system::error_code&) {});
  loop.run();
  EXPECT_EQ(session.LoopConnections(), 1u);
}

// What may pass when tried later, told by the error's code, never by its text.
TEST(SessionErrors, LaterOrNever) {
  const std::error_category& mysql = orm::MysqlCategory();
  struct Case {
    std::error_code code;
    bool later;
  } cases[] = {
      {{1040, mysql}, true},   // too many connections
      {{1205, mysql}, true},   // lock wait timeout
      {{1213, mysql}, true},   // deadlock
      {{2006, mysql}, true},   // gone away
      {{2013, mysql}, true},   // lost during the query
      {{2002, mysql}, true},   // can't connect (socket)
      {{2003, mysql}, true},   // can't connect (TCP)
      {{1927, mysql}, true},   // killed
      {{1146, mysql}, false},  // no such table
      {{1062, mysql}, false},  // duplicate key
      {{1366, mysql}, false},  // a value refused
      {{1644, mysql}, false},  // refused by a trigger
      {std::make_error_code(std::errc::not_connected), true},
      {std::make_error_code(std::errc::resource_unavailable_try_again), true},
      {std::make_error_code(std::errc::timed_out), false},
  };
  // Note the pair that looks alike: the server's lock wait timeout, 1205, may pass later, while
  // the standard timed_out code does not count as such.
  for (const Case& c : cases) {
    // The same text for all: only the code counts.
    EXPECT_EQ(orm::IsLater(common::Error(c.code, "Lost connection to server")), c.later)
        << c.code.category().name() << " " << c.code.value();
  }
  // An error made from text alone has no code to go by, so even these words do not count. An empty
  // error does not count either.
  EXPECT_FALSE(orm::IsLater(common::Error("Too many connections")));
  EXPECT_FALSE(orm::IsLater(common::Error()));
}

// Books and their shelves, under a prefix: shelf 10 is there, shelf 99 is not, book 3 names
// none; the shelves have a column no record reads.
std::string booksAndShelves(const std::string& prefix) {
  // The prefix may itself contain a backquote: with "p`x_" the quoted name becomes `p``x_books`.
  const std::string books = orm::QuoteIdentifier(prefix + "books");
  const std::string shelves = orm::QuoteIdentifier(prefix + "shelves");
  // No foreign key ties the two tables, otherwise the server would refuse book 2, whose shelf does
  // not exist.
  return "CREATE TABLE " + shelves +
         " (`id` bigint NOT NULL, `name` varchar(20), `note` varchar(20), "
         "`extra` int DEFAULT 5, PRIMARY KEY (`id`));"
         "CREATE TABLE " +
         books +
         " (`id` bigint NOT NULL, `shelf_id` bigint, `name` varchar(20), PRIMARY KEY (`id`));"
         "INSERT INTO " +
         shelves + " (`id`, `name`, `note`) VALUES (10, 'top', 'dusty'), (11, 'low', NULL);" +
         "INSERT INTO " + books +
         " VALUES (1, 10, 'on top'), (2, 99, 'shelf gone'), (3, NULL, 'loose'), "
         "(4, 11, 'low one')";
}

TEST_F(SessionTest, FirstJoinedReadsARowWithTheRowItNamesInOneStatement) {
  ASSERT_FALSE(db_.Exec(booksAndShelves("")));
  LogCapture info;
  auto s = orm::Session::Open(configFor(db_.Dsn(), info, orm::LogLevel::Info));
  ASSERT_TRUE(s) << s.Err().Text();
  orm::Session& session = **s;
  struct Case {
    std::int64_t book;
    std::string name;
    std::int64_t shelf_id;
    std::optional<std::string> shelf;  // the shelf's name, none when no shelf row joins
    std::string note;
  } cases[] = {
      {1, "on top", 10, "top", "dusty"},
      {2, "shelf gone", 99, std::nullopt, ""},
      {3, "loose", 0, std::nullopt, ""},
      {4, "low one", 11, "low", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.book);
    // Leaves only this round's statement in the log, which the count of SELECTs below relies on.
    info.Clear();
    // Both tables have an "id", so the condition must name its table; a bare id would be ambiguous
    // to the server.
    auto joined = session.FirstJoined<Book, Shelf>(
        "shelf_id", orm::Where(orm::Qualified(session.TableName<Book>(), "id") + " = ?", c.book));
    ASSERT_TRUE(joined) << joined.Err().Text();
    // Each side's columns fill only its own record, though both have an id and a name.
    EXPECT_EQ(joined->record.ID, c.book);
    EXPECT_EQ(joined->record.Name, c.name);
    EXPECT_EQ(joined->record.ShelfID, c.shelf_id);
    // Book 2 names a shelf that is gone and book 3 names none. Both must come back with no related
    // record, not with one full of zero values.
    ASSERT_EQ(joined->related.has_value(), c.shelf.has_value());
    if (c.shelf) {
      EXPECT_EQ(joined->related->ID, c.shelf_id);
      EXPECT_EQ(joined->related->Name, *c.shelf);
      EXPECT_EQ(joined->related->Note, c.note);
    }
    const std::string text = info.Text();
    // The first and the last SELECT are at the same place only if there is just one.
    EXPECT_EQ(text.find("SELECT"), text.rfind("SELECT")) << "one statement: " << text;
  }
  // The log still holds the last round, for book 4.
  EXPECT_TRUE(
      info.Contains("[rows:1] SELECT `books`.*,`shelves`.* FROM `books` LEFT JOIN `shelves` ON "
                    "`books`.`shelf_id` = `shelves`.`id` WHERE `books`.`id` = 4 ORDER BY "
                    "`books`.`id` LIMIT 1"))
      << info.Text();

  // No row on the left is "record not found"; values stay bound.
  for (const std::string& name : {std::string("nobody"), std::string("x' OR '1'='1")}) {
    auto none =
        session.FirstJoined<Book, Shelf>("shelf_id", orm::Where("`books`.`name` = ?", name));
    ASSERT_FALSE(none) << name;
    EXPECT_TRUE(orm::IsRecordNotFound(none.Err())) << none.Err().Text();
  }
  // Extra expressions come back in order, their values bound before the condition's.
  info.Clear();
  // The extra expressions stand in the select list, ahead of WHERE, so their values 1 and "shelf "
  // are bound before "low one". Bound in the order of the arguments, the values would land on the
  // wrong placeholders.
  auto counted = session.FirstJoined<Book, Shelf>(
      "shelf_id", orm::Where("`books`.`name` = ?", "low one"),
      {orm::Where("SELECT COUNT(*) FROM `books` AS `b` WHERE `b`.`id` > ?", 1),
       orm::Where("CONCAT(?, `shelves`.`name`)", "shelf ")});
  ASSERT_TRUE(counted) << counted.Err().Text();
  EXPECT_EQ(counted->record.ID, 4);
  EXPECT_EQ(counted->related->Name, "low");
  ASSERT_EQ(counted->computed.size(), 2u);
  std::int64_t later = 0;
  std::string label;
  EXPECT_FALSE(orm::FromValue(counted->computed[0], later));
  EXPECT_FALSE(orm::FromValue(counted->computed[1], label));
  // Books 2, 3 and 4 have keys above 1.
  EXPECT_EQ(later, 3);
  EXPECT_EQ(label, "shelf low");
  EXPECT_TRUE(
      info.Contains("SELECT `books`.*,`shelves`.*,(SELECT COUNT(*) FROM `books` AS `b` "
                    "WHERE `b`.`id` > 1),(CONCAT('shelf ', `shelves`.`name`)) FROM"))
      << info.Text();

  // Without a condition: the smallest key.
  auto first = session.FirstJoined<Book, Shelf>("shelf_id");
  ASSERT_TRUE(first) << first.Err().Text();
  EXPECT_EQ(first->record.ID, 1);

  // A column the record does not declare is refused before anything is sent.
  info.Clear();
  // The name is looked up among Book's declared columns and not merely quoted.
  auto unknown = session.FirstJoined<Book, Shelf>("shelf`; DROP TABLE books; --");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.Err().Text().find("no column"), std::string::npos) << unknown.Err().Text();
  // At info level a statement that was sent would have left an entry, so an empty log shows that
  // none was.
  EXPECT_EQ(info.Text(), "");
}

TEST_F(SessionTest, FirstJoinedNamesBothTablesWithThePrefix) {
  ASSERT_FALSE(db_.Exec(booksAndShelves("p`x_")));
  orm::Config cfg = configFor(db_.Dsn(), log_);
  cfg.table_prefix = "p`x_";
  auto prefixed = orm::Session::Open(cfg);
  ASSERT_TRUE(prefixed) << prefixed.Err().Text();
  orm::Session& session = **prefixed;
  // The caller gives the bare column name "shelf_id" and takes the table's name from the session,
  // so the same call works under any prefix. The prefix has to reach both sides of the join, or
  // the shelf would be looked up in a table that does not exist.
  auto joined = session.FirstJoined<Book, Shelf>(
      "shelf_id", orm::Where(orm::Qualified(session.TableName<Book>(), "id") + " = ?", 1));
  ASSERT_TRUE(joined) << joined.Err().Text();
  EXPECT_EQ(joined->record.Name, "on top");
  ASSERT_TRUE(joined->related);
  EXPECT_EQ(joined->related->Name, "top");
}

}  // namespace
