// The metrics listener: Prometheus metrics and the health check, with the real executable, the
// test MariaDB and the scripted provider; and the log lines an operator reads.
#include "ai_fixture.hpp"
#include "db/tcp_proxy.hpp"

namespace {

using aitest::AIStream;
namespace ts = testsupport;

// Starts with its own table header, so it can follow other TOML text whose tables are complete, as
// the installer test below does. Keys appended after it would land in [metrics].
std::string metricsSection(std::uint16_t port) {
  return "[metrics]\nlisten = \"127.0.0.1:" + std::to_string(port) + "\"\n";
}

// The value of the sample whose line starts with `series` (name and labels as exposed), or -1.
double sample(const std::string& text, const std::string& series) {
  // The newline in front ties the match to the start of a line, so a comment line that mentions
  // the name is passed over. The blank behind ends the name, so "x_total" does not match
  // "x_total_more". A series therefore needs some line above it to be found.
  const std::size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  // The 2 covers the newline and the blank: with a match at 10 and a series of 3 characters, the
  // number starts at 15. std::stod stops at the end of that line by itself.
  return std::stod(text.substr(at + series.size() + 2));
}

// Adds nothing to the base fixture; it only gives these tests a suite name of their own.
class Metrics : public AIStream {};

TEST_F(Metrics, ShowWhatTheServiceDid) {
  ASSERT_FALSE(addSteadyScript());
  useProvider(provider_->URL("/steady/v1"));
  // Picked before the service starts, because the port has to stand in the configuration the
  // service reads.
  const std::uint16_t mport = ts::FreePort();
  auto own = startOwnService({}, "", metricsSection(mport));
  ASSERT_TRUE(ts::WaitForPort(mport, std::chrono::seconds(10)));

  EXPECT_EQ(ts::HttpGet(own->port, "/license").status, 200);
  EXPECT_EQ(ts::HttpGet(own->port, "/no/such/page").status, 404);
  // One browser, so the second stream below can be sent on the very same connection.
  Browsers browsers =
      openStreams(own->port, 1, [](int) { return "pname=translate&modelid=5&prompt=p"; });
  ts::HttpReply stream = browsers[0]->Read();
  EXPECT_NE(stream.body.find(aitest::kClose), std::string::npos) << stream.body;
  // Reading the close event does not mean the row is in the database yet. Without the pause the
  // written-rows counter could still be 0 at the scrape.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the usage row

  // A second stream from the same browser connection (so on the same event loop) goes on the
  // provider connection the first one left.
  browsers[0]->SendRaw("GET " + aitest::signedAI("pname=translate&modelid=5&prompt=p") +
                       " HTTP/1.1\r\nHost: x\r\n\r\n");
  // This stream is what brings the started counter to 2 and the reused counter to 1.
  EXPECT_NE(browsers[0]->Read().body.find(aitest::kClose), std::string::npos);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  ts::HttpReply r = ts::HttpGet(mport, "/metrics");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string& m = r.body;
  // The numbers are lower bounds, not exact values: process figures differ from run to run. A
  // bound of 0 still tests something, namely that the series is exposed.
  struct Want {
    std::string series;
    double at_least;
  } wants[] = {
      {"halvane_build_info{version=\"v1.0.3\"}", 1},
      {"halvane_process_open_fds", 5},
      {"halvane_process_max_fds", 64},
      {"halvane_process_resident_memory_bytes", 1 << 20},
      {"halvane_process_start_time_seconds", 1.6e9},
      {"halvane_process_cpu_seconds_total", 0},
      {"halvane_http_requests_total{code=\"2xx\",route=\"/license\"}", 1},
      {"halvane_http_requests_total{code=\"4xx\",route=\"other\"}", 1},
      {"halvane_http_requests_total{code=\"2xx\",route=\"/ai\"}", 1},
      {"halvane_streams_started_total", 2},
      {"halvane_provider_connections_reused_total", 1},
      {"halvane_streams_ended_total{outcome=\"normal\"}", 1},
      {"halvane_stream_first_piece_seconds_count", 1},
      {"halvane_provider_open_seconds_count{protocol=\"http/1.1\",tls=\"no\"}", 1},
      {"halvane_relayed_pieces_total", 3},
      {"halvane_relayed_bytes_total", 3 * 8},
      {"halvane_database_read_seconds_count", 1},
      {"halvane_usage_rows_written_total", 1},
      {"halvane_usage_rows_lost_total", 0},
      {"halvane_connections_open", 1},
      {"halvane_provider_connections_open", 1},
      {"halvane_provider_connections_idle", 1},
      {"halvane_deadlines_total{kind=\"write\"}", 0},
      {"halvane_connections_shed_total", 0},
      {"halvane_database_write_queue", 0},
      {"halvane_usage_rows_waiting", 0},
      {"halvane_provider_tls_resumed_total", 0},
  };
  for (const Want& w : wants) {
    // A missing series reads as -1, which is below even a bound of 0, so it fails here. The whole
    // scrape is printed to show what was there instead.
    EXPECT_GE(sample(m, w.series), w.at_least) << w.series << "\n" << m;
  }
  // Exact, unlike the bounds above: both streams have ended, so anything left over means one was
  // not counted out. A missing gauge gives -1 and fails too.
  EXPECT_EQ(sample(m, "halvane_streams_active"), 0) << m;
  // No label takes a caller's value: the unknown path counts as "other".
  EXPECT_EQ(m.find("no/such"), std::string::npos) << m;

  // The health check shares the metrics port, not the port that serves the site.
  ts::HttpReply health = ts::HttpGet(mport, "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok");
  // Nothing else is served there.
  EXPECT_EQ(ts::HttpGet(mport, "/").status, 404);
  EXPECT_EQ(ts::HttpGet(mport, "/ai").status, 404);
}

// A database that does not answer makes the check fail within about a second, and a check
// asked again meanwhile does not pile up another ping.
TEST_F(Metrics, HealthFailsWhenTheDatabaseDoesNotAnswer) {
  // The service reaches the database through this relay, so it can be silenced for this service
  // alone while other tests keep using the server.
  testdb::TcpProxy database(testdb::Port());
  ASSERT_NE(database.Port(), 0);
  const std::uint16_t mport = ts::FreePort();
  // The statement timeout of 4 s is deliberately longer than the 3 s allowed below. An answer in
  // time must then come from the health check's own limit, not from the statement giving up.
  auto own = startOwnService({"HALVANE_DB_STATEMENT_TIMEOUT_MS=4000"}, database.HostPort(),
                             metricsSection(mport));
  ASSERT_TRUE(ts::WaitForPort(mport, std::chrono::seconds(10)));
  // Shows that the path through the relay works, so the 503 below can be put down to the freeze.
  EXPECT_EQ(ts::HttpGet(mport, "/healthz").body, "ok");

  // Sockets stay open and no error reaches the service, only silence. That is harder to notice
  // than a cut connection, which the last test covers with Stop.
  database.Freeze();
  const auto asked = std::chrono::steady_clock::now();
  ts::HttpReply frozen = ts::HttpGet(mport, "/healthz");
  // Three seconds leave room for a slow machine above the 1 s ping limit and still lie below the 4
  // s statement timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));
  EXPECT_EQ(frozen.status, 503);
  EXPECT_EQ(frozen.body, "database: no answer to a ping within 1 s");
  // Has to follow the first request directly: the relay is still holding back the first ping's
  // reply, and the different text proves that no second ping was sent.
  ts::HttpReply again = ts::HttpGet(mport, "/healthz");
  EXPECT_EQ(again.status, 503);
  EXPECT_EQ(again.body, "database: an earlier ping is still waiting for its answer");
}

// Uses no fixture, since neither part needs a database or a provider.
TEST(MetricsListener, InstallerModeAndAListenerThatCannotBind) {
  const std::string dir = ts::MakeTempDir();
  const std::uint16_t port = ts::FreePort();
  const std::uint16_t mport = ts::FreePort();
  // The empty database name puts the service in installer mode.
  ts::WriteFile(dir + "/halvane.toml",
                "[server]\nhost = \"127.0.0.1\"\nport = " + std::to_string(port) +
                    "\n[database]\nhost = \"localhost\"\nname = \"\"\n" + metricsSection(mport));
  ts::Process proc = ts::Spawn(ts::HalvaneExe(), {}, dir);
  std::string out;
  ASSERT_TRUE(ts::ReadUntil(proc, "listen on", out, std::chrono::seconds(20))) << out;
  ASSERT_TRUE(ts::WaitForPort(mport, std::chrono::seconds(10)));
  ts::HttpReply health = ts::HttpGet(mport, "/healthz");
  // Having no database is not a failure in this mode, so the answer is 200 and the body tells the
  // two states apart.
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "installer");

