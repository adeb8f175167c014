// The prompt of each task as the provider receives it, and the task failures, end to end.
#include <boost/json.hpp>

#include "controllers/ai_fixture.hpp"

namespace {

using namespace aitest;

constexpr const char* kNoCatalogue = "event: error\ndata: 没有获取到栏目信息\n\n";
constexpr const char* kNoBody = "event: error\ndata: 没有需要处理的内容\n\n";
constexpr const char* kNoDocument = "event: error\ndata: 获取文档信息失败\n\n";
constexpr const char* kNoCatalogueList = "event: error\ndata: 获取栏目信息失败\n\n";

// The catalogues of the fixture whose ispart is not 1, as the list block writes them.
constexpr const char* kList = "栏目信息：\nID:1 新闻中心\nID:2 图片展示\nID:4 无模型栏目\n";

class Assemble : public AIStream {
 protected:
  void SetUp() override { useProvider(provider_->URL("/normal/v1")); }

  static void setTemplate(const std::string& task, const std::string& text) {
    ASSERT_FALSE(
        db_->Exec("UPDATE hvn_ai_prompt SET prompt = '" + text + "' WHERE pname = '" + task + "'"));
  }
  // The system message of the provider's last request.
  static std::string systemMessage() {
    provider::Request sent = provider_->Requests().back();
    boost::json::value body = boost::json::parse(sent.body);
    return std::string(body.at("messages").at(0).at("content").as_string());
  }
  static std::string setBody(const std::string& body) {
    ts::HttpConnection conn(port_);
    return conn
        .Request("POST", signedPath("/api/setbody", ""),
                 {"Content-Type: application/x-www-form-urlencoded"}, "body=" + body)
        .body;
  }
  static std::string ask(const std::string& query) {
    return ts::HttpGet(port_, signedAI(query)).body;
  }
};

constexpr const char* kOk = R"({"code":0,"msg":"success"})";
constexpr const char* kFail = R"({"code":-1,"msg":"fail"})";

TEST_F(Assemble, TasksFillTheirPlaceholders) {
  const std::string news =
      "{typename}新闻中心{/typename}\n{enname}news{/enname}\n{cnoverview}公司新闻与行业动态"
      "{/cnoverview}\n{seotitle}新闻中心 - 演示站点{/seotitle}\n{keywords}新闻,动态{/keywords}\n"
      "{description}最新消息{/description}\n{content}新闻栏目介绍{/content}\n";
  const std::string doc15 =
      "原文内容：{title}年度发布会 "
      "🎉{/title}\n{shorttitle}发布会{/shorttitle}\n{typeid}1{/typeid}\n"
      "{keywords}发布会,新品{/keywords}\n{description}新品发布会的报道{/description}\n"
      "{body}<p>发布会正文 🙂，包含扩展汉字 𠀀。</p>{/body}\n";
  struct Case {
    std::string task, tmpl, query, system;
  } cases[] = {
      // Every occurrence is replaced; another task's placeholder stays.
      {"catalog_edit", "A~typeinfo~B~typeinfo~~typelist~", "tid=1",
       "A" + news + "B" + news + "~typelist~"},
      // HTML content becomes its text: references decoded, nothing between paragraphs.
      {"catalog_edit", "~typeinfo~", "tid=2",
       "{typename}图片展示{/typename}\n{enname}pictures{/enname}\n{cnoverview}{/cnoverview}\n"
       "{seotitle}{/seotitle}\n{keywords}{/keywords}\n{description}{/description}\n"
       "{content}OneTwo & three{/content}\n"},
      {"article_edit", "~articleinfo~\n~typelist~", "aid=15", doc15 + "\n" + kList},
      // A channel-2 document takes its body from channel 2's add-on table.
      {"article_edit", "~articleinfo~", "aid=16",
       "原文内容：{title}产品图集{/title}\n{shorttitle}{/shorttitle}\n{typeid}2{/typeid}\n"
       "{keywords}{/keywords}\n{description}{/description}\n{body}<p>图集介绍</p>{/body}\n"},
      // No add-on row: the body block is empty; a list placeholder inside the document is
      // filled too.
      {"article_edit", "[~articleinfo~]", "aid=17",
       "[原文内容：{title}还没有正文 " + std::string(kList) +
           "{/title}\n{shorttitle}{/shorttitle}\n{typeid}1{/typeid}\n"
           "{keywords}{/keywords}\n{description}{/description}\n{body}{/body}\n]"},
      {"article_add", "可选栏目：~typelist~~typelist~ 𠀀𠀁", "",
       "可选栏目：" + std::string(kList) + kList + " 𠀀𠀁"},
      // Not a task: the template goes as stored.
      {"translate", "~typeinfo~~body~~articleinfo~~typelist~", "tid=1&aid=15",
       "~typeinfo~~body~~articleinfo~~typelist~"},
  };
  ASSERT_FALSE(
      db_->Exec("UPDATE hvn_arctype SET content = '<p>One</p><p>Two &amp; three</p>' WHERE id = 2;"
                "UPDATE hvn_archives SET title = '还没有正文 ~typelist~' WHERE id = 17"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.task + " " + c.query);
    setTemplate(c.task, c.tmpl);
    std::string body = ask("pname=" + c.task + "&modelid=5&prompt=p&" + c.query);
    EXPECT_TRUE(body.ends_with(kClose)) << body;
    EXPECT_EQ(systemMessage(), c.system);
  }
}

TEST_F(Assemble, FailuresEndWithTheirEventAndLogLine) {
  struct Case {
    std::string query, event, log;
  } cases[] = {
      {"pname=catalog_edit", kNoCatalogue, "获取栏目失败: [record not found]"},
      {"pname=catalog_edit&tid=x1", kNoCatalogue, "获取栏目失败: [record not found]"},
      // Catalogue 4's channel has no row.
      {"pname=catalog_edit&tid=4", kNoCatalogue, "获取栏目失败: [record not found]"},
      {"pname=article_edit&aid=999", kNoDocument, "获取文档失败: [record not found]"},
      {"pname=article_edit&aid=-1", kNoDocument, "获取文档失败: [record not found]"},
  };
  const std::size_t requests = provider_->Requests().size();
  const std::string rows = std::to_string(settledLogCount());
  for (const Case& c : cases) {
    std::string before = serviceLog();
    EXPECT_EQ(ask(c.query + "&modelid=5"), c.event) << c.query;
    std::string added = serviceLog().substr(before.size());
    EXPECT_NE(added.find(c.log), std::string::npos) << c.query << ": " << added;
  }
  // Without the catalogue table neither list task gets through; the document's own
  // catalogue comes from the cache.
  EXPECT_TRUE(ask("pname=article_edit&aid=16&modelid=5").ends_with(kClose));
  const std::size_t requests_after_warmup = provider_->Requests().size();
  ASSERT_FALSE(db_->Exec("RENAME TABLE hvn_arctype TO hvn_arctype_away"));
  for (const char* task : {"article_add", "article_edit&aid=16"}) {
    std::string before = serviceLog();
    EXPECT_EQ(ask(std::string("pname=") + task + "&modelid=5"), kNoCatalogueList) << task;
    std::string added = serviceLog().substr(before.size());
    EXPECT_NE(added.find("获取栏目失败: [Error 1146"), std::string::npos) << added;
  }
  ASSERT_FALSE(db_->Exec("RENAME TABLE hvn_arctype_away TO hvn_arctype"));
  EXPECT_EQ(provider_->Requests().size(), requests_after_warmup);
  EXPECT_EQ(requests_after_warmup, requests + 1);
  EXPECT_TRUE(waitForRows(std::stoi(rows) + 1, std::chrono::seconds(5)));
  EXPECT_EQ(std::stoi(logCount()), std::stoi(rows) + 1);
}

// A large page is turned into text beside the loop, not on it: with one loop, a paced stream
// keeps its pace while four streams convert a page of 1.4 MB of markup each (seconds of work
// for an unoptimised build, which converts at about half a megabyte a second), and the provider
// receives the page's text.
TEST_F(Assemble, LargePagesAreConvertedBesideTheLoop) {
  ASSERT_FALSE(db_->Exec(
      "ALTER TABLE hvn_arctype MODIFY content MEDIUMTEXT; UPDATE hvn_arctype SET content = "
      "CONCAT(REPEAT('<b><i></i></b>', 100000), '<p>end</p>') WHERE id = 3"));
  ASSERT_FALSE(provider_->AddScript(
      "paced100", R"({"steps":[{"repeat":100,"steps":[{"content":"x"},{"pause_ms":100}]},)"
                  R"({"usage":[1,1,2]},{"done":true}]})"));
  useProvider(provider_->URL("/paced100/v1"));
  std::unique_ptr<OwnService> own = startOwnService({}, "", "", true);
  const std::size_t requests = provider_->Requests().size();

  ts::HttpConnection paced(own->port);
  paced.SendRaw("GET " + signedAI("pname=translate&modelid=5&prompt=p") +
                " HTTP/1.1\r\nHost: x\r\n\r\n");
  ts::HttpReply paced_reply;
  std::thread reader([&] { paced_reply = paced.Read(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  constexpr int kConverting = 4;
  Browsers converting = openStreams(
      own->port, kConverting, [](int) { return "pname=catalog_edit&tid=3&modelid=5&prompt=p"; });
  for (auto& browser : converting) {
    const std::string body = browser->Read().body;
    EXPECT_TRUE(body.ends_with(kClose)) << body;
  }
  reader.join();

  ASSERT_TRUE(paced_reply.body.ends_with(kClose)) << paced_reply.body;
  // Each piece is a chunk of its own; the last two chunks are the close event and the end.
  ASSERT_GE(paced_reply.chunk_times.size(), 100u);
  std::chrono::steady_clock::duration longest{};
  for (std::size_t i = 1; i + 2 < paced_reply.chunk_times.size(); ++i) {
    longest = std::max(longest, paced_reply.chunk_times[i] - paced_reply.chunk_times[i - 1]);
  }
  EXPECT_LE(longest, std::chrono::milliseconds(200))
      << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms";
  const std::vector<provider::Request> sent = provider_->Requests();
  ASSERT_EQ(sent.size(), requests + 1 + kConverting);
  for (std::size_t i = requests + 1; i < sent.size(); ++i) {
    EXPECT_NE(sent[i].body.find("{content}end{/content}"), std::string::npos);
  }
  ASSERT_FALSE(db_->Exec("UPDATE hvn_arctype SET content = '<p>单页内容</p>' WHERE id = 3"));
}

TEST_F(Assemble, TheBodySlotServesOneBodyEditStream) {
  setTemplate("body_edit", "润色：~body~|~body~");
  // Nothing waiting: the task ends at once and says nothing in the log.
  std::string before = serviceLog();
  EXPECT_EQ(ask("pname=body_edit&modelid=5"), kNoBody);
  EXPECT_EQ(serviceLog(), before);

  ASSERT_EQ(setBody("%3Cp%3E%E6%AD%A3%E6%96%87%3C%2Fp%3E+%F0%9F%98%80"), kOk);
  // A failure before the task leaves the body waiting.
  EXPECT_EQ(ask("pname=body_edit&modelid=404"), "event: error\ndata: 没有获取到当前模型\n\n");
  EXPECT_EQ(setBody("other"), kFail);

  EXPECT_TRUE(ask("pname=body_edit&modelid=5").ends_with(kClose));
  EXPECT_EQ(systemMessage(), "润色：<p>正文</p> 😀|<p>正文</p> 😀");
  // The stream took the body: the slot is free again.
  ASSERT_EQ(setBody("second"), kOk);
  // Also when the provider cannot be reached.
  useProvider("http://127.0.0.1:9");
  EXPECT_EQ(ask("pname=body_edit&modelid=5"), kOpenFailed);
  EXPECT_EQ(setBody("third"), kOk);
  useProvider(provider_->URL("/normal/v1"));
  EXPECT_TRUE(ask("pname=body_edit&modelid=5").ends_with(kClose));
  EXPECT_EQ(systemMessage(), "润色：third|third");
}

// Two streams share one body; the later one ends after the next body was handed over and
// must leave that body for its own task.
TEST_F(Assemble, AStreamEndingLateKeepsTheNextBody) {
  setTemplate("body_edit", "~body~");
  ASSERT_FALSE(provider_->AddScript(
      "late", R"({"steps":[{"content":"a"},{"pause_ms":1500},{"content":"b"},{"done":true}]})"));
  ASSERT_FALSE(db_->Exec("UPDATE hvn_ai SET baseurl = '" + provider_->URL("/late/v1") +
                         "', apikey = '' WHERE id = 1"));
  ASSERT_EQ(setBody("shared"), kOk);

  const std::size_t requests = provider_->Requests().size();
  ts::HttpConnection late(port_);
  late.SendRaw("GET " + signedAI("pname=body_edit&modelid=6") + " HTTP/1.1\r\nHost: x\r\n\r\n");
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (provider_->Requests().size() == requests && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GT(provider_->Requests().size(), requests);

  EXPECT_TRUE(ask("pname=body_edit&modelid=5").ends_with(kClose));
  EXPECT_EQ(systemMessage(), "shared");
  ASSERT_EQ(setBody("next"), kOk);

  ts::HttpReply r = late.Read();
  EXPECT_EQ(r.body, std::string("data: a\n\ndata: b\n\n") + kClose);
  EXPECT_EQ(setBody("refused"), kFail);  // "next" still waits
  EXPECT_TRUE(ask("pname=body_edit&modelid=5").ends_with(kClose));
  EXPECT_EQ(systemMessage(), "next");
  EXPECT_EQ(setBody("free again"), kOk);
  EXPECT_TRUE(ask("pname=body_edit&modelid=5").ends_with(kClose));
}

}  // namespace
