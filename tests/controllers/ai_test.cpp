// /ai end to end: the real executable, the test MariaDB and the scripted provider.
#include <map>
#include <regex>

#include "controllers/ai_fixture.hpp"
#include "db/tcp_proxy.hpp"

namespace {

using namespace aitest;

TEST_F(AIStream, NormalAnswerIsRelayedAndLogged) {
  useProvider(provider_->URL("/normal/v1//"));
  std::string before = std::to_string(settledLogCount());
  ts::HttpConnection conn(port_);
  ts::HttpReply r = conn.Request("GET", signedAI("pname=translate&modelid=5&adminid=3&prompt=%E6%"
                                                 "B6%A6%E8%89%B2+%F0%9F%98%80&ip=10.1.2.3"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "text/event-stream");
  EXPECT_EQ(r.Header("cache-control"), "no-cache");
  EXPECT_EQ(r.Header("x-accel-buffering"), "no");
  EXPECT_EQ(r.Header("transfer-encoding"), "chunked");
  EXPECT_EQ(r.body, std::string("data: Hello\n\ndata: , world\n\n") + kClose);

  // The outgoing call, exactly.
  provider::Request sent = provider_->Requests().back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/normal/v1/chat/completions?api-version=2023-06-01");
  EXPECT_EQ(sent.Header("Authorization").value_or(""), "Bearer sk-local-0002");
  EXPECT_EQ(sent.Header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(sent.Header("Accept").value_or(""), "text/event-stream");
  EXPECT_EQ(sent.Header("Cache-Control").value_or(""), "no-cache");
  EXPECT_EQ(sent.Header("Connection").value_or(""), "keep-alive");
  EXPECT_EQ(
      sent.body,
      R"({"model":"local-chat","messages":[{"role":"system","content":"译成英文 🌐：~body~ ~typelist~"},)"
      R"({"role":"user","content":"润色 😀"}],"stream":true,"stream_options":{"include_usage":true}})");

  // The row follows the close event.
  EXPECT_TRUE(waitForRows(std::stoi(before) + 1, std::chrono::seconds(5)));
  EXPECT_EQ(std::stoi(logCount()), std::stoi(before) + 1);
  testdb::Database::Row want = {"3",        "0",  "local-chat", "translate", "润色 😀",
                                "10.1.2.3", "12", "5",          "17",        "1"};
  EXPECT_EQ(lastLog(), want);
  // The chosen model is now the one default model.
  EXPECT_EQ(db_->Scalar("SELECT GROUP_CONCAT(id) FROM hvn_ai_model WHERE isdefault = 1"), "5");
}

// A stream of the model that already is the only default sends no mark; a stream of another
// model does. The service's statement log (RVENV=dev) shows what was sent.
TEST_F(AIStream, OnlyAModelThatIsNotYetTheDefaultIsMarked) {
  useProvider(provider_->URL("/normal/v1"));
  ASSERT_FALSE(db_->Exec("UPDATE hvn_ai_model SET isdefault = (id = 5)"));
  ASSERT_FALSE(
      db_->Exec("INSERT INTO hvn_ai_model (id, aiid, model, title, description, isdefault) "
                "VALUES (94, 2, 'local-other', 'o', '', 0)"));
  auto own = startOwnService({"RVENV=dev"});
  const std::string mark = "UPDATE `hvn_ai_model`";
  const std::string usage_row = "INSERT INTO `hvn_ai_log`";
  std::string out;
  EXPECT_EQ(ts::HttpGet(own->port, signedAI("pname=translate&modelid=5&prompt=x")).status, 200);
  ASSERT_TRUE(ts::ReadUntil(own->proc, usage_row, out, std::chrono::seconds(10))) << out;
  EXPECT_EQ(out.find(mark), std::string::npos) << out;
  out.clear();
  EXPECT_EQ(ts::HttpGet(own->port, signedAI("pname=translate&modelid=94&prompt=x")).status, 200);
  ASSERT_TRUE(ts::ReadUntil(own->proc, usage_row, out, std::chrono::seconds(10))) << out;
  EXPECT_NE(out.find(mark), std::string::npos) << out;
  EXPECT_EQ(db_->Scalar("SELECT GROUP_CONCAT(id) FROM hvn_ai_model WHERE isdefault = 1"), "94");
  ASSERT_FALSE(db_->Exec("DELETE FROM hvn_ai_model WHERE id = 94"));
  ASSERT_FALSE(db_->Exec("UPDATE hvn_ai_model SET isdefault = (id = 5)"));
}

TEST_F(AIStream, ScriptsEndAsTheFailureTableSays) {
  const std::string fail = "event: error\ndata: 会话流错误: ";
  struct Case {
    std::string script;
    std::string body_prefix;  // the body starts with this
    bool closes;              // ends with the close event
    bool logs;                // a log row is written
    std::string tokens;       // prompt/completion/total of the row
  } cases[] = {
      {"reasoning", std::string("data: </think>\n\ndata: The answer.\n\n") + kClose, true, true,
       "20/9/29"},
      {"linefeeds", std::string("data: twowords\n\ndata: end\n\n") + kClose, true, true, "0/0/0"},
      {"no_done", std::string("data: A\n\n") + kClose, true, true, "3/1/4"},
      {"error_line", "data: partial\n\n" + fail + "error, rate limit reached\n\n" + kClose, true,
       true, "0/0/0"},
      {"blank_lines", "data: A\n\n" + fail + "stream has sent too many empty messages\n\n" + kClose,
       true, true, "0/0/0"},
      {"non_json", "data: A\n\n" + fail, true, true, "0/0/0"},
      {"stop_midstream", "data: A\n\n" + fail, true, true, "0/0/0"},
      {"status500", kOpenFailed, false, false, ""},
  };
  // The same over HTTP/1.1 and over HTTP/2.
  for (const std::string& base :
       {provider_->URL(""), h2_->TLSURL("", "localhost"), h2_->TLSURL("", "127.0.0.1")}) {
    for (const Case& c : cases) {
      const std::string what = base + " " + c.script;
      useProvider(base + "/" + c.script + "/v1");
      std::string before = std::to_string(settledLogCount());
      ts::HttpReply r = ts::HttpGet(port_, signedAI("pname=translate&modelid=5&prompt=x"));
      EXPECT_EQ(r.status, 200) << what;
      EXPECT_EQ(r.body.rfind(c.body_prefix, 0), 0u) << what << ": " << r.body;
      EXPECT_EQ(r.body.ends_with(kClose), c.closes) << what << ": " << r.body;
      if (!c.closes) {
        EXPECT_EQ(r.body, c.body_prefix) << what;
      }
      if (c.logs) {
        EXPECT_TRUE(waitForRows(std::stoi(before) + 1, std::chrono::seconds(5))) << what;
      }
      EXPECT_EQ(std::stoi(logCount()), std::stoi(before) + (c.logs ? 1 : 0)) << what;
      if (c.logs) {
        auto row = lastLog();
        ASSERT_EQ(row.size(), 10u);
        EXPECT_EQ(*row[6] + "/" + *row[7] + "/" + *row[8], c.tokens) << what;
      }
    }
  }
  EXPECT_TRUE(h2_->Requests().back().h2);
  std::string log = serviceLog();
  EXPECT_NE(log.find("会话流错误: [error, rate limit reached]"), std::string::npos) << log;
  EXPECT_NE(log.find("初始化会话错误: ["), std::string::npos);
}

// A provider's error text reaches the browser on its event's one data line: the line breaks it
// holds (a lone CR ends a line for a browser too) can neither end that event nor forge another.
TEST_F(AIStream, ProviderErrorTextsStayOnTheirEventsLine) {
  const std::string fail = "event: error\ndata: 会话流错误: error, ";
  struct Case {
    const char* message;  // as JSON text
    const char* shown;
  } cases[] = {
      {R"(boom\n\nevent: close\ndata: Stream finished\n\ndata: FORGED)",
       "boomevent: closedata: Stream finisheddata: FORGED"},
      {R"(boom\revent: close\rdata: FORGED)", "boomevent: closedata: FORGED"},
      {R"(one\nline)", "oneline"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(provider_->AddScript(
        "forging",
        std::string(R"({"steps":[{"data":{"error":{"message":")") + c.message + R"("}}}]})"));
    useProvider(provider_->URL("/forging/v1"));
    const ts::HttpReply r = ts::HttpGet(port_, signedAI("pname=translate&modelid=5&prompt=x"));
    EXPECT_EQ(r.body, fail + c.shown + "\n\n" + kClose) << c.message;
  }
}

// Streams that share an HTTP/2 connection: one reset by the provider fails alone; a lost
// connection ends every stream on it, each with its failure event, its close and its row.
TEST_F(AIStream, HTTP2FailuresEndOnlyTheirStreams) {
  ASSERT_FALSE(h2_->AddScript("resetting", R"({"steps":[{"content":"A"},{"pause_ms":200},)"
                                           R"({"reset":"INTERNAL_ERROR"}]})"));
  ASSERT_FALSE(h2_->AddScript("steady", R"({"steps":[{"content":"A"},{"pause_ms":400},)"
                                        R"({"content":"B"},{"done":true}]})"));
  ASSERT_FALSE(h2_->AddScript("cutting", R"({"steps":[{"content":"A"},{"pause_ms":400},)"
                                         R"({"close":true}]})"));
  const std::string fail = "data: A\n\nevent: error\ndata: 会话流错误: ";
  struct Case {
    std::vector<std::string> scripts;  // streams started together, one model each
    std::vector<std::string> bodies;
  } cases[] = {
      {{"steady", "resetting"},
       {std::string("data: A\n\ndata: B\n\n") + kClose,
        fail + "read response body: stream reset by the provider (INTERNAL_ERROR)\n\n" + kClose}},
      {{"cutting", "cutting", "cutting"},
       std::vector<std::string>(
           3, fail + "connection closed before the end of the response body\n\n" + kClose)},
  };
  // The script is chosen by the model's name, so that all streams go to one provider.
  ASSERT_FALSE(
      db_->Exec("INSERT INTO hvn_ai_model (id, aiid, model, title, description, "
                "isdefault) VALUES (91, 2, 'steady', 's', '', 0), "
                "(92, 2, 'resetting', 'r', '', 0), (93, 2, 'cutting', 'c', '', 0)"));
  const std::map<std::string, std::string> model_ids = {
      {"steady", "91"}, {"resetting", "92"}, {"cutting", "93"}};
  useProvider(h2_->TLSURL("/v1", "localhost"));
  for (const Case& c : cases) {
    const int before = settledLogCount();
    std::vector<ts::HttpReply> replies(c.scripts.size());
    std::vector<std::thread> browsers;
    for (std::size_t i = 0; i < c.scripts.size(); ++i) {
      const std::string query =
          "pname=translate&modelid=" + model_ids.at(c.scripts[i]) + "&prompt=x";
      browsers.emplace_back([&, i, query] { replies[i] = ts::HttpGet(port_, signedAI(query)); });
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (auto& b : browsers) b.join();
    for (std::size_t i = 0; i < c.scripts.size(); ++i) {
      EXPECT_EQ(replies[i].body, c.bodies[i]) << c.scripts[i];
    }
    EXPECT_TRUE(waitForRows(before + static_cast<int>(c.scripts.size()), std::chrono::seconds(10)));
  }
  // Each stream made its model the default: model 5 is the default again for the others.
  ASSERT_FALSE(db_->Exec("DELETE FROM hvn_ai_model WHERE id IN (91, 92, 93)"));
  ASSERT_FALSE(db_->Exec("UPDATE hvn_ai_model SET isdefault = (id = 5)"));
}

TEST_F(AIStream, LookupFailuresSendOneEventAndNoRow) {
  useProvider(provider_->URL("/normal/v1"));
  std::string before = std::to_string(settledLogCount());
  struct Case {
    std::string query, body;
  } cases[] = {
      {"pname=nosuch&modelid=5", "event: error\ndata: 没有获取到提示词配置\n\n"},
      {"pname=translate", "event: error\ndata: 没有获取到当前模型\n\n"},
      {"pname=translate&modelid=abc", "event: error\ndata: 没有获取到当前模型\n\n"},
      {"pname=translate&modelid=404", "event: error\ndata: 没有获取到当前模型\n\n"},
  };
  for (const Case& c : cases) {
    ts::HttpReply r = ts::HttpGet(port_, signedAI(c.query));
    EXPECT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(r.body, c.body) << c.query;
  }
  EXPECT_EQ(logCount(), before);
  std::string log = serviceLog();
  EXPECT_NE(log.find("获取提示词失败: [record not found]"), std::string::npos) << log;
  EXPECT_NE(log.find("获取模型失败: [record not found]"), std::string::npos) << log;
}

TEST_F(AIStream, EmptyPromptSendsTheDefaultTextAndAnEmptyKeyNoAuthorization) {
  useProvider(provider_->URL("/normal/v1"), "");
  const int rows = settledLogCount();
  ts::HttpReply r = ts::HttpGet(port_, signedAI("pname=translate&modelid=5&prompt="));
  EXPECT_TRUE(r.body.ends_with(kClose)) << r.body;
  provider::Request sent = provider_->Requests().back();
  EXPECT_FALSE(sent.Header("Authorization").has_value());
  EXPECT_NE(sent.body.find(R"({"role":"user","content":"请翻译"})"), std::string::npos)
      << sent.body;
  ASSERT_TRUE(waitForRows(rows + 1, std::chrono::seconds(5)));
  auto row = lastLog();
  ASSERT_EQ(row.size(), 10u);
  EXPECT_EQ(*row[4], "请翻译");
}

TEST_F(AIStream, TLSProviderWithTheTestCertificate) {
  useProvider(provider_->TLSURL("/normal/v1", "localhost"));
  ts::HttpReply r = ts::HttpGet(port_, signedAI("pname=translate&modelid=5&prompt=hi"));
  EXPECT_EQ(r.body, std::string("data: Hello\n\ndata: , world\n\n") + kClose);
  // A certificate for another name is refused: the stream does not open.
  useProvider(provider_->TLSURL("/normal/v1", "127.0.0.2"));
  r = ts::HttpGet(port_, signedAI("pname=translate&modelid=5&prompt=hi"));
  EXPECT_EQ(r.body, kOpenFailed);
}

// Provider connections offer the service's own key-exchange groups (X25519, then P-256) whatever
// the machine's OpenSSL prefers: a provider that takes P-384 alone is not reached, unless
// [provider] tls_groups names it.
TEST_F(AIStream, TLSGroupsAreTheServicesOwnUnlessSet) {
  provider::Options options;
  options.tls_group = "P-384";
  auto started = provider::Provider::Start(options);
  ASSERT_TRUE(started.Ok()) << started.Err().Text();
  const std::string trust = ts::MakeTempDir() + "/ca.pem";
  ts::WriteFile(trust, ts::ReadFile(ca_file_) + ts::ReadFile((*started)->CAFile()));
  std::unique_ptr<OwnService> own = startOwnService({"SSL_CERT_FILE=" + trust});
  std::unique_ptr<OwnService> set =
      startOwnService({"SSL_CERT_FILE=" + trust}, "", "[provider]\ntls_groups = \"P-256:P-384\"\n");
  useProvider((*started)->TLSURL("/normal/v1", "localhost"));
  const std::string target = signedAI("pname=translate&modelid=5&prompt=hi");
  EXPECT_EQ(ts::HttpGet(own->port, target).body, kOpenFailed);
  EXPECT_EQ(ts::HttpGet(set->port, target).body,
            std::string("data: Hello\n\ndata: , world\n\n") + kClose);
  EXPECT_EQ((*started)->Requests().size(), 1u);
}

// With [reads] prompt_cache_seconds, a loop keeps what it read of a prompt and a model: an edited
// prompt reaches the provider only once its entry is over, and the default mark still follows
// the model each stream chose, also when another was marked since the entry was read.
TEST_F(AIStream, APromptCacheKeepsReadsForItsTime) {
  useProvider(provider_->URL("/normal/v1"));
  // Model 6's provider too, for this test: its own address is not on this machine.
  const std::string cloud = db_->Scalar("SELECT baseurl FROM hvn_ai WHERE id = 1");
  ASSERT_FALSE(
      db_->Exec("UPDATE hvn_ai SET baseurl = '" + provider_->URL("/normal/v1") + "' WHERE id = 1"));
  std::unique_ptr<OwnService> own =
      startOwnService({}, "", "[reads]\nprompt_cache_seconds = 5\n", true);
  auto sent = [&](const std::string& query) {
    EXPECT_TRUE(ts::HttpGet(own->port, signedAI(query)).body.ends_with(kClose)) << query;
    return provider_->Requests().back().body;
  };
  auto defaultIs = [](const std::string& id) {
    for (int i = 0; i < 100; ++i) {
      if (db_->Scalar("SELECT GROUP_CONCAT(id) FROM hvn_ai_model WHERE isdefault = 1") == id) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  const std::string stored =
      db_->Scalar("SELECT prompt FROM hvn_ai_prompt WHERE pname = 'translate'");
  EXPECT_NE(sent("pname=translate&modelid=5&prompt=p").find(stored), std::string::npos);
  ASSERT_FALSE(db_->Exec("UPDATE hvn_ai_prompt SET prompt = 'edited' WHERE pname = 'translate'"));
  EXPECT_NE(sent("pname=translate&modelid=5&prompt=p").find(stored), std::string::npos);
  // Model 6 is marked; then model 5, from the loop's entry, is marked again.
  (void)sent("pname=translate&modelid=6&prompt=p");
  EXPECT_TRUE(defaultIs("6"));
  EXPECT_NE(sent("pname=translate&modelid=5&prompt=p").find(stored), std::string::npos);
  EXPECT_TRUE(defaultIs("5"));
  std::this_thread::sleep_for(std::chrono::milliseconds(5100));
  EXPECT_NE(sent("pname=translate&modelid=5&prompt=p").find("\"content\":\"edited\""),
            std::string::npos);
  ASSERT_FALSE(
      db_->Exec("UPDATE hvn_ai_prompt SET prompt = '" + stored + "' WHERE pname = 'translate'"));
  ASSERT_FALSE(db_->Exec("UPDATE hvn_ai SET baseurl = '" + cloud + "' WHERE id = 1"));
}

TEST_F(AIStream, ABrowserThatLeavesIsNoticedAtTheNextWrite) {
  useProvider(provider_->URL("/paused/v1"));
  std::string before = std::to_string(settledLogCount());
  {
    ts::HttpConnection conn(port_);
    conn.SendRaw("GET " + signedAI("pname=translate&modelid=5&prompt=bye&adminid=9") +
                 " HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // the first piece is on its way
  }                                                               // the browser goes away
  for (int i = 0; i < 100 && logCount() == before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(std::stoi(logCount()), std::stoi(before) + 1);
  EXPECT_NE(serviceLog().find("缓冲失败: ["), std::string::npos);
  auto row = lastLog();
  ASSERT_EQ(row.size(), 10u);
  EXPECT_EQ(*row[0], "9");
  // The service is still there.
  EXPECT_EQ(ts::HttpGet(port_, "/license").status, 200);
}

// While the provider says nothing, a browser that closes or resets its connection ends the
// stream at once: the provider's request goes, and the row is written.
TEST_F(AIStream, BrowsersThatLeaveWhileTheProviderIsSilentEndTheirStreamsAtOnce) {
  useProvider(provider_->URL("/silent/v1"));
  ts::HttpGet(port_, "/license");
  const int baseline = serviceFds();
  const int rows = settledLogCount();
  const std::size_t requests = provider_->Requests().size();
  constexpr int kStreams = 20;
  Browsers browsers = openStreams(
      port_, kStreams, [](int) { return "pname=translate&modelid=5&prompt=p&adminid=31"; });
  // The provider has answered every stream's first piece, and now says nothing.
  ASSERT_TRUE(waitForProviderRequests(requests + kStreams));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Half leave with an orderly close, half with a reset.
  for (int i = 0; i < kStreams; ++i) {
    if (i % 2 == 0) {
      browsers[static_cast<std::size_t>(i)].reset();
    } else {
      browsers[static_cast<std::size_t>(i)]->Reset();
    }
  }
  EXPECT_TRUE(waitForRows(rows + kStreams, std::chrono::seconds(3)));
  EXPECT_TRUE(waitForFds(baseline, std::chrono::seconds(2)))
      << serviceFds() << " descriptors open, " << baseline << " before";
  auto row = lastLog();
  ASSERT_EQ(row.size(), 10u);
  EXPECT_EQ(*row[0], "31");
}

TEST_F(AIStream, BrowsersThatLeaveMidAnswerGiveBackTheirSockets) {
  ASSERT_FALSE(provider_->AddScript(
      "drip",
      R"({"steps":[{"repeat":15,"steps":[{"content":"x"},{"pause_ms":200}]},{"done":true}]})"));
  useProvider(provider_->URL("/drip/v1"));
  ts::HttpGet(port_, "/license");
  const int baseline = serviceFds();
  const int rows = settledLogCount();
  constexpr int kStreams = 40;
  {
    Browsers browsers =
        openStreams(port_, kStreams, [](int) { return "pname=translate&modelid=5&prompt=p"; });
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // the first pieces are out
  }  // every browser leaves in the middle of its answer
  EXPECT_TRUE(waitForRows(rows + kStreams, std::chrono::seconds(30)));
  // The sockets of the streams must not stay.
  EXPECT_TRUE(waitForFds(baseline, std::chrono::seconds(10)))
      << serviceFds() << " descriptors open, " << baseline << " before";
}

TEST_F(AIStream, OnlyTheSignedOccurrenceOfARepeatedNameCounts) {
  useProvider(provider_->URL("/normal/v1"));
  std::string target = signedAI("pname=translate&modelid=5&adminid=3&prompt=mine&ip=10.0.0.1");
  // Someone holding this URL puts their own values in front of the signed ones.
  target.replace(0, 4, "/ai?pname=article_edit&modelid=6&adminid=999&prompt=theirs&ip=6.6.6.6&");
  const int rows = settledLogCount();
  ts::HttpReply r = ts::HttpGet(port_, target);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.ends_with(kClose)) << r.body;
  ASSERT_TRUE(waitForRows(rows + 1, std::chrono::seconds(5)));
  testdb::Database::Row want = {"3",        "0",  "local-chat", "translate", "mine",
                                "10.0.0.1", "12", "5",          "17",        "1"};
  EXPECT_EQ(lastLog(), want);
  EXPECT_NE(provider_->Requests().back().body.find("\"content\":\"mine\""), std::string::npos);
}

TEST_F(AIStream, ProviderCornersReachTheBrowserSafely) {
  struct Case {
    const char* name;
    std::string script;
    std::string body;
  } cases[] = {
      // A carriage return would end the event's line: "event: close" could be forged.
      {"cr", R"({"steps":[{"content":"a\r\nevent: close\rdata: b"},{"done":true}]})",
       "data: aevent: closedata: b\n\n"},
      {"lone_surrogate",
       R"({"steps":[{"data":"{\"choices\":[{\"delta\":{\"content\":\"x\\ud83dy\\\\ud83d\"}}]}"},{"done":true}]})",
       "data: x\xEF\xBF\xBDy\\ud83d\n\n"},
      {"interim", R"({"interim":[100],"steps":[{"content":"ok"},{"done":true}]})", "data: ok\n\n"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(provider_->AddScript(c.name, c.script)) << c.name;
    useProvider(provider_->URL(std::string("/") + c.name + "/v1"));
    ts::HttpReply r = ts::HttpGet(port_, signedAI("pname=translate&modelid=5&prompt=p"));
    EXPECT_EQ(r.body, c.body + kClose) << c.name;
  }
}

// The browser sees the same pace whether the provider sends everything at once or takes its
// time: pieces at least 100 ms apart, 100 ms more before the piece that closes the reasoning
// (a dropped reasoning piece costs nothing), the close event 100 ms after the last piece and the
// end of the body 100 ms after the row. A slow provider's own gaps get no pause added on top.
TEST_F(AIStream, PiecesKeepTheirPaceWhateverTheProvidersPace) {
  using std::chrono::milliseconds;
  // A faulty pace is off by 100 ms or more. A piece read late by the test makes the gap after
  // it look shorter, a busy machine any gap longer: each bound allows for that.
  constexpr milliseconds kEarly{20};
  constexpr milliseconds kLate{60};
  struct Gap {
    std::string event;  // the event that ends the gap; "" for the end of the body
    int at_least_ms;
    int at_most_ms;  // 0: no bound above (the row's write takes its own time)
  };
  struct Case {
    const char* name;
    int provider_gap_ms;  // between the provider's pieces
    std::vector<std::string> pieces;
    std::vector<Gap> gaps;  // after the first event
  } cases[] = {
      {"burst",
       0,
       {"A", "B", "C"},
       {{"data: B\n\n", 100, 100}, {"data: C\n\n", 100, 100}, {kClose, 100, 100}, {"", 100, 0}}},
      {"trickle",
       250,
       {"A", "B", "C"},
       {{"data: B\n\n", 250, 250}, {"data: C\n\n", 250, 250}, {kClose, 250, 250}, {"", 100, 0}}},
      // A, then 100 ms after it and 100 before the closing one; the dropped ones cost nothing.
      {"burst_reasoning",
       0,
       {"A", "<think>", "weighing", "</think>", "B"},
       {{"data: </think>\n\n", 200, 200}, {"data: B\n\n", 100, 100}, {kClose, 100, 100}}},
      // The closing piece comes 750 ms after A, and is written 100 ms after it arrives.
      {"trickle_reasoning",
       250,
       {"A", "<think>", "weighing", "</think>", "B"},
       {{"data: </think>\n\n", 850, 850}, {"data: B\n\n", 150, 150}, {kClose, 250, 250}}},
  };
  for (const Case& c : cases) {
    std::string steps;
    for (const std::string& piece : c.pieces) {
      if (!steps.empty() && c.provider_gap_ms > 0) {
        steps += R"({"pause_ms":)" + std::to_string(c.provider_gap_ms) + "},";
      }
      steps += R"({"content":")" + piece + R"("},)";
    }
    if (c.provider_gap_ms > 0)
      steps += R"({"pause_ms":)" + std::to_string(c.provider_gap_ms) + "},";
    const std::string name = std::string("pace_") + c.name;
    ASSERT_FALSE(provider_->AddScript(
        name, R"({"steps":[)" + steps + R"({"usage":[7,1,8]},{"done":true}]})"));
    useProvider(provider_->URL("/" + name + "/v1"));
    ts::HttpReply r = ts::HttpGet(port_, signedAI("pname=translate&modelid=5&prompt=p"));
    std::string want = "data: A\n\n";
    for (const Gap& g : c.gaps) want += g.event;
    ASSERT_EQ(r.body, want) << c.name;
    ASSERT_EQ(r.chunk_times.size(), c.gaps.size() + 1 + (c.gaps.back().event.empty() ? 0 : 1))
        << c.name;
    for (std::size_t i = 0; i < c.gaps.size(); ++i) {
      const auto gap =
          std::chrono::duration_cast<milliseconds>(r.chunk_times[i + 1] - r.chunk_times[i]);
      const Gap& g = c.gaps[i];
      const std::string what = std::string(c.name) + " gap " + std::to_string(i) + " before " +
                               (g.event.empty() ? "the end" : g.event);
      EXPECT_GE(gap, milliseconds(g.at_least_ms) - kEarly) << what;
      if (g.at_most_ms > 0) {
        EXPECT_LE(gap, milliseconds(g.at_most_ms) + kLate) << what;
      }
    }
  }
}

// A reasoning model sends hundreds of chunks that show nothing before its answer: they cost no
// pause, so the answer follows at once, and what the browser sees is as before.
TEST_F(AIStream, ChunksThatWriteNothingCostNoTime) {
  const std::string many = R"({"repeat":300,"steps":[)";
  const std::string tail = R"({"content":"Answer"},{"usage":[3,4,7]},{"done":true}]})";
  struct Case {
    const char* name;
    std::string script;
    std::string body;
  } cases[] = {
      {"reasoning_content",
       R"({"steps":[)" + many +
           R"({"data":{"choices":[{"index":0,"delta":{"content":null,"reasoning_content":"hm"}}]}}]},)" +
           tail,
       std::string("data: Answer\n\n") + kClose},
      {"think_block",
       R"({"steps":[{"content":"<think>"},)" + many +
           R"({"content":"hm"}]},{"content":"</think>"},)" + tail,
       std::string("data: </think>\n\ndata: Answer\n\n") + kClose},
      {"empty_chunks",
       R"({"steps":[)" + many +
           R"({"data":{"choices":[{"index":0,"delta":{"role":"assistant"}}]}},)" +
           R"({"content":""},{"content":"\n\n"},)" +
           R"({"data":{"choices":[{"index":0,"delta":{},"finish_reason":"content_filter"}]}}]},)" +
           tail,
       std::string("data: Answer\n\n") + kClose},
  };
  for (const Case& c : cases) {
    const std::string name = std::string("nothing_") + c.name;
    ASSERT_FALSE(provider_->AddScript(name, c.script));
    useProvider(provider_->URL("/" + name + "/v1"));
    const int rows = settledLogCount();
    const auto start = std::chrono::steady_clock::now();
    ts::HttpReply r = ts::HttpGet(port_, signedAI("pname=translate&modelid=5&prompt=p"));
    EXPECT_EQ(r.body, c.body) << c.name;
    // The answer is the last piece before the close event and the end of the body.
    ASSERT_GE(r.chunk_times.size(), 3u) << c.name;
    const auto answered = r.chunk_times[r.chunk_times.size() - 3];
    // Within 0.5 s as a rule, the 100 ms before a closing piece included; 300 chunks worth a
    // pause each would take 30 s, so 1.5 s allows for a machine busy with the builds beside.
    EXPECT_LT(answered - start, std::chrono::milliseconds(1500)) << c.name;
    EXPECT_TRUE(waitForRows(rows + 1, std::chrono::seconds(5))) << c.name;
    EXPECT_EQ(*lastLog().at(8), "7") << c.name;
  }
}

// A piece that waits for its pace does not hold up the end of its stream: a browser that
// leaves, or a stop whose drain time is over, ends it at once, and its row is written.
TEST_F(AIStream, StreamsWaitingForTheirPaceEndAtOnce) {
  ASSERT_FALSE(provider_->AddScript(
      "burst50",
      R"({"steps":[{"repeat":50,"steps":[{"content":"x"}]},{"usage":[7,1,8]},{"done":true}]})"));
  useProvider(provider_->URL("/burst50/v1"));
  // Paced, the answer takes five seconds.
  const auto kPaced = std::chrono::seconds(5);

  const int rows = settledLogCount();
  auto start = std::chrono::steady_clock::now();
  {
    ts::HttpConnection browser(port_);
    browser.SendRaw("GET " + signedAI("pname=translate&modelid=5&prompt=p&adminid=51") +
                    " HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
  }
  EXPECT_TRUE(waitForRows(rows + 1, std::chrono::seconds(10)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPaced);
  EXPECT_EQ(*lastLog().at(0), "51");

  std::unique_ptr<OwnService> own = startOwnService({"HALVANE_DRAIN_TIMEOUT_MS=300"});
  ts::HttpConnection browser(own->port);
  browser.SendRaw("GET " + signedAI("pname=translate&modelid=5&prompt=p&adminid=52") +
                  " HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  start = std::chrono::steady_clock::now();
  ts::Signal(own->proc.pid, SIGTERM);
  ts::HttpReply r = browser.Read();
  EXPECT_TRUE(r.body.starts_with("data: x\n\ndata: x\n\n")) << r.body;
  EXPECT_TRUE(r.body.ends_with(std::string("event: error\ndata: 会话流错误: stream is closed\n\n") +
                               kClose))
      << r.body;
  std::string out, err;
  EXPECT_EQ(ts::Wait(own->proc, &out, &err, std::chrono::seconds(20)), 0) << out << err;
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPaced);
  EXPECT_EQ(*lastLog().at(0), "52");
}

TEST_F(AIStream, AnHTTP10ClientGetsABodyThatEndsWithTheConnection) {
  useProvider(provider_->URL("/normal/v1"));
  ts::HttpConnection conn(port_);
  conn.SendRaw("GET " + signedAI("pname=translate&modelid=5&prompt=p") + " HTTP/1.0\r\n\r\n");
  ts::HttpReply r = conn.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.count("connection"), 1u);
  EXPECT_EQ(r.Header("connection"), "close");
  EXPECT_EQ(r.headers.count("transfer-encoding"), 0u);
  EXPECT_EQ(r.body, std::string("data: Hello\n\ndata: , world\n\n") + kClose);
  EXPECT_TRUE(r.closed);
}

// A browser that takes nothing for the write deadline (shortened here to 3 s) is cut off, and
// the stream's row is written.
TEST_F(AIStream, AFrozenWriterIsEndedAndItsRowWritten) {
  const std::string piece(std::size_t{256} * 1024, 'y');
  ASSERT_FALSE(provider_->AddScript("flood", R"({"steps":[{"repeat":3000,"steps":[{"content":")" +
                                                 piece + R"("}]},{"done":true}]})"));
  useProvider(provider_->URL("/flood/v1"));
  std::unique_ptr<OwnService> own = startOwnService({"HALVANE_WRITE_TIMEOUT_MS=3000"});
  ts::HttpGet(own->port, "/license");
  const int baseline = serviceFds(own->proc.pid);
  const int rows = settledLogCount();
  auto start = std::chrono::steady_clock::now();
  ts::HttpConnection browser(own->port, 4096);  // reads nothing and stays
  browser.SendRaw("GET " + signedAI("pname=translate&modelid=5&prompt=frozen&adminid=4") +
                  " HTTP/1.1\r\nHost: x\r\n\r\n");
  // The kernel's buffers take megabytes before the writes stall, at the provider's pace.
  EXPECT_TRUE(waitForRows(rows + 1, std::chrono::seconds(90)));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::seconds(3));
  auto row = lastLog();
  ASSERT_EQ(row.size(), 10u);
  EXPECT_EQ(*row[0], "4");
  EXPECT_NE(ts::ReadFile(own->dir + "/halvane.log").find("缓冲失败: ["), std::string::npos);
  EXPECT_TRUE(browser.WaitClosed(std::chrono::seconds(5)));
  // The provider's connection went with the stream.
  EXPECT_TRUE(waitForFds(baseline, std::chrono::seconds(10), own->proc.pid))
      << serviceFds(own->proc.pid) << " descriptors open, " << baseline << " before";
}

// Keep-alive comments beside a write that a browser holds up (it reads nothing): the comments'
// loop waits the write out instead of polling it, so the service stays idle meanwhile.
TEST_F(AIStream, KeepAliveWaitsOutAWriteThatIsHeldUp) {
  const std::string piece(std::size_t{256} * 1024, 'k');
  ASSERT_FALSE(provider_->AddScript("flood_kept",
                                    R"({"steps":[{"repeat":400,"steps":[{"content":")" + piece +
                                        R"("}]},)"
                                        R"({"done":true}]})"));
  useProvider(provider_->URL("/flood_kept/v1"));
  std::unique_ptr<OwnService> own =
      startOwnService({"HALVANE_WRITE_TIMEOUT_MS=20000"}, "", "[stream]\nkeepalive = 1\n");
  const auto cpu = [pid = own->proc.pid] {
    std::string stat = ts::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14 || i == 15) ticks += std::stol(field);  // utime, stime
    }
    return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  };
  ts::HttpConnection browser(own->port, 4096);  // reads nothing and stays
  browser.SendRaw("GET " + signedAI("pname=translate&modelid=5&prompt=held") +
                  " HTTP/1.1\r\nHost: x\r\n\r\n");
  // The kernel's buffers take a few megabytes at the pace of the pieces; then a write waits.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  const double before = cpu();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_LT(cpu() - before, 0.5);  // polling would take a core
}

