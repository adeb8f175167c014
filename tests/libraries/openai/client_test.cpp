#include "openai/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>
#include <set>
#include <thread>

#include "common/awaitable.hpp"
#include "libraries/openai/print.hpp"
#include "support/http.hpp"
#include "support/provider/provider.hpp"

namespace openai {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs a task on a strand of an event loop with two threads, as the service does.
// The loop ends with the task: kept provider connections would otherwise hold it for as
// long as they wait.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context ctx;
  std::optional<T> result;
  std::exception_ptr thrown;
  asio::co_spawn(asio::make_strand(ctx), std::move(task),
                 [&](const std::exception_ptr& e, T value) {
                   thrown = e;
                   if (!e) result = std::move(value);
                   ctx.stop();
                 });
  std::thread helper([&ctx] { ctx.run(); });
  ctx.run();
  helper.join();
  if (thrown) std::rethrow_exception(thrown);
  return std::move(*result);
}

struct Outcome {
  std::string open_error;  // empty when the stream opened
  std::vector<RecvResult> results;
  std::chrono::steady_clock::duration first{};  // from asking to the first result
};

// Opens a stream and reads it to its end.
asio::awaitable<Outcome> openAndRead(asio::ssl::context& tls, ClientConfig config,
                                     ChatRequest request) {
  Outcome out;
  const auto asked = std::chrono::steady_clock::now();
  auto stream = co_await OpenChatStream(tls, std::move(config), std::move(request));
  if (!stream) {
    out.open_error = stream.Err().Text();
    co_return out;
  }
  for (;;) {
    out.results.push_back(co_await (*stream)->Recv());
    if (out.results.size() == 1) out.first = std::chrono::steady_clock::now() - asked;
    if (!out.results.back().IsChunk()) break;
  }
  co_return out;
}

RecvResult piece(std::string text) { return RecvResult::Of({true, std::move(text), {}}); }
RecvResult usage(std::int64_t p, std::int64_t c, std::int64_t t) {
  return RecvResult::Of({false, "", Usage{p, c, t}});
}
RecvResult failure(std::string_view text) { return RecvResult::Failure(std::string(text)); }

const ChatRequest kRequest{"test-model", {{"system", "Be brief."}, {"user", "Hi"}}};

class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    provider::Options options;
    options.mute = true;
    auto started = provider::Provider::Start(options);
    ASSERT_TRUE(started.Ok()) << started.Err().Text();
    provider_ = std::move(*started);
    auto tls = MakeTLSContext(provider_->CAFile());
    ASSERT_TRUE(tls.Ok()) << tls.Err().Text();
    tls_ = *tls;
  }
  static void TearDownTestSuite() {
    tls_.reset();
    provider_.reset();
  }
  void SetUp() override {
    if (provider_ == nullptr) GTEST_SKIP() << "no provider";
  }

  static ClientConfig config(std::string base_url, std::string key = "sk-test") {
    ClientConfig c;
    c.base_url = std::move(base_url);
    c.api_key = std::move(key);
    return c;
  }
  static Outcome play(ClientConfig c, ChatRequest request = kRequest) {
    return run(openAndRead(*tls_, std::move(c), std::move(request)));
  }
  static void addScript(std::string_view name, std::string_view json) {
    ASSERT_FALSE(provider_->AddScript(name, json)) << name;
  }

  static inline std::unique_ptr<provider::Provider> provider_;
  static inline std::shared_ptr<asio::ssl::context> tls_;
};

TEST_F(ClientTest, SendsExactlyTheRequest) {
  struct Case {
    std::string key;
    std::string authorization;  // the header line, or nothing
  };
  const Case cases[] = {{"sk-test", "Authorization: Bearer sk-test\r\n"}, {"", ""}};
  for (const auto& c : cases) {
    ChatRequest request{"gpt-4o", {{"system", "Be \"brief\"."}, {"user", ""}}};
    const Outcome out = play(config(provider_->URL("/normal/v1//"), c.key), request);
    ASSERT_EQ(out.open_error, "");
    const std::string body =
        R"({"model":"gpt-4o","messages":[{"role":"system","content":"Be \"brief\"."},)"
        R"({"role":"user"}],"stream":true,"stream_options":{"include_usage":true}})";
    const auto requests = provider_->Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().raw,
              "POST /normal/v1/chat/completions?api-version=2023-06-01 HTTP/1.1\r\n"
              "Host: 127.0.0.1:" +
                  std::to_string(provider_->Port()) + "\r\n" + c.authorization +
                  "Content-Type: application/json\r\n"
                  "Accept: text/event-stream\r\n"
                  "Cache-Control: no-cache\r\n"
                  "Connection: keep-alive\r\n"
                  "Content-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body)
        << "key \"" << c.key << "\"";
  }
}