  // A second service on the same metrics address still serves its own port.
  const std::string dir2 = ts::MakeTempDir();
  // Only the site's port is new. The first service is still running and holds the metrics port, so
  // the bind must fail.
  const std::uint16_t port2 = ts::FreePort();
  ts::WriteFile(dir2 + "/halvane.toml",
                "[server]\nhost = \"127.0.0.1\"\nport = " + std::to_string(port2) +
                    "\n[database]\nhost = \"localhost\"\nname = \"\"\n" + metricsSection(mport));
  ts::Process second = ts::Spawn(ts::HalvaneExe(), {}, dir2);
  ASSERT_TRUE(ts::ReadUntil(second, "listen on", out, std::chrono::seconds(20))) << out;
  ASSERT_TRUE(ts::WaitForPort(port2, std::chrono::seconds(10)));
  EXPECT_EQ(ts::HttpGet(port2, "/license").status, 200);
  // The failed bind does not stop the service, so the log is where it shows; the line must name
  // the address that could not be used.
  EXPECT_NE(ts::ReadFile(dir2 + "/halvane.log")
                .find("指标服务无法监听 127.0.0.1:" + std::to_string(mport)),
            std::string::npos);
  // The first service has to live until here, or the second could have taken the metrics port.
  ts::Kill(second);
  ts::Kill(proc);
}