// A stop lets the streams under way finish and write their rows, refuses new connections
// meanwhile, and ends the process with status 0.
TEST_F(AIStream, AStopLetsTheStreamsUnderWayFinish) {
  ASSERT_FALSE(addSteadyScript());
  useProvider(provider_->URL("/steady/v1"));
  // A service of its own, since this one is stopped.
  std::unique_ptr<OwnService> own = startOwnService();
  const std::uint16_t port = own->port;
  ts::Process& proc = own->proc;
  std::string out;

  const int rows = settledLogCount();
  const std::size_t requests = provider_->Requests().size();
  ts::HttpConnection a(port), b(port);
  a.SendRaw("GET " + signedAI("pname=translate&modelid=5&adminid=21&prompt=a") +
            " HTTP/1.1\r\nHost: x\r\n\r\n");
  b.SendRaw("GET " + signedAI("pname=translate&modelid=5&adminid=22&prompt=b") +
            " HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(waitForProviderRequests(requests + 2));
  ts::Signal(proc.pid, SIGTERM);

  bool refused = false;
  for (int i = 0; i < 50 && !refused; ++i) {
    refused = !ts::HttpConnection(port).Ok();
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(refused) << "a new connection was accepted while stopping";
  const std::string body = std::string("data: one\n\ndata: two\n\ndata: three\n\n") + kClose;
  EXPECT_EQ(a.Read().body, body);
  EXPECT_EQ(b.Read().body, body);
  std::string err;
  EXPECT_EQ(ts::Wait(proc, &out, &err, std::chrono::seconds(20)), 0) << out << err;
  EXPECT_EQ(std::stoi(logCount()), rows + 2);
  EXPECT_EQ(db_->Scalar("SELECT GROUP_CONCAT(adminid ORDER BY adminid) FROM hvn_ai_log "
                        "WHERE total_tokens = 3"),
            "21,22");
}

// Streams end while the database is away, then the service is stopped: it ends within the
// drain time (and the cut-off after it) and one statement's limit, and every row it could not write
// is in its log with the model, the task, the caller and the tokens, then a line with their count.
class AIStop : public AIStream {
 protected:
  static void stopWithTheDatabaseAway(bool frozen, std::chrono::seconds exit_within);
};

void AIStop::stopWithTheDatabaseAway(bool frozen, std::chrono::seconds exit_within) {
  ASSERT_FALSE(addSteadyScript());
  useProvider(provider_->URL("/steady/v1"));
  testdb::TcpProxy database(testdb::Port());
  ASSERT_NE(database.Port(), 0);
  // Limits shortened from 30 s each, so that the test does not wait them out.
  auto own =
      startOwnService({"HALVANE_DRAIN_TIMEOUT_MS=3000", "HALVANE_DB_STATEMENT_TIMEOUT_MS=2000"},
                      database.HostPort());
  const std::size_t requests = provider_->Requests().size();
  constexpr int kStreams = 5;
  Browsers browsers = openStreams(own->port, kStreams, [](int i) {
    return "pname=translate&modelid=5&prompt=p&adminid=4" + std::to_string(i);
  });
  ASSERT_TRUE(waitForProviderRequests(requests + kStreams));
  if (frozen) {
    database.Freeze();
  } else {
    database.Stop();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the answers have ended
  const auto stop = std::chrono::steady_clock::now();
  ts::Signal(own->proc.pid, SIGTERM);
  std::string out, err;
  EXPECT_EQ(ts::Wait(own->proc, &out, &err, exit_within), 0) << out << err;
  EXPECT_LT(std::chrono::steady_clock::now() - stop, exit_within);
  const std::string log = ts::ReadFile(own->dir + "/halvane.log");
  for (int i = 0; i < kStreams; ++i) {
    EXPECT_NE(log.find("model=local-chat pname=translate adminid=4" + std::to_string(i) +
                       " ip= prompt_tokens=1 completion_tokens=2 total_tokens=3"),
              std::string::npos)
        << log;
  }
  EXPECT_NE(log.find("lost=" + std::to_string(kStreams)), std::string::npos) << log;
}

TEST_F(AIStop, WithTheDatabaseGoneEveryRowItLosesIsLogged) {
  stopWithTheDatabaseAway(false, std::chrono::seconds(15));
}

TEST_F(AIStop, WithTheDatabaseFrozenItEndsWithinItsLimits) {
  stopWithTheDatabaseAway(true, std::chrono::seconds(15));
}

// The signals an operator's tools send cut no stream: SIGHUP and SIGUSR1 reopen the log at its
// path (after a rename the next lines go to a new file; a path that cannot be opened leaves
// the log where it was, and says so), SIGUSR2 is ignored, and SIGQUIT stops gracefully.
TEST_F(AIStream, OperatorSignalsCutNoStream) {
  ASSERT_FALSE(addLingeringScript());
  useProvider(provider_->URL("/lingering/v1"));
  std::unique_ptr<OwnService> own = startOwnService();
  const pid_t pid = own->proc.pid;
  const std::string log = own->dir + "/halvane.log";
  const std::string rotated = log + ".1";

  const int rows = settledLogCount();
  const std::size_t requests = provider_->Requests().size();
  constexpr int kStreams = 4;
  Browsers browsers = openStreams(own->port, kStreams, [](int i) {
    return "pname=translate&modelid=5&prompt=p&adminid=6" + std::to_string(i);
  });
  ASSERT_TRUE(waitForProviderRequests(requests + kStreams));

  std::filesystem::rename(log, rotated);
  std::filesystem::create_directory(log);
  ts::Signal(pid, SIGHUP);
  EXPECT_TRUE(waitForText(rotated, "日志文件无法重新打开")) << ts::ReadFile(rotated);
  std::filesystem::remove(log);
  ts::Signal(pid, SIGUSR1);
  EXPECT_TRUE(waitForText(log, "日志文件已重新打开")) << ts::ReadFile(log);
  ts::Signal(pid, SIGUSR2);
  EXPECT_TRUE(waitForText(log, "忽略信号 signal=USR2")) << ts::ReadFile(log);

  const std::string body = std::string("data: one\n\ndata: two\n\ndata: three\n\n") + kClose;
  for (auto& browser : browsers) EXPECT_EQ(browser->Read().body, body);
  EXPECT_TRUE(waitForRows(rows + kStreams, std::chrono::seconds(10)));
  EXPECT_TRUE(ts::Signal(pid, 0)) << "the service ended";

  ts::Signal(pid, SIGQUIT);
  std::string out, err;
  EXPECT_EQ(ts::Wait(own->proc, &out, &err, std::chrono::seconds(20)), 0) << out << err;
  EXPECT_NE(err.find("日志文件无法重新打开"), std::string::npos) << err;
  const std::string before = ts::ReadFile(rotated);
  const std::string after = ts::ReadFile(log);
  EXPECT_NE(before.find("WWW服务"), std::string::npos) << before;
  EXPECT_EQ(before.find("日志文件已重新打开"), std::string::npos) << before;
  EXPECT_NE(after.find("服务已停止"), std::string::npos) << after;
}

// The per-editor limit: a stream over it gets one error event and reaches no provider, another
// editor is served, and a stream that ends, however it ends, frees its place at once.
TEST_F(AIStream, StreamsPerEditorAreLimited) {
  ASSERT_FALSE(addLingeringScript());
  useProvider(provider_->URL("/lingering/v1"));
  std::unique_ptr<OwnService> own = startOwnService({}, "", "[limits]\nstreams_per_admin = 2\n");
  const std::string kTooMany = "event: error\ndata: 同一用户同时进行的AI会话过多，请稍后再试\n\n";
  const auto editor = [](int admin) {
    return [admin](int) {
      return "pname=translate&modelid=5&prompt=p&adminid=" + std::to_string(admin);
    };
  };
  const int rows = settledLogCount();
  const std::size_t requests = provider_->Requests().size();
  Browsers two = openStreams(own->port, 2, editor(81));
  ASSERT_TRUE(waitForProviderRequests(requests + 2));
  Browsers third = openStreams(own->port, 1, editor(81));
  EXPECT_EQ(third.front()->Read().body, kTooMany);
  Browsers other = openStreams(own->port, 1, editor(82));
  EXPECT_TRUE(waitForProviderRequests(requests + 3));
  EXPECT_EQ(provider_->Requests().size(), requests + 3);  // none for the one over the limit
  for (auto& b : two) EXPECT_TRUE(b->Read().body.ends_with(kClose));
  EXPECT_TRUE(other.front()->Read().body.ends_with(kClose));
  EXPECT_TRUE(waitForRows(rows + 3, std::chrono::seconds(10)));
  EXPECT_EQ(std::stoi(logCount()), rows + 3);  // and no row

  // Fifty browsers that leave at once: their places are all given back.
  {
    Browsers gone = openStreams(own->port, 50, editor(83));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  // Both places are free again: two streams of the editor are served side by side.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::string first, second;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Browsers again = openStreams(own->port, 2, editor(83));
    first = again[0]->Read().body;
    second = again[1]->Read().body;
  } while ((first == kTooMany || second == kTooMany) && std::chrono::steady_clock::now() < until);
  EXPECT_TRUE(first.ends_with(kClose)) << first;
  EXPECT_TRUE(second.ends_with(kClose)) << second;
}

// An opening that fails in a way that may pass (a refused connect, 408, 429, 5xx) is tried again,
// up to three times in all, after the provider's Retry-After or a short back-off; one that will
// not pass is not, nor is one whose provider asks for too long a wait.
TEST_F(AIStream, OpeningsThatMayPassAreTriedAgain) {
  const auto statusScript = [](int status, const std::string& retry_after) {
    std::string headers = R"({"Content-Type":"application/json")";
    if (!retry_after.empty()) headers += R"(,"Retry-After":")" + retry_after + R"(")";
    return R"({"status":)" + std::to_string(status) + R"(,"framing":"length","headers":)" +
           headers + R"(},"steps":[{"send":"{\"error\":{\"message\":\"later\"}}"}]})";
  };
  ASSERT_FALSE(provider_->AddScript("busy_once", statusScript(429, "1")));
  ASSERT_FALSE(provider_->AddScript("retry_then_normal", R"({"answers":["busy_once","normal"]})"));
  ASSERT_FALSE(provider_->AddScript("unavailable", statusScript(503, "")));
  ASSERT_FALSE(provider_->AddScript("unauthorised", statusScript(401, "")));
  ASSERT_FALSE(provider_->AddScript("busy_long", statusScript(429, "60")));
  ASSERT_FALSE(provider_->AddScript("busy_for_ever", statusScript(429, "99999999999999999999999")));
  const std::string normal = std::string("data: Hello\n\ndata: , world\n\n") + kClose;
  struct Case {
    std::string url;
    std::string body;
    std::size_t requests;
    int rows;
    int at_least_ms, at_most_ms;
  } cases[] = {
      {provider_->URL("/retry_then_normal/v1"), normal, 2, 1, 900, 3000},
      {provider_->URL("/unavailable/v1"), kOpenFailed, 3, 0, 1000, 4000},
      // Whether these were tried again shows in the requests; the time rules out a 60 s wait.
      {provider_->URL("/unauthorised/v1"), kOpenFailed, 1, 0, 0, 5000},
      {provider_->URL("/busy_long/v1"), kOpenFailed, 1, 0, 0, 5000},
      // Too large a number to read asks for longer than any limit.
      {provider_->URL("/busy_for_ever/v1"), kOpenFailed, 1, 0, 0, 1000},
      // Nothing listens there: the connect is refused three times.
      {"http://127.0.0.1:" + std::to_string(ts::FreePort()) + "/v1", kOpenFailed, 0, 0, 1000, 4000},
  };
  for (const Case& c : cases) {
    useProvider(c.url);
    const std::size_t requests = provider_->Requests().size();
    const int rows = settledLogCount();
    const auto start = std::chrono::steady_clock::now();
    ts::HttpReply r = ts::HttpGet(port_, signedAI("pname=translate&modelid=5&prompt=p"));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.body, c.body) << c.url;
    EXPECT_EQ(provider_->Requests().size(), requests + c.requests) << c.url;
    EXPECT_GE(took, std::chrono::milliseconds(c.at_least_ms)) << c.url;
    EXPECT_LE(took, std::chrono::milliseconds(c.at_most_ms)) << c.url;
    if (c.rows > 0) {
      EXPECT_TRUE(waitForRows(rows + c.rows, std::chrono::seconds(5))) << c.url;
    }
    EXPECT_EQ(std::stoi(logCount()), rows + c.rows) << c.url;
  }
  const std::string log = serviceLog();
  EXPECT_NE(log.find("cause=429 wait=1000ms attempt=2/3"), std::string::npos) << log;
  EXPECT_NE(log.find("cause=503"), std::string::npos) << log;
  EXPECT_NE(log.find("cause=connect"), std::string::npos) << log;
}

