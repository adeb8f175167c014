
/*
 * Drives the store's catalogue, channel and document reads against a site database made for each
 * test, and checks records, errors, statements sent and cache contents. Reading a document pulls
 * in its catalogue, then the catalogue's channel, and the channel names the table of the add-on
 * row. The reads are coroutines, so the tests pass them to Blocking, which runs one to its end on
 * the calling thread. A channel that cannot be read fails a single read but not a list, and an
 * add-on row that cannot be read fails neither. The field set parser is tested last, without a
 * database.
 */
#include <gtest/gtest.h>

#include "cache/cache.hpp"
#include "models/model_test_support.hpp"

namespace {

using orm::Value;

// Every test has a store, and so a record cache, of its own: what one test stored must
// not answer for the next test's database.
class ContentTest : public modeltest::SiteTest {
 protected:
  // Looks into the record cache itself instead of reading through the store, so that asking does
  // not fill it. A key is the record's name, an underscore and its id, as in Arctype_1.
  bool cached(const std::string& key) const { return store.reads.Records().Get(key).has_value(); }
};

TEST_F(ContentTest, ACatalogueComesWithItsChannelAndAddress) {
  auto type = modeltest::Blocking(store.reads.ArctypeGetOne(orm::Where("id = ?", 1)));
  ASSERT_TRUE(type) << type.Err().Text();
  EXPECT_EQ(type->Typename, "新闻中心");
  EXPECT_EQ(type->Cnoverview, "公司新闻与行业动态");
  EXPECT_EQ(type->Enname, "news");
  EXPECT_EQ(type->Defaultname, "index.html");
  EXPECT_EQ(type->Maxpage, -1);
  EXPECT_EQ(type->Sortrank, 1);
  EXPECT_EQ(type->Namerule2, "{typedir}/list_{tid}_{page}.html");
  EXPECT_EQ(type->Content, "<p>新闻栏目介绍</p>");
  EXPECT_EQ(type->Typedir, "{cmspath}/a/news");
  // The address is Typedir without its leading placeholder: {cmspath}/a/news becomes /a/news.
  EXPECT_EQ(type->URI, "/a/news");
  ASSERT_NE(type->Channel, nullptr);
  const models::Channeltype& channel = *type->Channel;
  EXPECT_EQ(channel.Id, 1);
  EXPECT_EQ(channel.Nid, "article");
  EXPECT_EQ(channel.Addtable, "hvn_addonarticle");
  EXPECT_EQ(channel.Arcsta, -1);
  EXPECT_EQ(channel.Needdes, 1);
  EXPECT_EQ(channel.Titlename, "标题");
  ASSERT_EQ(channel.Fields.size(), 1u);
  EXPECT_EQ(channel.Fields[0].Name, "body");
  EXPECT_EQ(channel.Fields[0].Attrs.at("itemname"), "正文");
  EXPECT_EQ(channel.Fields[0].Attrs.count("tagname"), 0u);
  EXPECT_EQ(channel.Fields[0].Inner, "\n");

  // The catalogue is not cached by this read; its channel is.
  EXPECT_FALSE(cached("Arctype_1"));
  EXPECT_TRUE(cached("Channeltype_1"));
  auto by_id = modeltest::Blocking(store.reads.ArctypeGetOneByID(1));
  ASSERT_TRUE(by_id);
  EXPECT_EQ((*by_id)->Channel, type->Channel);  // the one shared channel record
  auto again = modeltest::Blocking(store.reads.ArctypeGetOneByID(1));
  ASSERT_TRUE(again);
  // Pointers are compared here, not contents: the second read by id must return the record the
  // first one left in the cache.
  EXPECT_EQ(*again, *by_id);
}

TEST_F(ContentTest, DocumentsCarryTheirAddOnRowAndAddress) {
  // Document 17 gets an add-on row with a NULL body, for the null check near the end of this test.
  ASSERT_FALSE(
      db_.Exec("INSERT INTO `hvn_addonarticle` (`aid`, `typeid`, `body`) VALUES "
               "(17, 1, NULL)"));
  auto doc = modeltest::Blocking(store.reads.ArchivesGetOne(orm::Where("id = ?", 15)));
  ASSERT_TRUE(doc) << doc.Err().Text();
  EXPECT_EQ(doc->Title, "年度发布会 🎉");
  EXPECT_EQ(doc->Flag, "c,h");
  EXPECT_EQ(doc->Click, 42);
  EXPECT_EQ(doc->Pubdate, 1700000000);
  ASSERT_NE(doc->Arctype, nullptr);
  EXPECT_EQ(doc->Arctype->ID, 1);
  // The catalogue's directory and the document's id are filled in, while the date placeholders
  // stay in the address as they are, even though Pubdate is set.
  EXPECT_EQ(doc->URI, "/a/news/{Y}/{M}{D}/15.html");
  // Each value keeps the kind of its column.
  EXPECT_EQ(doc->Addon.at("aid"), Value(std::uint64_t{15}));
  EXPECT_EQ(doc->Addon.at("body"), Value(std::string("<p>发布会正文 🙂，包含扩展汉字 𠀀。</p>")));
  EXPECT_EQ(doc->Addon.at("userip"), Value(std::string("127.0.0.1")));
  EXPECT_EQ(doc->Addon.size(), 6u);

  // A channel-2 catalogue: the add-on row comes from channel 2's table.
  auto pics = modeltest::Blocking(store.reads.ArchivesGetOne(orm::Where("id = ?", 16)));
  ASSERT_TRUE(pics) << pics.Err().Text();
  EXPECT_EQ(pics->Arctype->Channel->Id, 2);
  EXPECT_EQ(pics->URI, "/a/pics/16.html");
  // A decimal column arrives as text, which keeps its trailing zero; the integer column next to it
  // arrives as a signed number.
  EXPECT_EQ(pics->Addon.at("price"), Value(std::string("12.50")));
  EXPECT_EQ(pics->Addon.at("pagestyle"), Value(std::int64_t{2}));
  EXPECT_EQ(pics->Addon.at("body"), Value(std::string("<p>图集介绍</p>")));

  auto null_body = modeltest::Blocking(store.reads.ArchivesGetOne(orm::Where("id = ?", 17)));
  ASSERT_TRUE(null_body) << null_body.Err().Text();
  // A NULL column still has its entry in Addon, holding a default Value, so at() finds the name.
  EXPECT_EQ(null_body->Addon.at("body"), Value());

  // A condition that matches no row is an error with a text of its own, not an empty document.
  auto none = modeltest::Blocking(store.reads.ArchivesGetOne(orm::Where("id = ?", 404)));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.Err().Text(), "record not found");
}