TEST_F(ClientTest, RelaysWhatEachScriptSends) {
  // Variants of the stock scripts: other framings, events cut across chunks and merged.
  const std::string normal_steps =
      R"([{"content":"Hello"},{"content":", world"},{"usage":[12,5,17]},{"done":true}])";
  addScript("normal_length", R"({"framing":"length","steps":)" + normal_steps + "}");
  addScript("normal_close", R"({"framing":"close","steps":)" + normal_steps + "}");
  addScript("cut_and_merged", R"({"steps":[
      {"send":"data: {\"choices\":[{\"delta\":{\"con"},
      {"send":"tent\":\"A\"}}]}\n"},
      {"send":"\ndata: {\"choices\":[{\"delta\":{\"content\":\"B\"}}]}\n\ndata: {\"choices\":[{\"delta\":{\"content\":\"C\"}}]}\n\n"},
      {"send":"data: [DO"}, {"send":"NE]\n\n"}]})");
  addScript("truncated_length", R"({"framing":"length","steps":[{"content":"A"},{"close":true},
      {"content":"never sent"}]})");
  addScript("reset", R"({"steps":[{"content":"A"},{"abort":true}]})");
  // One event far longer than a read's room, sent with the next at once.
  const std::string long_text(5000, 'x');
  addScript(
      "long_piece",
      R"({"steps":[{"send":"data: {\"choices\":[{\"delta\":{\"content\":\")" + long_text +
          R"(\"}}]}\n\ndata: {\"choices\":[{\"delta\":{\"content\":\"B\"}}]}\n\n"},{"done":true}]})");

  const std::vector<RecvResult> normal = {piece("Hello"), piece(", world"), usage(12, 5, 17),
                                          RecvResult::End()};
  struct Case {
    std::string script;
    std::vector<RecvResult> want;
    std::optional<common::Errc> kind = {};  // of the failure that ends the stream
  };
  const Case cases[] = {
      {"normal", normal},
      {"normal_length", normal},
      {"normal_close", normal},
      {"cut_and_merged", {piece("A"), piece("B"), piece("C"), RecvResult::End()}},
      {"long_piece", {piece(long_text), piece("B"), RecvResult::End()}},
      {"reasoning",
       {piece("<think>"), piece("weighing the options"), usage(1, 1, 2), piece("</think>"),
        piece("The answer."), usage(20, 9, 29), RecvResult::End()}},
      {"linefeeds", {piece("two\nwords"), piece("\n\n"), piece("end"), RecvResult::End()}},
      {"error_line", {piece("partial"), failure("error, rate limit reached")}},
      {"no_done", {piece("A"), usage(3, 1, 4), RecvResult::End()}},
      {"non_json", {piece("A"), failure("syntax error")}, common::Errc::kParse},
      {"blank_lines", {piece("A"), failure("stream has sent too many empty messages")}},
      {"error_body", {failure("error, invalid model")}},
      {"stop_midstream",
       {piece("A"), failure("connection closed before the end of the response body")},
       common::Errc::kGone},
      {"truncated_length",
       {piece("A"), failure("connection closed before the end of the response body")}},
      {"reset",
       {piece("A"), failure("read response body: Connection reset by peer")},
       common::Errc::kGone},
  };
  for (const auto& c : cases) {
    // The script is named by the first path segment of the base URL.
    const Outcome out = play(config(provider_->URL("/" + c.script)));
    EXPECT_EQ(out.open_error, "") << c.script;
    EXPECT_EQ(out.results, c.want) << c.script;
    if (c.kind && !out.results.empty()) {
      EXPECT_TRUE(out.results.back().error.Is(*c.kind)) << c.script;
    }
  }
}

TEST_F(ClientTest, OpeningFails) {
  struct Case {
    std::string name;
    ClientConfig config;
    std::string error;
  };
  const Case cases[] = {
      {"status 500", config(provider_->URL("/status500")),
       "status code: 500, message: the model is overloaded"},
      {"no script", config(provider_->URL("/nothing")),
       "status code: 404, message: no script for /nothing/chat/completions?api-version=2023-06-01"},
      {"refused", config("http://127.0.0.1:1/v1"), "connect 127.0.0.1:1: Connection refused"},
      // The resolver's own words depend on the machine's DNS set-up.
      {"unknown host", config("http://no-such-host.invalid/v1"), "resolve no-such-host.invalid: *"},
      {"other scheme", config("ftp://127.0.0.1/v1"), "unsupported protocol scheme \"ftp\""},
      {"no address", config(""), "no provider address to send the request to"},
      {"port out of range", config("http://127.0.0.1:65536/v1"),
       "invalid port in provider address "
       "http://127.0.0.1:65536/v1/chat/completions?api-version=2023-06-01"},
      {"not an address", config("not a url"),
       "invalid provider address not a url/chat/completions?api-version=2023-06-01: "
       "mismatch"},
      {"a key that would add a header", config(provider_->URL("/normal"), "k\r\nX-Evil: 1"),
       "the API key holds characters that a request header cannot carry"},
  };
  for (const auto& c : cases) {
    const auto before = provider_->Requests().size();
    const Outcome out = play(c.config);
    if (c.error.ends_with('*')) {
      EXPECT_TRUE(out.open_error.starts_with(c.error.substr(0, c.error.size() - 1)))
          << c.name << ": " << out.open_error;
    } else {
      EXPECT_EQ(out.open_error, c.error) << c.name;
    }
    EXPECT_TRUE(out.results.empty()) << c.name;
    if (c.name == "a key that would add a header") {
      EXPECT_EQ(provider_->Requests().size(), before) << "nothing may be sent";
    }
  }
}