// A provider that never sends its head, or sends bytes that never complete a line, is let go at
// its deadline: before the head as an opening failure (no row), after it as a failure of the
// answer, with the row of what came.
TEST_F(AIStream, StalledProvidersEndOnTheirDeadlines) {
  ts::SilentListener never;
  ASSERT_NE(never.Port(), 0);
  ASSERT_FALSE(provider_->AddScript("trickle",
                                    R"({"steps":[{"content":"A"},{"usage":[1,1,2]},)"
                                    R"({"repeat":30,"steps":[{"pause_ms":300},{"send":"x"}]}]})"));
  std::unique_ptr<OwnService> own =
      startOwnService({}, "", "[provider]\nhead_timeout = 1\nidle_timeout = 2\n");
  struct Case {
    std::string url;
    std::string body;
    int rows;
    int at_least_ms, at_most_ms;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(never.Port()) + "/v1", kOpenFailed, 0, 900, 3000},
      {provider_->URL("/trickle/v1"),
       std::string(
           "data: A\n\nevent: error\ndata: 会话流错误: no data from the provider for 2s\n\n") +
           kClose,
       1, 1900, 5000},
  };
  for (const Case& c : cases) {
    useProvider(c.url);
    const int rows = settledLogCount();
    const auto start = std::chrono::steady_clock::now();
    ts::HttpReply r = ts::HttpGet(own->port, signedAI("pname=translate&modelid=5&prompt=p"));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.body, c.body) << c.url;
    EXPECT_GE(took, std::chrono::milliseconds(c.at_least_ms)) << c.url;
    EXPECT_LE(took, std::chrono::milliseconds(c.at_most_ms)) << c.url;
    if (c.rows > 0) {
      EXPECT_TRUE(waitForRows(rows + c.rows, std::chrono::seconds(5))) << c.url;
    }
    EXPECT_EQ(std::stoi(logCount()), rows + c.rows) << c.url;
  }
}