TEST_F(ContentTest, AnUnreadableAddOnRowLeavesAddonEmpty) {
  // A doubled backtick inside a quoted name stands for one, so the table is really called
  // hvn_add`on, the name channel 5 carries in addtable. The read finds it only if it quotes that
  // name whole and doubles the backtick again.
  ASSERT_FALSE(
      db_.Exec("CREATE TABLE `hvn_add``on` (`aid` int, `body` text);"
               "INSERT INTO `hvn_add``on` VALUES (16, 'quoted whole');"
               "INSERT INTO `hvn_channeltype` (`id`, `nid`, `addtable`, `fieldset`) VALUES "
               "(5, 'quoted', 'hvn_add`on', '<field:body/>'), (6, 'missing', 'no_such_table', "
               "'<field:body/>'), (7, 'none', '', '<field:body/>');"
               "INSERT INTO `hvn_arctype` (`id`, `typename`, `channeltype`) VALUES "
               "(5, 'q', 5), (6, 'm', 6), (7, 'n', 7);"
               "DELETE FROM `hvn_addonarticle`;"));
  // Type 5 leads to the row inserted above and gives its two columns, aid and body. Type 6 leads
  // to a table that does not exist, and type 1 to a table whose rows the DELETE removed. The
  // document itself must be read in every case, with Addon left empty where there is no row to
  // take.
  struct Case {
    std::int64_t type;
    std::size_t fields;
  } cases[] = {{5, 2}, {6, 0}, {7, 0}, {1, 0}};
  for (const Case& c : cases) {
    // The same documents move from catalogue to catalogue, so the cases differ only in the channel
    // they reach.
    ASSERT_FALSE(db_.Exec("UPDATE `hvn_archives` SET `typeid` = " + std::to_string(c.type) +
                          " WHERE `id` IN (15, 16)"));
    auto doc = modeltest::Blocking(store.reads.ArchivesGetOne(orm::Where("id = ?", 16)));
    ASSERT_TRUE(doc) << c.type << ": " << doc.Err().Text();
    EXPECT_EQ(doc->Addon.size(), c.fields) << c.type;
  }
}