// What an operator reads in halvane.log: the session, and a stop from its start to its end.
TEST_F(Metrics, TheLogSaysWhatAnOperatorNeeds) {
  auto own = startOwnService();
  ts::Signal(own->proc.pid, SIGTERM);
  std::string out, err;
  EXPECT_EQ(ts::Wait(own->proc, &out, &err, std::chrono::seconds(20)), 0) << out << err;
  const std::string log = ts::ReadFile(own->dir + "/halvane.log");
  for (const std::string& line :
       {"数据库会话已打开 host=" + testdb::HostPort() + " database=" + db_->Name() + " user=root",
        std::string("开始停止服务 streams_running=0 rows_waiting=0"),
        std::string("服务已停止 streams_cut=0 rows_written=0 rows_lost=0")}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

}  // namespace

namespace {

// The shipped nginx snippet in front of a service: nginx on loopback, run from a folder of its
// own, stopped with the test.
class Nginx {
 public:
  // read_timeout: the stream location's, in place of the snippet's.
  explicit Nginx(std::uint16_t service_port, const std::string& read_timeout = "")
      : dir_(ts::MakeTempDir()), port_(ts::FreePort()) {
    std::string site =
        ts::ReadFile(std::string(std::getenv("HVN_SOURCE_DIR")) + "/packaging/nginx.conf");
    replace(site, "127.0.0.1:8087", "127.0.0.1:" + std::to_string(service_port));
    replace(site, "listen 80;", "listen 127.0.0.1:" + std::to_string(port_) + ";");
    if (!read_timeout.empty()) {
      replace(site, "proxy_read_timeout 600s;", "proxy_read_timeout " + read_timeout + ";");
    }
    ts::WriteFile(dir_ + "/halvane.conf", site);
    ts::WriteFile(dir_ + "/nginx.conf",
                  "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + dir_ +
                      "/nginx.pid;\nerror_log " + dir_ +
                      "/error.log;\nevents { worker_connections 256; }\nhttp {\n  access_log off;\n"
                      "  client_body_temp_path " +
                      dir_ + "/body;\n  proxy_temp_path " + dir_ + "/proxy;\n  fastcgi_temp_path " +
                      dir_ + "/fastcgi;\n  uwsgi_temp_path " + dir_ + "/uwsgi;\n  scgi_temp_path " +
                      dir_ + "/scgi;\n  include " + dir_ + "/halvane.conf;\n}\n");
    proc_ = ts::Spawn("/usr/sbin/nginx", {"-p", dir_, "-c", dir_ + "/nginx.conf"}, dir_);
  }
  ~Nginx() { ts::Kill(proc_); }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;
  [[nodiscard]] std::uint16_t Port() const { return port_; }
  [[nodiscard]] std::string ErrorLog() const { return ts::ReadFile(dir_ + "/error.log"); }

 private:
  // Changes the first occurrence only. ASSERT_NE needs a function returning void, which a
  // constructor is not, hence this helper. On a miss it records the failure and leaves the helper,
  // but the constructor carries on.
  static void replace(std::string& text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
  }
  std::string dir_;
  std::uint16_t port_;
  ts::Process proc_;
};

}  // namespace

TEST_F(Metrics, BehindNginxWithTheShippedSnippet) {
  ASSERT_FALSE(provider_->AddScript(
      "burst", R"({"steps":[{"content":"a"},{"content":"b"},{"content":"c"},{"content":"d"},)"
               R"({"content":"e"},{"usage":[1,2,3]},{"done":true}]})"));
  auto own = startOwnService();
  Nginx nginx(own->port);
  ASSERT_TRUE(ts::WaitForPort(nginx.Port(), std::chrono::seconds(10))) << nginx.ErrorLog();

  // The provider's pieces come at once; the service paces them, and nginx passes each on as
  // it comes instead of the whole answer at the end.
  useProvider(provider_->URL("/burst/v1"));
  ts::HttpConnection browser(nginx.Port());
  browser.SendRaw("GET " + aitest::signedAI("pname=translate&modelid=5&prompt=p") +
                  " HTTP/1.1\r\nHost: x\r\n\r\n");
  ts::HttpReply stream = browser.Read();
  EXPECT_EQ(stream.status, 200);
  EXPECT_NE(stream.body.find("data: a\n\ndata: b\n\ndata: c\n\ndata: d\n\ndata: e\n\n"),
            std::string::npos)
      << stream.body;
  EXPECT_NE(stream.body.find(aitest::kClose), std::string::npos) << stream.body;
  ASSERT_GE(stream.chunk_times.size(), 6U) << stream.body;
  // From the first piece to the fifth: four pauses of about 100 ms.
  EXPECT_GE(stream.chunk_times[4] - stream.chunk_times[0], std::chrono::milliseconds(350));

  // A signed call and a static file pass too.
  ts::HttpReply ping = ts::HttpGet(nginx.Port(), aitest::signedPath("/api/ping", ""));
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, R"({"code":0,"msg":"success"})");
  EXPECT_EQ(ts::HttpGet(nginx.Port(), "/halvane/static/css/basic.css").status, 200);

  // A stop of the service behind nginx still ends a running stream with its close event and
  // its usage row.
  ASSERT_FALSE(addSteadyScript());
  useProvider(provider_->URL("/steady/v1"));
  const std::string rows = std::to_string(settledLogCount());
  const std::size_t requests = provider_->Requests().size();
  ts::HttpConnection late(nginx.Port());
  late.SendRaw("GET " + aitest::signedAI("pname=translate&modelid=5&prompt=p") +
               " HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(waitForProviderRequests(requests + 1));
  ts::Signal(own->proc.pid, SIGTERM);
  ts::HttpReply ended = late.Read();
  EXPECT_NE(ended.body.find("data: three\n\n" + std::string(aitest::kClose)), std::string::npos)
      << ended.body;
  std::string out, err;
  EXPECT_EQ(ts::Wait(own->proc, &out, &err, std::chrono::seconds(20)), 0) << out << err;
  EXPECT_EQ(std::stoi(logCount()), std::stoi(rows) + 1);
}

// Behind a proxy that closes quiet connections (nginx with a 3 s read timeout here), keep-alive
// comments carry a stream through a provider that thinks for 8 s; without them it is cut.
TEST_F(Metrics, KeepAliveCarriesQuietStreamsThroughAProxy) {
  ASSERT_FALSE(provider_->AddScript(
      "thinker", R"({"steps":[{"pause_ms":8000},{"content":"late"},{"usage":[1,1,2]},)"
                 R"({"done":true}]})"));
  useProvider(provider_->URL("/thinker/v1"));
  struct Case {
    const char* toml;
    bool completes;
  } cases[] = {{"[stream]\nkeepalive = 1\n", true},
               {"[stream]\nkeepalive = 1\ncoalesce = true\n", true},
               {"", false}};
  for (const Case& c : cases) {
    const std::uint16_t mport = ts::FreePort();
    auto own = startOwnService({}, "", c.toml + metricsSection(mport));
    Nginx nginx(own->port, "3s");
    ASSERT_TRUE(ts::WaitForPort(nginx.Port(), std::chrono::seconds(10))) << nginx.ErrorLog();
    ts::HttpConnection browser(nginx.Port());
    browser.SendRaw("GET " + aitest::signedAI("pname=translate&modelid=5&prompt=p") +
                    " HTTP/1.1\r\nHost: x\r\n\r\n");
    const ts::HttpReply r = browser.Read();
    EXPECT_EQ(r.body.ends_with("data: late\n\n" + std::string(aitest::kClose)), c.completes)
        << c.toml << r.body;
    EXPECT_EQ(r.body.find(": keep-alive\n\n") != std::string::npos, c.completes) << r.body;
    if (c.completes) {
      const std::string figures = ts::HttpGet(mport, "/metrics").body;
      EXPECT_GE(sample(figures, "halvane_keepalives_total"), 3) << figures;
    }
  }
}

// promtool accepts the listener's output after streams of every outcome, and the counters show
// each; a real Prometheus scrapes it.
TEST_F(Metrics, EveryOutcomeCountedCheckedByPromtoolAndScrapedByPrometheus) {
  // The piece and the pause before the abort let the stream begin, so this counts as
  // provider_failed and not as open_failed.
  ASSERT_FALSE(provider_->AddScript(
      "cut", R"({"steps":[{"content":"a"},{"pause_ms":200},{"abort":true}]})"));
  ASSERT_FALSE(provider_->AddScript(
      "quick", R"({"steps":[{"content":"a"},{"usage":[1,2,3]},{"done":true}]})"));
  const std::uint16_t mport = ts::FreePort();
  auto own = startOwnService({}, "", metricsSection(mport));
  ASSERT_TRUE(ts::WaitForPort(mport, std::chrono::seconds(10)));

  // For the outcomes no_prompt, no_model and no_content the query alone decides, and "quick" is
  // just a script that would otherwise end well.
  struct Case {
    const char* outcome;
    const char* script;  // the provider's script for model 5
    std::string query;
    bool leave = false;  // the browser leaves once the stream has begun
  } cases[] = {
      {"normal", "quick", "pname=translate&modelid=5&prompt=p"},
      {"no_prompt", "quick", "pname=no_such_task&modelid=5&prompt=p"},
      {"no_model", "quick", "pname=translate&modelid=999&prompt=p"},
      {"no_content", "quick", "pname=catalog_edit&modelid=5&tid=999"},
      {"open_failed", "status500", "pname=translate&modelid=5&prompt=p"},
      {"provider_failed", "cut", "pname=translate&modelid=5&prompt=p"},
      {"browser_gone", "silent", "pname=translate&modelid=5&prompt=p", true},
  };
  for (const Case& c : cases) {
    const std::string series =
        "halvane_streams_ended_total{outcome=\"" + std::string(c.outcome) + "\"}";
    // The check works on differences, so the cases do not depend on each other. It also needs
    // every series exposed at 0 from the start: one that appeared with its first event would read
    // -1 and then 1, and fail.
    const double before = sample(ts::HttpGet(mport, "/metrics").body, series);
    // Has to come before the stream is opened, so that model 5 answers with this case's script.
    useProvider(provider_->URL("/" + std::string(c.script) + "/v1"));
    {
      // The inner block matters: its end destroys the browser and closes the connection, which is
      // how the browser leaves in the browser_gone case.
      Browsers browsers = openStreams(own->port, 1, [&](int) { return c.query; });
      if (c.leave) {
        // Gives the stream time to begin; leaving too early might not count as a running stream.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      } else {
        (void)browsers[0]->Read();
      }
    }
    double after = before;
    // The counter may move a little after the browser has its answer, so it is polled for up to 50
    // times 100 ms, or 5 s. The first change ends the loop.
    for (int i = 0; i < 50 && after == before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      after = sample(ts::HttpGet(mport, "/metrics").body, series);
    }
    // Exactly one more: a stream counted twice fails just like one not counted.
    EXPECT_EQ(after, before + 1) << c.outcome;
  }

  const std::string dir = ts::MakeTempDir();
  ts::WriteFile(dir + "/metrics.txt", ts::HttpGet(mport, "/metrics").body);
  // promtool reads the metrics from standard input, so a shell is needed for the redirection.
  ts::Process check = ts::Spawn("/bin/sh", {"-c", "promtool check metrics < metrics.txt"}, dir);
  std::string out, err;
  EXPECT_EQ(ts::Wait(check, &out, &err, std::chrono::seconds(30)), 0) << out << err;

  const std::uint16_t pport = ts::FreePort();
  // A scrape every second brings the first sample well within the 40 s allowed below.
  ts::WriteFile(dir + "/prometheus.yml",
                "global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: halvane\n"
                "    static_configs:\n      - targets: ['127.0.0.1:" +
                    std::to_string(mport) + "']\n");
  ts::Process prometheus =
      ts::Spawn("/usr/bin/prometheus",
                {"--config.file=" + dir + "/prometheus.yml", "--storage.tsdb.path=" + dir + "/data",
                 "--web.listen-address=127.0.0.1:" + std::to_string(pport)},
                dir);
  ASSERT_TRUE(ts::WaitForPort(pport, std::chrono::seconds(30)));
  std::string answer;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  while (std::chrono::steady_clock::now() < until) {
    answer = ts::HttpGet(pport, "/api/v1/query?query=halvane_streams_started_total").body;
    // Each of the seven cases started one stream, those refused before reaching the provider
    // included. The API returns a value as a quoted string closing its pair, as in [time,"7"], so
    // the quotes and bracket keep 17 or 70 from matching.
    if (answer.find("\"7\"]") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_NE(answer.find("\"7\"]"), std::string::npos) << answer;
  ts::Kill(prometheus);
}

// The site's page closes its event source as soon as the close event comes: such a stream has
// ended normally, its row still written.
TEST_F(Metrics, BrowsersThatCloseOnTheCloseEventEndNormally) {
  ASSERT_FALSE(provider_->AddScript(
      "quick", R"({"steps":[{"content":"a"},{"usage":[1,2,3]},{"done":true}]})"));
  useProvider(provider_->URL("/quick/v1"));
  const std::uint16_t mport = ts::FreePort();
  auto own = startOwnService({}, "", metricsSection(mport));
  ASSERT_TRUE(ts::WaitForPort(mport, std::chrono::seconds(10)));
  const int rows = settledLogCount();
  {
    Browsers browsers = openStreams(
        own->port, 5, [](int) { return std::string("pname=translate&modelid=5&prompt=p"); });
    for (auto& browser : browsers) {
      EXPECT_TRUE(browser->WaitFor(aitest::kClose, std::chrono::seconds(10)));
    }
  }  // each closes at once
  EXPECT_TRUE(waitForRows(rows + 5, std::chrono::seconds(10)));
  const std::string normal = "halvane_streams_ended_total{outcome=\"normal\"}";
  double ended = 0;
  for (int i = 0; i < 50 && ended < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ended = sample(ts::HttpGet(mport, "/metrics").body, normal);
  }
  EXPECT_EQ(ended, 5);
  // Absent (-1) or 0.
  EXPECT_LE(sample(ts::HttpGet(mport, "/metrics").body,
                   "halvane_streams_ended_total{outcome=\"browser_gone\"}"),
            0);
}

TEST_F(Metrics, HealthFollowsTheDatabaseGoingAndComingBack) {
  testdb::TcpProxy database(testdb::Port());
  ASSERT_NE(database.Port(), 0);
  const std::uint16_t mport = ts::FreePort();
  auto own = startOwnService({}, database.HostPort(), metricsSection(mport));
  ASSERT_TRUE(ts::WaitForPort(mport, std::chrono::seconds(10)));
  EXPECT_EQ(ts::HttpGet(mport, "/healthz").body, "ok");
  // Cuts the open connections and refuses new ones, so the service gets an error instead of the
  // silence that Freeze gives.
  database.Stop();
  ts::HttpReply away = ts::HttpGet(mport, "/healthz");
  EXPECT_EQ(away.status, 503);
  // Only the prefix is fixed, because the rest depends on how the client notices the loss.
  EXPECT_TRUE(away.body.starts_with("database: ")) << away.body;
  // Comes back on the same port, the only one the running service knows.
  ASSERT_TRUE(database.Start());
  // The connections it kept died with the server; the check dials anew.
  EXPECT_EQ(ts::HttpGet(mport, "/healthz").body, "ok");
}