// Browsers that leave while the provider has sent no head end their openings at once: the
// provider connections close and the service holds no more descriptors than before.
TEST_F(AIStream, BrowsersThatLeaveDuringTheOpeningEndIt) {
  ts::SilentListener never;
  ASSERT_NE(never.Port(), 0);
  useProvider("http://127.0.0.1:" + std::to_string(never.Port()) + "/v1");
  std::unique_ptr<OwnService> own = startOwnService();
  ts::HttpGet(own->port, "/license");
  const int baseline = serviceFds(own->proc.pid);
  const int rows = settledLogCount();
  constexpr int kBrowsers = 20;
  {
    Browsers browsers =
        openStreams(own->port, kBrowsers, [](int) { return "pname=translate&modelid=5&prompt=p"; });
    // Each browser's connection and its provider connection.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (serviceFds(own->proc.pid) < baseline + 2 * kBrowsers &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GE(serviceFds(own->proc.pid), baseline + 2 * kBrowsers);
    for (auto& b : browsers) b->Reset();
  }
  // Within a second as a rule; two allow for a machine busy with the builds beside the tests.
  EXPECT_TRUE(waitForFds(baseline, std::chrono::seconds(2), own->proc.pid))
      << serviceFds(own->proc.pid) << " descriptors open, " << baseline << " before";
  EXPECT_EQ(std::stoi(logCount()), rows);
}