TEST_F(ContentTest, CatalogueListsAndChannelsThatCannotBeRead) {
  auto all = modeltest::Blocking(store.reads.ArctypeGetAll(orm::Where("ispart <> ?", 1)));
  ASSERT_TRUE(all) << all.Err().Text();
  std::vector<std::int64_t> ids;
  for (const auto& t : *all) ids.push_back(t.ID);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2, 4}));
  // A list keeps a catalogue whose channel cannot be read and leaves its Channel null, so users of
  // a list must check the pointer before following it.
  EXPECT_NE((*all)[0].Channel, nullptr);
  EXPECT_EQ((*all)[1].Channel->Id, 2);
  EXPECT_EQ((*all)[2].Channel, nullptr);  // channel 3 has no row
  EXPECT_EQ((*all)[1].URI, "/a/pics");

  // An empty list is a success, unlike a single read that finds nothing.
  auto nothing = modeltest::Blocking(store.reads.ArctypeGetAll(orm::Where("id > ?", 100)));
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());

  // Catalogue 4 was part of the list above, but asked for alone it fails with the error of its
  // missing channel. Neither the catalogue nor the channel may enter the cache after that.
  auto orphan = modeltest::Blocking(store.reads.ArctypeGetOne(orm::Where("id = ?", 4)));
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.Err().Text(), "record not found");
  EXPECT_FALSE(modeltest::Blocking(store.reads.ArctypeGetOneByID(4)));
  EXPECT_FALSE(cached("Channeltype_3"));
  EXPECT_FALSE(cached("Arctype_4"));

  // Without a session the list read fails, although channels 1 and 2 were read before. TearDown
  // closes the session a second time, which is no error.
  ASSERT_FALSE(store.session.Close());
  EXPECT_FALSE(modeltest::Blocking(store.reads.ArctypeGetAll(orm::Where("ispart <> ?", 1))));
}

// A prompt's list of catalogues prints ids and names: it reads those two columns and keeps no
// row, however long the list.
TEST_F(ContentTest, ACatalogueListReadsOnlyTheIdsAndNames) {
  std::vector<std::string> lines;
  auto print = [&lines](models::ArctypeName&& type) {
    lines.push_back(std::to_string(type.ID) + " " + type.Typename);
    return common::Error();
  };
  std::vector<std::string> sent = statementsOf([&] {
    // An Error is true when it holds a failure, so ASSERT_FALSE means success here; results that
    // carry a value are tested the other way round.
    ASSERT_FALSE(
        modeltest::Blocking(store.reads.ArctypeNamesEach(orm::Where("ispart <> ?", 1), print)));
  });
  EXPECT_EQ(lines, (std::vector<std::string>{"1 新闻中心", "2 图片展示", "4 无模型栏目"}));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], "SELECT `id`,`typename` FROM `hvn_arctype` WHERE ispart <> 1");

  // The caller's error ends the handing over and is the read's; the rest of the result is
  // drained, so the connection serves the next statement.
  int seen = 0;
  common::Error err =
      modeltest::Blocking(store.reads.ArctypeNamesEach(orm::Where("id > ?", 0), [&seen](auto&&) {
        ++seen;
        return common::Error("enough");
      }));
  EXPECT_EQ(err.Text(), "enough");
  // More than one row has an id above 0, so a count of 1 shows that the callback was not called
  // again after its error.
  EXPECT_EQ(seen, 1);
  auto next = modeltest::Blocking(store.reads.ArctypeGetOne(orm::Where("id = ?", 2)));
  ASSERT_TRUE(next) << next.Err().Text();
  EXPECT_EQ(next->Typename, "图片展示");

  ASSERT_FALSE(store.session.Close());
  EXPECT_TRUE(
      modeltest::Blocking(store.reads.ArctypeNamesEach(orm::Where("ispart <> ?", 1), print)));
}