TEST_F(ClientTest, SpeaksTLSWithNameChecks) {
  for (const char* host : {"127.0.0.1", "localhost"}) {
    const Outcome out = play(config(provider_->TLSURL("/normal/v1", host)));
    EXPECT_EQ(out.open_error, "") << host;
    EXPECT_EQ(out.results.size(), 4u) << host;
    EXPECT_EQ(provider_->Requests().back().Header("Host"),
              std::string(host) + ":" + std::to_string(provider_->TLSPort()));
  }
  // The system's CA store does not know the test CA.
  auto system = MakeTLSContext();
  ASSERT_TRUE(system.Ok()) << system.Err().Text();
  const Outcome untrusted =
      run(openAndRead(**system, config(provider_->TLSURL("/normal")), kRequest));
  EXPECT_EQ(untrusted.open_error.rfind("TLS handshake with 127.0.0.1:", 0), 0u)
      << untrusted.open_error;
  EXPECT_NE(untrusted.open_error.find("certificate verify failed"), std::string::npos)
      << untrusted.open_error;
}

// Through a forward proxy: a tunnel for TLS (checked end to end), the whole address in the
// request line for plain HTTP, Basic authorisation, NO_PROXY, and a proxy that fails.
TEST_F(ClientTest, ReachesProvidersThroughAProxy) {
  auto open_proxy = testsupport::TestProxy::Start();
  auto guarded = testsupport::TestProxy::Start("user:p@ss");
  ASSERT_TRUE(open_proxy && guarded);
  const std::string tls_port = std::to_string(provider_->TLSPort());
  const std::string plain_port = std::to_string(provider_->Port());
  auto via = [](ClientConfig c, const std::string& proxy, std::string no_proxy = "") {
    c.proxy = ProxySettings{proxy, proxy, std::move(no_proxy)};
    return c;
  };

  Outcome out = play(via(config(provider_->TLSURL("/normal/v1", "localhost")), open_proxy->URL()));
  EXPECT_EQ(out.open_error, "");
  EXPECT_EQ(out.results.size(), 4u);
  EXPECT_NE(open_proxy->Log().find(R"("line": "CONNECT localhost:)" + tls_port + " HTTP/1.1"),
            std::string::npos)
      << open_proxy->Log();
  EXPECT_EQ(provider_->Requests().back().Header("Host"), "localhost:" + tls_port);

  out = play(via(config(provider_->URL("/normal/v1")), open_proxy->URL()));
  EXPECT_EQ(out.open_error, "");
  EXPECT_NE(open_proxy->Log().find("POST http://127.0.0.1:" + plain_port +
                                   "/normal/v1/chat/completions?api-version=2023-06-01"),
            std::string::npos)
      << open_proxy->Log();

  // The proxy's password goes only to the proxy.
  out = play(via(config(provider_->TLSURL("/normal/v1")), guarded->URL("user:p%40ss")));
  EXPECT_EQ(out.open_error, "");
  EXPECT_NE(guarded->Log().find(R"("auth": "Basic dXNlcjpwQHNz")"), std::string::npos)
      << guarded->Log();
  EXPECT_FALSE(provider_->Requests().back().Header("Proxy-Authorization"));
  out = play(via(config(provider_->URL("/normal/v1")), guarded->URL("user:p%40ss")));
  EXPECT_EQ(out.open_error, "");
  EXPECT_FALSE(provider_->Requests().back().Header("Proxy-Authorization"));

  const std::string log = open_proxy->Log();
  out = play(via(config(provider_->TLSURL("/normal/v1", "localhost")), open_proxy->URL(),
                 "example.com, localhost"));
  EXPECT_EQ(out.open_error, "");
  EXPECT_EQ(open_proxy->Log(), log) << "NO_PROXY: the proxy is not asked";

  struct Case {
    std::string name, proxy, error;
  } cases[] = {
      {"wrong password", guarded->URL("user:wrong"),
       "proxy " + guarded->URL() + " refused the tunnel to 127.0.0.1:" + tls_port +
           ": status code: 407"},
      {"unreachable", "http://user:secret@127.0.0.1:1",
       "connect proxy http://127.0.0.1:1: Connection refused"},
  };
  for (const Case& c : cases) {
    out = play(via(config(provider_->TLSURL("/normal/v1")), c.proxy));
    EXPECT_EQ(out.open_error, c.error) << c.name;
    EXPECT_EQ(out.open_error.find("secret"), std::string::npos);
  }
  // A refusing proxy in front of a plain provider answers for it.
  out = play(via(config(provider_->URL("/normal/v1")), guarded->URL()));
  EXPECT_EQ(out.open_error, "status code: 407");
}

TEST(ClientTLS, RefusesACertificateForAnotherName) {
  provider::Options options;
  options.cert_names = {"elsewhere.test"};
  auto other = provider::Provider::Start(options);
  ASSERT_TRUE(other.Ok()) << other.Err().Text();
  auto tls = MakeTLSContext((*other)->CAFile());
  ASSERT_TRUE(tls.Ok());
  ClientConfig c;
  c.base_url = (*other)->TLSURL("/normal");
  const Outcome out = run(openAndRead(**tls, c, kRequest));
  EXPECT_NE(out.open_error.find("certificate verify failed"), std::string::npos) << out.open_error;
  EXPECT_TRUE((*other)->Requests().empty());
}