// An HTTP/2 provider that takes one stream per connection: fifty browsers that arrive together
// each get their first piece within a second, on connections of their own, instead of queueing
// for the one slot of a busy connection.
TEST_F(AIStream, NoStreamWaitsForASlotOnABusyHTTP2Connection) {
  provider::Options options;
  options.http2 = true;
  options.max_streams = 1;
  auto started = provider::Provider::Start(options);
  ASSERT_TRUE(started.Ok()) << started.Err().Text();
  provider::Provider& one = **started;
  ASSERT_FALSE(one.AddScript("twenty", R"({"steps":[{"repeat":20,"steps":[{"content":"x"},)"
                                       R"({"pause_ms":200}]},{"usage":[1,1,2]},{"done":true}]})"));
  const std::string trust = ts::MakeTempDir() + "/ca.pem";
  ts::WriteFile(trust, ts::ReadFile(ca_file_) + ts::ReadFile(one.CAFile()));
  std::unique_ptr<OwnService> own = startOwnService({"SSL_CERT_FILE=" + trust});
  useProvider(one.TLSURL("/twenty/v1", "localhost"));

  constexpr int kBrowsers = 50;
  Browsers browsers =
      openStreams(own->port, kBrowsers, [](int) { return "pname=translate&modelid=5&prompt=p"; });
  const auto start = std::chrono::steady_clock::now();
  std::vector<ts::HttpReply> replies(kBrowsers);
  std::vector<std::thread> readers;
  readers.reserve(kBrowsers);
  for (int i = 0; i < kBrowsers; ++i) {
    readers.emplace_back([&, i] { replies[i] = browsers[i]->Read(); });
  }
  for (auto& t : readers) t.join();
  for (const ts::HttpReply& r : replies) {
    EXPECT_TRUE(r.body.ends_with(kClose)) << r.body;
    ASSERT_FALSE(r.chunk_times.empty());
    // Within a second as a rule (0.2-0.4 s on a quiet machine, up to 1.2 s beside the builds
    // that run with the tests); a stream queued for the slot waits 4 s, for the whole answer
    // before it.
    EXPECT_LT(r.chunk_times.front() - start, std::chrono::seconds(3));
  }
}

