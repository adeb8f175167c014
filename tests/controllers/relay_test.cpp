// The relay on its own: /ai over the real HTTP stack and the scripted provider, with the
// site's reads and usage log played by fakes, so no database takes part.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/awaitable.hpp"
#include "controllers/www/www.hpp"
#include "support/http.hpp"
#include "support/provider/provider.hpp"

namespace {

namespace ts = testsupport;
using models::AILog;

// Ends a stream that ran to its finish. The tests that expect an error event compare against
// bodies without it.
constexpr std::string_view kClose = "event: close\ndata: Stream finished\n\n";

// The prompt "translate" and any model, whose provider is the scripted one.
class FakeReads final : public models::Reads {
 public:
  std::string base_url;
  // Copied into the model's OnlyDefault. With false the relay marks the model as default, with
  // true it leaves the mark alone.
  bool only_default = false;
  bool hold = false;  // the read takes an hour
  // Atomic because the test thread polls it while the app's thread counts.
  std::atomic<int> lookups{0};

  // The count goes up before any wait, so a test can tell that a read has begun while it is still
  // held.
  Awaitable<std::shared_ptr<const models::PromptAndModel>> Lookup(std::string pname,
                                                                  std::int64_t id) override {
    ++lookups;
    if (hold) {
      // The timer suspends this coroutine and does not block its thread. The app runs on a single
      // thread, which must stay free to notice that the browser has left.
      boost::asio::steady_timer hour(co_await boost::asio::this_coro::executor,
                                     std::chrono::hours(1));
      (void)co_await hour.async_wait(common::kAsTuple);
    }
    // Prompt and model are separate results, so an unknown prompt travels as an error beside a
    // model that is fine.
    co_return std::make_shared<const models::PromptAndModel>(
        models::PromptAndModel{prompt(pname), model(id)});
  }
  common::Result<models::AIPrompt> prompt(const std::string& pname) const {
    if (pname != "translate") return common::Error("record not found");
    models::AIPrompt p;
    p.PName = pname;
    p.Prompt = "译成英文";
    p.DFPrompt = "默认的话";
    return p;
  }
  // Every id yields a model, and the id is echoed in ID, so modelid=5 in a query comes back as
  // mark 5. base_url is read at each call, which lets a test switch the provider's behaviour
  // between two requests.
  common::Result<models::AIModel> model(std::int64_t id) const {
    models::AIModel m;
    m.ID = id;
    m.AIID = 1;
    m.Model = "fake-chat";
    m.AI.ID = 1;
    m.AI.APIKey = "sk-fake";
    m.AI.BaseURL = base_url;
    m.OnlyDefault = only_default;
    return m;
  }
  Awaitable<common::Result<models::Archives>> Document(std::int64_t) override {
    co_return common::Error("no documents here");
  }
  Awaitable<common::Result<models::Arctype>> Catalogue(std::int64_t) override {
    co_return common::Error("no catalogues here");
  }
  Awaitable<common::Result<SharedText>> CatalogueList() override {
    co_return common::Error("no catalogues here");
  }
};

// Keeps what the relay hands over.
class FakeUsageLog final : public models::UsageLog {
 public:
  // The row is stored before done is queued, so whoever reacts to done already finds it in Rows.
  // Posting also keeps done from running inside this call, and the lock is released by then.
  void Write(const boost::asio::any_io_executor& ex, AILog row,
             std::function<void(common::Error)> done) override {
    {
      std::lock_guard lock(mu_);
      rows_.push_back(std::move(row));
    }
    boost::asio::post(ex, [done = std::move(done)] { done({}); });
  }
  // Keeps ids in call order, duplicates included, and reports success each time.
  bool MarkDefault(const boost::asio::any_io_executor&, std::int64_t id) override {
    std::lock_guard lock(mu_);
    marks_.push_back(id);
    return true;
  }
  // Returns a copy made under the lock, so the test can go through it while the app's thread adds
  // more.
  std::vector<AILog> Rows() {
    std::lock_guard lock(mu_);
    return rows_;
  }
  std::vector<std::int64_t> Marks() {
    std::lock_guard lock(mu_);
    return marks_;
  }

 private:
  // Guards both vectors, which the relay fills and the test thread reads.
  std::mutex mu_;
  std::vector<AILog> rows_;
  std::vector<std::int64_t> marks_;
};

class Relay : public ::testing::Test {
 protected:
  // The order matters: the provider must run before its URL can be asked for, and the route is in
  // place before the app listens. Port 0 lets the system pick a free port, so tests can run side
  // by side.
  void SetUp() override {
    auto started = provider::Provider::Start(provider::Options{.tls = false});
    ASSERT_TRUE(started) << started.Err().Text();
    provider_ = std::move(*started);
    reads_.base_url = provider_->URL("/normal/v1");
    app_.Get("/ai", {[this](web::Context& ctx) { return controllers::www::AI(parts_, ctx); }});
    auto port = app_.Start("127.0.0.1:0");
    ASSERT_TRUE(port) << port.Err().Text();
    port_ = *port;
  }

  std::unique_ptr<provider::Provider> provider_;
  FakeReads reads_;
  FakeUsageLog usage_;
  common::Published<const config::Config> config_{std::make_shared<const config::Config>()};
  controllers::BodySlot body_;
  controllers::EditorStreams editors_;
  controllers::Metrics metrics_{{"/ai"}};
  std::atomic<std::size_t> rows_to_come_{0};
  // The fakes cannot be copied, as they hold an atomic and a mutex, so the parts refer to the
  // fixture's own objects. A change a test makes to reads_ therefore shows in the next request.
  controllers::www::StreamParts parts_{
      config_,
      reads_,
      usage_,
      body_,
      editors_,
      metrics_,
      rows_to_come_,
      std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client),
      {}};
  // Declared after all that its handler uses. Members are destroyed in reverse order, so the app
  // goes first and no handler outlives the parts.
  web::App app_{web::AppSettings{.threads = 1}};
  std::uint16_t port_ = 0;
};