// A channel whose field set does not parse cannot be read, nor its catalogue's documents.
TEST_F(ContentTest, AFieldSetThatDoesNotParseFailsItsReaders) {
  ASSERT_FALSE(db_.Exec("UPDATE `hvn_channeltype` SET `fieldset` = '' WHERE `id` = 2"));
  auto channel = modeltest::Blocking(store.reads.ChanneltypeGetOneByID(2));
  ASSERT_FALSE(channel);
  EXPECT_EQ(channel.Err().Text(), "source string is invalid");
  // The channel's error passes up through the catalogue to the document unchanged.
  auto doc = modeltest::Blocking(store.reads.ArchivesGetOne(orm::Where("id = ?", 16)));
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.Err().Text(), "source string is invalid");
  EXPECT_FALSE(cached("Channeltype_2"));
  auto list = modeltest::Blocking(store.reads.ArctypeGetAll(orm::Where("id = ?", 2)));
  ASSERT_TRUE(list) << list.Err().Text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().Channel, nullptr);
}

TEST_F(ContentTest, CachedCataloguesAndChannelsSendNoStatement) {
  // statementsOf opens the session anew before it counts, so the lower second counts below also
  // show that cached records outlive a reopened session. The statements of the opening itself are
  // sent before the capture starts and are not counted.
  auto statements = [&](auto call) { return statementsOf(call).size(); };
  auto document = [this] {
    ASSERT_TRUE(modeltest::Blocking(store.reads.ArchivesGetOne(orm::Where("id = ?", 15))));
  };
  // The document, its catalogue, the catalogue's channel and the add-on row; then only
  // the document and the add-on row.
  EXPECT_EQ(statements(document), 4u);
  EXPECT_EQ(statements(document), 2u);
  // Every channel of the list is cached but channel 3, which has no row: a failure is read
  // again at the next call.
  auto list = [this] {
    ASSERT_TRUE(modeltest::Blocking(store.reads.ArctypeGetAll(orm::Where("ispart <> ?", 1))));
  };
  // The three are the list and channels 2 and 3, since the document reads above already cached
  // channel 1. The next call sends two: the list and channel 3.
  EXPECT_EQ(statements(list), 3u);
  EXPECT_EQ(statements(list), 2u);
  std::vector<std::string> sent = statementsOf(list);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], "SELECT * FROM `hvn_arctype` WHERE ispart <> 1");
  EXPECT_EQ(sent[1],
            "SELECT * FROM `hvn_channeltype` WHERE id = 3 ORDER BY `hvn_channeltype`.`id` LIMIT 1");
}

TEST(ParseFieldSet, FieldsInTagOrder) {
  auto fields = models::ParseFieldSet(
      "<field:body itemname='正文' type='htmltext'>x</field:body><field:pic type='img'/>");
  ASSERT_TRUE(fields) << fields.Err().Text();
  ASSERT_EQ(fields->size(), 2u);
  EXPECT_EQ((*fields)[0].Name, "body");
  EXPECT_EQ((*fields)[0].Attrs, (attribute::Items{{"itemname", "正文"}, {"type", "htmltext"}}));
  EXPECT_EQ((*fields)[0].Inner, "x");
  EXPECT_EQ((*fields)[1].Name, "pic");
  EXPECT_EQ((*fields)[1].Attrs, (attribute::Items{{"type", "img"}}));
  EXPECT_EQ((*fields)[1].Inner, "");

  // Text without any tag parses to an empty list, whereas a tag cut short or closed under another
  // name is an error.
  auto none = models::ParseFieldSet("no tags in this field set");
  ASSERT_TRUE(none) << none.Err().Text();
  EXPECT_TRUE(none->empty());
  for (const char* broken : {"", "<f", "<field:a>x</field:b>"}) {
    EXPECT_FALSE(models::ParseFieldSet(broken)) << broken;
  }
}

}  // namespace