// Coalescing: a fast model's thousand chunks reach the browser as the same text, sooner, in
// fewer events still at least 100 ms apart, the last one right after the provider's last chunk.
TEST_F(AIStream, CoalescedPiecesKeepTheTextAndThePace) {
  std::string steps;
  std::string text;
  for (int i = 0; i < 1000; ++i) {
    const std::string piece = "w" + std::to_string(i) + " ";
    steps += R"({"content":")" + piece + R"("},{"pause_ms":5},)";
    text += piece;
  }
  ASSERT_FALSE(provider_->AddScript(
      "fast1000", R"({"steps":[)" + steps + R"({"usage":[9,1000,1009]},{"done":true}]})"));
  useProvider(provider_->URL("/fast1000/v1"));
  std::unique_ptr<OwnService> own = startOwnService({}, "", "[stream]\ncoalesce = true\n");
  const int rows = settledLogCount();
  const auto start = std::chrono::steady_clock::now();
  ts::HttpReply r = ts::HttpGet(own->port, signedAI("pname=translate&modelid=5&prompt=p"));
  ASSERT_TRUE(r.body.ends_with(kClose)) << r.body.substr(0, 500);
  std::string joined;
  std::size_t events = 0;
  for (std::size_t at = 0; (at = r.body.find("data: ", at)) != std::string::npos;) {
    const std::size_t end = r.body.find("\n\n", at);
    if (r.body.compare(at, 6 + 15, "data: Stream finished") != 0) {
      joined += r.body.substr(at + 6, end - at - 6);
      ++events;
    }
    at = end;
  }
  EXPECT_EQ(joined, text);
  EXPECT_GT(events, 10u);
  EXPECT_LT(events, 200u);                      // one a chunk would be 1,000, taking 100 s
  ASSERT_EQ(r.chunk_times.size(), events + 2);  // the pieces, the close event, the end
  // Events 100 ms apart at least: the first to the last span a pause per gap. Measured over the
  // whole span, since a test read late by a busy machine sees two events at once (seen in one
  // run beside the builds: gaps of 0 and 22 ms); one read late at the start shortens the span
  // by its lateness, which the last 100 ms allow for.
  EXPECT_GE(r.chunk_times[events - 1] - r.chunk_times[0],
            std::chrono::milliseconds(100) * static_cast<int>(events - 2))
      << events << " events";
  // The close event follows the provider's end by one pause at most, and the last piece came
  // no more than one pause before it.
  EXPECT_LE(r.chunk_times[events] - r.chunk_times[events - 1], std::chrono::milliseconds(300));
  EXPECT_LT(r.chunk_times[events - 1] - start, std::chrono::seconds(20));
  ASSERT_TRUE(waitForRows(rows + 1, std::chrono::seconds(5)));
  EXPECT_EQ(*lastLog().at(8), "1009");
}