// Both cases run against one fixture, so rows and marks add up and each pass looks only at what it
// added.
TEST_F(Relay, AnAnswerIsRelayedAndItsRowAndMarkHandedOver) {
  struct Case {
    bool only_default;
    std::vector<std::int64_t> marks;
  } cases[] = {{false, {5}}, {true, {}}};
  for (const Case& c : cases) {
    reads_.only_default = c.only_default;
    const std::size_t before = usage_.Rows().size();
    const std::size_t marks_before = usage_.Marks().size();
    ts::HttpReply r =
        ts::HttpGet(port_, "/ai?pname=translate&modelid=5&adminid=3&prompt=hi&ip=10.1.2.3");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::string("data: Hello\n\ndata: , world\n\n") + std::string(kClose));
    // The row is handed over after the close event (a fake log may take its time to show it).
    for (int i = 0; i < 200 && usage_.Rows().size() == before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<AILog> rows = usage_.Rows();
    // ASSERT and not EXPECT, because back() below needs at least one row.
    ASSERT_EQ(rows.size(), before + 1);
    const AILog& row = rows.back();
    EXPECT_EQ(row.Model, "fake-chat");
    EXPECT_EQ(row.PName, "translate");
    EXPECT_EQ(row.Prompt, "hi");
    EXPECT_EQ(row.CIP, "10.1.2.3");
    EXPECT_EQ(row.AdminID, 3);
    // Joined into one text so that a mismatch shows all three counts at once; 12 + 5 makes 17.
    EXPECT_EQ(std::to_string(row.PromptTokens) + "/" + std::to_string(row.CompletionTokens) + "/" +
                  std::to_string(row.TotalTokens),
              "12/5/17");
    std::vector<std::int64_t> marks = usage_.Marks();
    // Compares only the marks of this pass. The first starts at 0 and finds {5}; the second starts
    // at 1 and finds nothing, as only_default is set.
    EXPECT_EQ(std::vector<std::int64_t>(marks.begin() + static_cast<std::ptrdiff_t>(marks_before),
                                        marks.end()),
              c.marks)
        << c.only_default;
  }
  // The key and the prompt must be those FakeReads supplied: APIKey as the bearer token, and
  // Prompt, not DFPrompt, as message content.
  provider::Request sent = provider_->Requests().back();
  EXPECT_EQ(sent.Header("Authorization").value_or(""), "Bearer sk-fake");
  EXPECT_NE(sent.body.find(R"("content":"译成英文")"), std::string::npos) << sent.body;
}

// The status is 200 in both cases, since the failure travels as an event inside the stream.
TEST_F(Relay, WhatFailsBeforeTheAnswerSendsItsEventAndNoRow) {
  struct Case {
    std::string query;
    std::string base_url;
    std::string body;
  } cases[] = {
      {"pname=nosuch&modelid=5", provider_->URL("/normal/v1"),
       "event: error\ndata: 没有获取到提示词配置\n\n"},
      {"pname=translate&modelid=5", provider_->URL("/status500/v1"),
       "event: error\ndata: "
       "智能对话初始化失败，可能是因为没有正确配置模型的APIKey或者超出限额\n\n"},
  };
  for (const Case& c : cases) {
    // The first case keeps the working URL, so only the missing prompt can cause its error.
    reads_.base_url = c.base_url;
    ts::HttpReply r = ts::HttpGet(port_, "/ai?" + c.query);
    EXPECT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(r.body, c.body) << c.query;
  }
  EXPECT_TRUE(usage_.Rows().empty());
  // A prompt that is not there stops the stream before the model is marked; a provider that
  // refuses does not undo the mark.
  EXPECT_EQ(usage_.Marks(), std::vector<std::int64_t>{5});
}

// A browser that leaves while its stream waits for a read ends the stream at once; the read
// finishes on its own.
TEST_F(Relay, ABrowserThatLeavesDuringTheReadsEndsItsStreamAtOnce) {
  reads_.hold = true;
  // A raw connection, since the test has to drop it before any reply is complete.
  ts::HttpConnection conn(port_);
  conn.SendRaw("GET /ai?pname=translate&modelid=5 HTTP/1.1\r\nHost: test\r\n\r\n");
  // Waits up to 200 times 10 ms, about two seconds, for the read to begin, so that the reset falls
  // inside it.
  for (int i = 0; i < 200 && reads_.lookups == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(reads_.lookups, 1);
  conn.Reset();
  const auto left = std::chrono::steady_clock::now();
  // The fixture and its metrics are new for each test, so exactly one ended stream is expected.
  const std::string ended = R"(halvane_streams_ended_total{outcome="browser_gone"} 1)";
  std::string figures;
  // Three seconds are far less than the hour the read is held, so a stream that waited for its
  // read would fail here.
  while (std::chrono::steady_clock::now() - left < std::chrono::seconds(3)) {
    figures = metrics_.Render();
    if (figures.find(ended) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(figures.find(ended), std::string::npos) << figures;
  EXPECT_NE(figures.find("halvane_streams_active 0"), std::string::npos) << figures;
  EXPECT_TRUE(usage_.Rows().empty());
}

}  // namespace