// The client names its key-exchange groups, X25519 then P-256, whatever the machine's OpenSSL
// prefers: a provider that takes only P-384 (first in this machine's defaults) is refused, one
// that takes only X25519 or only P-256 is served, and a list of the caller's own replaces them.
TEST(ClientTLS, NamesItsKeyExchangeGroups) {
  struct Case {
    std::string provider_group;
    std::string client_groups;  // empty: the client's own list
    bool opens;
  } cases[] = {
      {"X25519", "", true},
      {"P-256", "", true},
      {"P-384", "", false},
      {"P-384", "P-384", true},
      {"X25519", "P-256:P-384", false},
  };
  for (const Case& c : cases) {
    provider::Options options;
    options.http2 = true;  // its TLS can take X25519 alone
    options.tls_group = c.provider_group;
    auto started = provider::Provider::Start(options);
    ASSERT_TRUE(started.Ok()) << started.Err().Text();
    auto tls = c.client_groups.empty() ? MakeTLSContext((*started)->CAFile())
                                       : MakeTLSContext((*started)->CAFile(), c.client_groups);
    ASSERT_TRUE(tls.Ok()) << tls.Err().Text();
    ClientConfig config;
    config.base_url = (*started)->TLSURL("/normal/v1");
    const Outcome out = run(openAndRead(**tls, config, kRequest));
    const std::string what = c.provider_group + " / " + c.client_groups;
    if (c.opens) {
      EXPECT_EQ(out.open_error, "") << what;
      EXPECT_EQ(out.results.size(), 4u) << what;
    } else {
      EXPECT_EQ(out.open_error.rfind("TLS handshake with 127.0.0.1:", 0), 0u)
          << what << ": " << out.open_error;
      EXPECT_TRUE((*started)->Requests().empty()) << what;
    }
  }
  for (const char* wrong : {"", "X25519:P-999", "curve25519 P-256"}) {
    auto tls = MakeTLSContext("", wrong);
    ASSERT_FALSE(tls.Ok()) << wrong;
    EXPECT_TRUE(tls.Err().Is(common::Errc::kParse)) << wrong;
    EXPECT_NE(tls.Err().Text().find(std::string("\"") + wrong + "\""), std::string::npos)
        << tls.Err().Text();
  }
}

TEST_F(ClientTest, TimeLimits) {
  // The mute port accepts connections and never answers.
  const std::string mute = "127.0.0.1:" + std::to_string(provider_->MutePort());
  ClientConfig handshake = config("https://" + mute + "/v1");
  handshake.connect_timeout = 300ms;
  EXPECT_EQ(play(handshake).open_error, "connecting to " + mute + " timed out after 300ms");

  ClientConfig head = config("http://" + mute + "/v1");
  head.head_timeout = 300ms;
  EXPECT_EQ(play(head).open_error, "no answer from the provider within 300ms");
}

// Each event must come out as soon as its bytes are in, even when the provider then pauses
// (here: goes silent for good). Were an event held back until more bytes came, the first read
// would end with the idle failure instead.
TEST_F(ClientTest, DeliversEachEventBeforeThePause) {
  addScript("silent_length", R"({"framing":"length","steps":[{"content":"A"},{"silent":true},
      {"content":"never sent"}]})");
  addScript("silent_close", R"({"framing":"close","steps":[{"content":"A"},{"silent":true}]})");
  const std::string urls[] = {provider_->URL("/silent"), provider_->TLSURL("/silent"),
                              provider_->URL("/silent_length"), provider_->URL("/silent_close")};
  for (const auto& url : urls) {
    ClientConfig c = config(url);
    c.idle_timeout = 1s;
    const Outcome out = play(c);
    EXPECT_EQ(out.results,
              (std::vector<RecvResult>{piece("A"), failure("no data from the provider for 1s")}))
        << url;
  }
}

// Reads the first event, stays busy longer than the idle limit, then reads the rest.
asio::awaitable<Outcome> readSlowly(asio::ssl::context& tls, ClientConfig config) {
  Outcome out;
  const auto pause = config.idle_timeout * 3;
  auto stream = co_await OpenChatStream(tls, std::move(config), kRequest);
  if (!stream) {
    out.open_error = stream.Err().Text();
    co_return out;
  }
  out.results.push_back(co_await (*stream)->Recv());
  asio::steady_timer timer(co_await asio::this_coro::executor, pause);
  co_await timer.async_wait(asio::use_awaitable);
  for (;;) {
    out.results.push_back(co_await (*stream)->Recv());
    if (!out.results.back().IsChunk()) break;
  }
  co_return out;
}

TEST_F(ClientTest, IdleLimitCountsOnlyTimeSpentWaitingForTheProvider) {
  ClientConfig c = config(provider_->URL("/normal"));
  c.idle_timeout = 200ms;
  const Outcome out = run(readSlowly(*tls_, c));
  EXPECT_EQ(out.results, (std::vector<RecvResult>{piece("Hello"), piece(", world"),
                                                  usage(12, 5, 17), RecvResult::End()}));
}

// Closes the stream from another task while a Recv waits on a silent provider.
asio::awaitable<void> closeLater(ChatStream* stream) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
  co_await timer.async_wait(asio::use_awaitable);
  stream->Close();
}