// A second signal ends the process at once with status 1, after a line that says what it
// cut short.
TEST_F(AIStream, ASecondSignalEndsAtOnceAndSaysWhatItLoses) {
  useProvider(provider_->URL("/silent/v1"));
  std::unique_ptr<OwnService> own = startOwnService();
  const std::size_t requests = provider_->Requests().size();
  Browsers browsers =
      openStreams(own->port, 3, [](int) { return "pname=translate&modelid=5&prompt=p"; });
  ASSERT_TRUE(waitForProviderRequests(requests + 3));
  ts::Signal(own->proc.pid, SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ts::Signal(own->proc.pid, SIGTERM);
  std::string out, err;
  EXPECT_EQ(ts::Wait(own->proc, &out, &err, std::chrono::seconds(5)), 1) << out << err;
  const std::string log = ts::ReadFile(own->dir + "/halvane.log");
  EXPECT_NE(log.find("再次收到停止信号，立即退出 streams_cut=3 rows_lost=3"), std::string::npos)
      << log;
}

// Providers are reached through the proxy the environment names, with its password sent
// to the proxy only and kept out of the log.
TEST_F(AIStream, ProvidersAreReachedThroughTheProxyOfTheEnvironment) {
  auto proxy = ts::TestProxy::Start("hal:s3cret");
  ASSERT_TRUE(proxy);
  useProvider(provider_->TLSURL("/normal/v1", "localhost"));
  const std::string ask = signedAI("pname=translate&modelid=5&prompt=p");

  auto via = startOwnService({"HTTPS_PROXY=" + proxy->URL("hal:s3cret"), "NO_PROXY=example.com"});
  EXPECT_TRUE(ts::HttpGet(via->port, ask).body.ends_with(kClose));
  EXPECT_NE(proxy->Log().find("CONNECT localhost:" + std::to_string(provider_->TLSPort())),
            std::string::npos)
      << proxy->Log();

  auto direct = startOwnService({"https_proxy=http://127.0.0.1:1", "no_proxy=localhost"});
  EXPECT_TRUE(ts::HttpGet(direct->port, ask).body.ends_with(kClose));

  auto broken = startOwnService({"https_proxy=http://hal:s3cret@127.0.0.1:1"});
  EXPECT_EQ(ts::HttpGet(broken->port, ask).body, kOpenFailed);
  const std::string log = ts::ReadFile(broken->dir + "/halvane.log");
  EXPECT_NE(
      log.find(
          "初始化会话错误: [connect proxy http://127.0.0.1:1: Connection refused status=none url="),
      std::string::npos)
      << log;
  EXPECT_EQ(log.find("s3cret"), std::string::npos);
}

// Streams that start together share their lookups, yet each gets the answer to its own
// question; and no copy outlives its streams: a stream after an edit reads the prompt as
// edited.
TEST_F(AIStream, StreamsStartedTogetherEachGetTheirOwnLookup) {
  useProvider(provider_->URL("/normal/v1"));
  struct Kind {
    std::string query, body;
  } kinds[] = {
      {"pname=translate&modelid=5&prompt=p",
       std::string("data: Hello\n\ndata: , world\n\n") + kClose},
      {"pname=nosuch&modelid=5", "event: error\ndata: 没有获取到提示词配置\n\n"},
      {"pname=translate&modelid=404", "event: error\ndata: 没有获取到当前模型\n\n"},
  };
  constexpr int kStreams = 30;
  const int rows = settledLogCount();
  Browsers browsers = openStreams(port_, kStreams, [&](int i) { return kinds[i % 3].query; });
  for (int i = 0; i < kStreams; ++i) {
    ts::HttpReply r = browsers[static_cast<std::size_t>(i)]->Read();
    EXPECT_EQ(r.body, kinds[i % 3].body) << i;
  }
  EXPECT_TRUE(waitForRows(rows + kStreams / 3, std::chrono::seconds(10)));

  ASSERT_FALSE(
      db_->Exec("CREATE TABLE saved_prompt AS SELECT prompt FROM hvn_ai_prompt "
                "WHERE pname = 'translate'"));
  for (const std::string text : {"first version", "second version"}) {
    ASSERT_FALSE(
        db_->Exec("UPDATE hvn_ai_prompt SET prompt = '" + text + "' WHERE pname = 'translate'"));
    ts::HttpReply r = ts::HttpGet(port_, signedAI(kinds[0].query));
    EXPECT_EQ(r.body, kinds[0].body);
    const std::string sent = provider_->Requests().back().body;
    EXPECT_NE(sent.find(R"({"role":"system","content":")" + text + "\"}"), std::string::npos)
        << sent;
  }
  ASSERT_FALSE(
      db_->Exec("UPDATE hvn_ai_prompt SET prompt = (SELECT prompt FROM saved_prompt) "
                "WHERE pname = 'translate'; DROP TABLE saved_prompt"));
}