asio::awaitable<Outcome> readWhileClosed(asio::ssl::context& tls, ClientConfig config) {
  Outcome out;
  auto stream = co_await OpenChatStream(tls, std::move(config), kRequest);
  if (!stream) {
    out.open_error = stream.Err().Text();
    co_return out;
  }
  out.results.push_back(co_await (*stream)->Recv());
  asio::co_spawn(co_await asio::this_coro::executor, closeLater(stream->get()), asio::detached);
  out.results.push_back(co_await (*stream)->Recv());
  out.results.push_back(co_await (*stream)->Recv());
  co_return out;
}

// Streams one after another on one event loop, a pause after each.
asio::awaitable<std::vector<Outcome>> playInTurn(asio::ssl::context& tls,
                                                 std::vector<ClientConfig> configs,
                                                 std::chrono::milliseconds pause) {
  std::vector<Outcome> outs;
  for (ClientConfig& c : configs) {
    outs.push_back(co_await openAndRead(tls, std::move(c), kRequest));
    asio::steady_timer t(co_await asio::this_coro::executor, pause);
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return outs;
}

// Connections whose answer has ended serve the next request to the same provider; a fresh TLS
// connection resumes the provider's session.
TEST_F(ClientTest, KeptConnectionsServeTheNextStreams) {
  addScript("dropping", R"({"close_after_answer":true,"steps":[{"content":"x"},{"done":true}]})");
  addScript("closing", R"({"headers":{"Connection":"close"},"steps":[{"content":"x"},)"
                       R"({"done":true}]})");
  struct Case {
    std::string name;
    std::string base_url;
    std::chrono::milliseconds keep_idle;
    std::chrono::milliseconds pause;
    bool same_connection;
    bool resumes = false;  // the second and third connections resume the TLS session
  } cases[] = {
      {"plain", provider_->URL("/normal/v1"), 90'000ms, 100ms, true},
      {"TLS", provider_->TLSURL("/normal/v1", "localhost"), 90'000ms, 100ms, true},
      // The provider drops the connection after its answer: the next stream goes on a
      // fresh one without an error.
      {"dropped by the provider", provider_->URL("/dropping/v1"), 90'000ms, 100ms, false},
      {"TLS dropped by the provider", provider_->TLSURL("/dropping/v1", "localhost"), 90'000ms,
       100ms, false, true},
      {"Connection: close", provider_->URL("/closing/v1"), 90'000ms, 100ms, false},
      {"idle too long", provider_->URL("/normal/v1"), 200ms, 500ms, false},
  };
  for (const Case& c : cases) {
    const std::size_t before = provider_->Requests().size();
    ClientConfig cfg = config(c.base_url);
    cfg.keep_idle = c.keep_idle;
    const std::vector<Outcome> outs = run(playInTurn(*tls_, {cfg, cfg, cfg}, c.pause));
    for (const Outcome& out : outs) {
      EXPECT_EQ(out.open_error, "") << c.name;
      EXPECT_FALSE(out.results.empty()) << c.name;
      if (!out.results.empty()) {
        EXPECT_TRUE(out.results.back().IsEnd()) << c.name;
      }
    }
    const std::vector<provider::Request> all = provider_->Requests();
    ASSERT_EQ(all.size(), before + 3) << c.name;
    std::set<int> connections;
    for (std::size_t i = before; i < all.size(); ++i) connections.insert(all[i].connection);
    EXPECT_EQ(connections.size(), c.same_connection ? 1u : 3u) << c.name;
    if (c.resumes) {
      EXPECT_TRUE(all[before + 1].resumed && all[before + 2].resumed) << c.name;
    }
  }
}

TEST_F(ClientTest, CloseEndsAWaitingRecv) {
  const Outcome out = run(readWhileClosed(*tls_, config(provider_->URL("/silent"))));
  EXPECT_EQ(out.results, (std::vector<RecvResult>{piece("A"), failure("stream is closed"),
                                                  failure("stream is closed")}));
}

// --- HTTP/2 ---

// Opens the streams in turn (each up to its head), then reads each to its end in turn.
asio::awaitable<std::vector<Outcome>> openAllThenRead(asio::ssl::context& tls,
                                                      std::vector<ClientConfig> configs) {
  std::vector<Outcome> outs(configs.size());
  std::vector<std::unique_ptr<ChatStream>> streams;
  for (std::size_t i = 0; i < configs.size(); ++i) {
    auto stream = co_await OpenChatStream(tls, std::move(configs[i]), kRequest);
    if (!stream) {
      outs[i].open_error = stream.Err().Text();
      streams.emplace_back();
      continue;
    }
    streams.push_back(std::move(*stream));
  }
  for (std::size_t i = 0; i < streams.size(); ++i) {
    while (streams[i] != nullptr) {
      outs[i].results.push_back(co_await streams[i]->Recv());
      if (!outs[i].results.back().IsChunk()) break;
    }
  }
  co_return outs;
}

asio::awaitable<void> openAndReadInto(asio::ssl::context& tls, ClientConfig config, Outcome& out,
                                      std::size_t& left, asio::steady_timer& all_done) {
  out = co_await openAndRead(tls, std::move(config), kRequest);
  if (--left == 0) all_done.cancel();
}

// Every stream opened at the same moment on one loop, each read to its end.
asio::awaitable<std::vector<Outcome>> openTogetherThenRead(asio::ssl::context& tls,
                                                           std::vector<ClientConfig> configs) {
  const auto ex = co_await asio::this_coro::executor;
  std::vector<Outcome> outs(configs.size());
  std::size_t left = configs.size();
  asio::steady_timer all_done(ex, asio::steady_timer::time_point::max());
  for (std::size_t i = 0; i < configs.size(); ++i) {
    asio::co_spawn(ex, openAndReadInto(tls, configs[i], outs[i], left, all_done), asio::detached);
  }
  // The last stream to end cancels the wait; none has begun before this suspends.
  if (left > 0) (void)co_await all_done.async_wait(common::kAsTuple);
  co_return outs;
}

// A provider that speaks HTTP/2 (and announces a limit of two streams per connection) beside
// the HTTP/1.1 one of ClientTest.
class H2ClientTest : public ClientTest {
 protected:
  static void SetUpTestSuite() {
    ClientTest::SetUpTestSuite();
    provider::Options options;
    options.http2 = true;
    options.max_streams = 2;
    auto started = provider::Provider::Start(options);
    ASSERT_TRUE(started.Ok()) << started.Err().Text();
    h2_ = std::move(*started);
    auto tls = MakeTLSContext(h2_->CAFile());
    ASSERT_TRUE(tls.Ok()) << tls.Err().Text();
    h2_tls_ = *tls;
  }
  static void TearDownTestSuite() {
    h2_tls_.reset();
    h2_.reset();
    ClientTest::TearDownTestSuite();
  }
  void SetUp() override {
    ClientTest::SetUp();
    if (h2_ == nullptr) GTEST_SKIP() << "no HTTP/2 provider";
  }
  static void addBoth(std::string_view name, std::string_view json) {
    addScript(name, json);
    ASSERT_FALSE(h2_->AddScript(name, json)) << name;
  }
  static std::vector<Outcome> playAll(const std::vector<ClientConfig>& configs) {
    return run(openAllThenRead(*h2_tls_, configs));
  }

  static inline std::unique_ptr<provider::Provider> h2_;
  static inline std::shared_ptr<asio::ssl::context> h2_tls_;
};

TEST_F(H2ClientTest, StreamsShareConnectionsUpToTheProvidersLimit) {
  addBoth("two_pieces", R"({"steps":[{"content":"A"},{"pause_ms":200},{"content":"B"},)"
                        R"({"done":true}]})");
  const std::size_t before = h2_->Requests().size();
  const ClientConfig c = config(h2_->TLSURL("/two_pieces/v1", "localhost"));
  // Three streams open at once: two fill the first connection, the third needs another.
  const std::vector<Outcome> outs = playAll({c, c, c});
  for (const Outcome& out : outs) {
    EXPECT_EQ(out.open_error, "");
    EXPECT_EQ(out.results, (std::vector<RecvResult>{piece("A"), piece("B"), RecvResult::End()}));
  }
  const std::vector<provider::Request> all = h2_->Requests();
  ASSERT_EQ(all.size(), before + 3);
  EXPECT_EQ(all[before].connection, all[before + 1].connection);
  EXPECT_NE(all[before + 2].connection, all[before].connection);
  // What the provider receives is the HTTP/1.1 request, less what belongs to a connection.
  const provider::Request& r = all[before];
  EXPECT_TRUE(r.h2);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/two_pieces/v1/chat/completions?api-version=2023-06-01");
  EXPECT_EQ(r.Header("Host"), "localhost:" + std::to_string(h2_->TLSPort()));
  EXPECT_EQ(r.Header("authorization"), "Bearer sk-test");
  EXPECT_EQ(r.Header("content-type"), "application/json");
  EXPECT_EQ(r.Header("accept"), "text/event-stream");
  EXPECT_EQ(r.Header("cache-control"), "no-cache");
  EXPECT_EQ(r.Header("content-length"), std::to_string(r.body.size()));
  EXPECT_EQ(r.body, R"({"model":"test-model","messages":[{"role":"system","content":"Be brief."},)"
                    R"({"role":"user","content":"Hi"}],"stream":true,"stream_options":)"
                    R"({"include_usage":true}})");

  // Streams that follow on the same loop take the connection that has room.
  const std::vector<Outcome> later = run(playInTurn(*h2_tls_, {c, c}, 10ms));
  const std::vector<provider::Request> again = h2_->Requests();
  ASSERT_EQ(again.size(), before + 5);
  EXPECT_EQ(again[before + 3].connection, again[before + 4].connection);
  EXPECT_TRUE(later.back().results.back().IsEnd());
}

// Streams that arrive together at a provider wait for the connection being opened to it instead
// of each opening one before anyone knows that the provider speaks HTTP/2; a provider that
// speaks HTTP/1.1 over TLS still gets a connection per stream.
TEST_F(H2ClientTest, StreamsArrivingTogetherShareTheConnectionBeingOpened) {
  addBoth("together", R"({"steps":[{"content":"A"},{"pause_ms":100},{"content":"B"},)"
                      R"({"done":true}]})");
  struct Case {
    provider::Provider* provider;
    asio::ssl::context* tls;
    std::size_t streams;
    std::size_t connections;
  } cases[] = {
      // Within the provider's limit of two streams per connection: one connection; a third
      // stream opens one of its own once the limit is known.
      {h2_.get(), h2_tls_.get(), 2, 1},
      {h2_.get(), h2_tls_.get(), 3, 2},
      {provider_.get(), tls_.get(), 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider == h2_.get() ? "HTTP/2" : "HTTP/1.1");
    const std::size_t before = c.provider->Requests().size();
    // Each run is a fresh loop, with no connection open yet.
    const ClientConfig cfg = config(c.provider->TLSURL("/together/v1", "localhost"));
    const std::vector<Outcome> outs =
        run(openTogetherThenRead(*c.tls, std::vector<ClientConfig>(c.streams, cfg)));
    for (const Outcome& out : outs) {
      EXPECT_EQ(out.open_error, "");
      EXPECT_EQ(out.results, (std::vector<RecvResult>{piece("A"), piece("B"), RecvResult::End()}));
    }
    const std::vector<provider::Request> all = c.provider->Requests();
    ASSERT_EQ(all.size(), before + c.streams);
    std::set<int> connections;
    for (std::size_t i = before; i < all.size(); ++i) connections.insert(all[i].connection);
    EXPECT_EQ(connections.size(), c.connections);
  }
}

// A provider that takes one stream per connection: streams that arrive together each open a
// connection of their own at once instead of queueing for the one slot of a busy connection.
TEST_F(H2ClientTest, AStreamNeverWaitsForASlotOnABusyConnection) {
  provider::Options options;
  options.http2 = true;
  options.max_streams = 1;
  auto started = provider::Provider::Start(options);
  ASSERT_TRUE(started.Ok()) << started.Err().Text();
  provider::Provider& one = **started;
  auto tls = MakeTLSContext(one.CAFile());
  ASSERT_TRUE(tls.Ok());
  ASSERT_FALSE(one.AddScript("twenty", R"({"steps":[{"repeat":20,"steps":[{"content":"x"},)"
                                       R"({"pause_ms":200}]},{"done":true}]})"));
  constexpr std::size_t kStreams = 50;
  const ClientConfig cfg = config(one.TLSURL("/twenty/v1", "localhost"));
  const std::vector<Outcome> outs =
      run(openTogetherThenRead(**tls, std::vector<ClientConfig>(kStreams, cfg)));
  for (const Outcome& out : outs) {
    EXPECT_EQ(out.open_error, "");
    EXPECT_EQ(out.results.size(), 21u);
    EXPECT_LT(out.first, 2s);  // one queued for the slot would wait 4 s
  }
  std::set<int> connections;
  for (const provider::Request& r : one.Requests()) connections.insert(r.connection);
  EXPECT_EQ(connections.size(), kStreams);
}

// Every ending a script can give reads the same over HTTP/2 as over HTTP/1.1 with TLS.
TEST_F(H2ClientTest, ScriptsEndAsOverHTTP11) {
  addBoth("cut_and_merged", R"({"steps":[
      {"send":"data: {\"choices\":[{\"delta\":{\"con"},
      {"send":"tent\":\"A\"}}]}\n"},
      {"send":"\ndata: {\"choices\":[{\"delta\":{\"content\":\"B\"}}]}\n\ndata: [DO"},
      {"send":"NE]\n\n"}]})");
  addBoth("reset", R"({"steps":[{"content":"A"},{"pause_ms":50},{"abort":true}]})");
  struct Case {
    std::string script;
    std::chrono::milliseconds idle_timeout = 10'000ms;
  } cases[] = {{"normal"},         {"cut_and_merged"}, {"reasoning"},   {"linefeeds"},
               {"error_line"},     {"no_done"},        {"non_json"},    {"blank_lines"},
               {"error_body"},     {"stop_midstream"}, {"reset"},       {"status500"},
               {"no_such_script"}, {"silent", 300ms},  {"paused", 50ms}};
  for (const Case& c : cases) {
    ClientConfig over_h1 = config(provider_->TLSURL("/" + c.script + "/v1", "localhost"));
    ClientConfig over_h2 = config(h2_->TLSURL("/" + c.script + "/v1", "localhost"));
    over_h1.idle_timeout = over_h2.idle_timeout = c.idle_timeout;
    const Outcome want = play(over_h1);
    const Outcome got = run(openAndRead(*h2_tls_, over_h2, kRequest));
    EXPECT_EQ(got.open_error, want.open_error) << c.script;
    EXPECT_EQ(got.results, want.results) << c.script;
    EXPECT_TRUE(h2_->Requests().back().h2) << c.script;
  }
}

TEST_F(H2ClientTest, AResetOrAClosedConnectionEndsOnlyItsStreams) {
  addBoth("steady", R"({"steps":[{"content":"A"},{"pause_ms":300},{"content":"B"},)"
                    R"({"done":true}]})");
  addBoth("resetting", R"({"steps":[{"content":"A"},{"reset":"INTERNAL_ERROR"}]})");
  addBoth("cutting", R"({"steps":[{"content":"A"},{"pause_ms":100},{"close":true}]})");
  const std::string cut = "connection closed before the end of the response body";
  struct Case {
    std::string name, neighbour;
    std::vector<RecvResult> its_end, neighbours_end;
  } cases[] = {
      {"resetting",
       "steady",
       {piece("A"), failure("read response body: stream reset by the provider (INTERNAL_ERROR)")},
       {piece("A"), piece("B"), RecvResult::End()}},
      {"cutting", "steady", {piece("A"), failure(cut)}, {piece("A"), failure(cut)}},
  };
  for (const Case& c : cases) {
    const std::size_t before = h2_->Requests().size();
    const std::vector<Outcome> outs =
        playAll({config(h2_->TLSURL("/" + c.neighbour + "/v1", "localhost")),
                 config(h2_->TLSURL("/" + c.name + "/v1", "localhost"))});
    EXPECT_EQ(outs[1].results, c.its_end) << c.name;
    EXPECT_EQ(outs[0].results, c.neighbours_end) << c.name;
    const std::vector<provider::Request> all = h2_->Requests();
    ASSERT_EQ(all.size(), before + 2);
    EXPECT_EQ(all[before].connection, all[before + 1].connection) << c.name;
  }
}

// Reads the streams as openAllThenRead does, then one more on the same loop, where it may take a
// connection that the first ones used.
asio::awaitable<std::vector<Outcome>> thenOneMore(asio::ssl::context& tls,
                                                  std::vector<ClientConfig> configs,
                                                  ClientConfig next) {
  std::vector<Outcome> outs = co_await openAllThenRead(tls, std::move(configs));
  outs.push_back(co_await openAndRead(tls, std::move(next), kRequest));
  co_return outs;
}

// A provider that keeps the connection busy with frames to acknowledge loses it: every stream on
// it ends as when a connection drops, and the next stream goes on a fresh one.
TEST_F(H2ClientTest, AFloodingProviderLosesItsConnection) {
  struct Case {
    std::string name, flood;
  } cases[] = {
      // More at once than we would hold acknowledgements for.
      {"flood_unpaced", "true"},
      // Never more than one of each unacknowledged: only their rate gives the provider away.
      {"flood_paced", "1"},
  };
  const std::vector<RecvResult> cut = {
      piece("A"), failure("connection closed before the end of the response body")};
  for (const Case& c : cases) {
    ASSERT_FALSE(
        h2_->AddScript(c.name, R"({"steps":[{"content":"A"},{"flood":)" + c.flood + "}]}"));
    const std::size_t before = h2_->Requests().size();
    ClientConfig neighbour = config(h2_->TLSURL("/silent/v1", "localhost"));
    ClientConfig flooding = config(h2_->TLSURL("/" + c.name + "/v1", "localhost"));
    // Only a connection that is never closed waits this long: both streams would time out.
    neighbour.idle_timeout = flooding.idle_timeout = 10s;
    const std::vector<Outcome> outs = run(thenOneMore(
        *h2_tls_, {neighbour, flooding}, config(h2_->TLSURL("/normal/v1", "localhost"))));
    EXPECT_EQ(outs[0].results, cut) << c.name;
    EXPECT_EQ(outs[1].results, cut) << c.name;
    EXPECT_TRUE(!outs[2].results.empty() && outs[2].results.back().IsEnd())
        << c.name << ": " << outs[2].open_error;
    const std::vector<provider::Request> all = h2_->Requests();
    ASSERT_EQ(all.size(), before + 3) << c.name;
    EXPECT_EQ(all[before].connection, all[before + 1].connection) << c.name;
    EXPECT_NE(all[before + 2].connection, all[before].connection) << c.name;
  }
}

// A connection that has ended its streams serves the next ones until the provider closes it or
// it has waited too long; the next stream then opens another without an error.
TEST_F(H2ClientTest, ConnectionsServeTheNextStreamsUntilTheyClose) {
  addBoth("dropping", R"({"close_after_answer":true,"steps":[{"content":"x"},{"done":true}]})");
  struct Case {
    std::string name, script;
    std::chrono::milliseconds keep_idle, pause;
    std::size_t connections;
  } cases[] = {
      {"kept", "normal", 90'000ms, 100ms, 1},
      {"closed by the provider", "dropping", 90'000ms, 100ms, 3},
      {"idle too long", "normal", 200ms, 500ms, 3},
  };
  for (const Case& c : cases) {
    const std::size_t before = h2_->Requests().size();
    ClientConfig cfg = config(h2_->TLSURL("/" + c.script + "/v1", "localhost"));
    cfg.keep_idle = c.keep_idle;
    const std::vector<Outcome> outs = run(playInTurn(*h2_tls_, {cfg, cfg, cfg}, c.pause));
    for (const Outcome& out : outs) {
      EXPECT_EQ(out.open_error, "") << c.name;
      EXPECT_TRUE(!out.results.empty() && out.results.back().IsEnd()) << c.name;
    }
    const std::vector<provider::Request> all = h2_->Requests();
    ASSERT_EQ(all.size(), before + 3) << c.name;
    std::set<int> connections;
    for (std::size_t i = before; i < all.size(); ++i) connections.insert(all[i].connection);
    EXPECT_EQ(connections.size(), c.connections) << c.name;
  }
}

TEST_F(H2ClientTest, CloseEndsAWaitingRecv) {
  const Outcome out = run(readWhileClosed(*h2_tls_, config(h2_->TLSURL("/silent", "localhost"))));
  EXPECT_EQ(out.results, (std::vector<RecvResult>{piece("A"), failure("stream is closed"),
                                                  failure("stream is closed")}));
}

}  // namespace
}  // namespace openai