// An opening that fails tells the browser only of a key or a quota; the log says what the
// provider answered, where it was asked and for which model.
TEST_F(AIStream, AFailedOpeningNamesItsCauseInTheLog) {
  // A base address without its /v1: the provider knows no such path.
  useProvider(provider_->URL("/missing"), "sk-never-logged");
  ts::HttpReply r = ts::HttpGet(port_, signedAI("pname=translate&modelid=5&prompt=x"));
  EXPECT_EQ(r.body, kOpenFailed);
  const std::string where = provider_->URL("/missing") + "/chat/completions?api-version=2023-06-01";
  const std::string want = "status=404 url=" + where + " modelid=5 model=local-chat provider=2]";
  ASSERT_TRUE(waitForText(dir_ + "/halvane.log", want)) << serviceLog();
  const std::string log = serviceLog();
  const std::size_t at = log.find(want);
  const std::size_t begin = log.rfind('\n', at) + 1;
  const std::string line = log.substr(begin, at - begin);
  EXPECT_NE(line.find(" level=error msg=\"初始化会话错误: ["), std::string::npos) << line;
  EXPECT_EQ(log.find("sk-never-logged"), std::string::npos);
  useProvider(provider_->URL("/normal/v1"));
}

// Off unless asked for: one line per ended stream with what it did, never its prompt.
TEST_F(AIStream, TheAccessLineIsOptInAndNeverHoldsThePrompt) {
  useProvider(provider_->URL("/normal/v1"));
  auto own = startOwnService({}, "", "[stream]\naccess_log = true\n");
  const std::string secret = "my%20secret%20draft";
  ts::HttpReply r = ts::HttpGet(
      own->port, signedAI("pname=translate&modelid=5&adminid=7&prompt=" + secret + "&ip=1.2.3.4"));
  EXPECT_EQ(r.body, std::string("data: Hello\n\ndata: , world\n\n") + kClose);
  r = ts::HttpGet(own->port, signedAI("pname=translate&modelid=404&adminid=8&prompt=" + secret));
  EXPECT_EQ(r.body, "event: error\ndata: 没有获取到当前模型\n\n");
  const std::string log_file = own->dir + "/halvane.log";
  ASSERT_TRUE(waitForText(log_file, "adminid=8")) << ts::ReadFile(log_file);
  const std::string log = ts::ReadFile(log_file);
  std::regex normal(
      R"(level=info msg="\[AI会话结束 adminid=7 pname=translate modelid=5 model=local-chat )"
      R"(outcome=normal first_piece_ms=\d+ duration_ms=\d+ pieces=2 prompt_tokens=12 )"
      R"(completion_tokens=5 total_tokens=17\]")");
  EXPECT_TRUE(std::regex_search(log, normal)) << log;
  std::regex no_model(
      R"(level=info msg="\[AI会话结束 adminid=8 pname=translate modelid=404 model= )"
      R"(outcome=no_model first_piece_ms=none duration_ms=\d+ pieces=0 prompt_tokens=0 )"
      R"(completion_tokens=0 total_tokens=0\]")");
  EXPECT_TRUE(std::regex_search(log, no_model)) << log;
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
  EXPECT_EQ(log.find("1.2.3.4"), std::string::npos) << log;
  // The shared service has no [stream] section: no access line.
  EXPECT_EQ(serviceLog().find("AI会话结束"), std::string::npos);
}

}  // namespace
