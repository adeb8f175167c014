#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <utility>

#include "common/awaitable.hpp"
#include "common/integer.hpp"
#include "config/config.hpp"
#include "controllers/www/assemble.hpp"
#include "controllers/www/www.hpp"
#include "global/log.hpp"
#include "openai/client.hpp"
#include "web/events.hpp"

namespace controllers::www {
namespace {

namespace asio = web::asio;
using namespace boost::asio::experimental::awaitable_operators;

// The texts of the error events, and the close event's.
constexpr std::string_view kNoPromptText = "没有获取到提示词配置";
constexpr std::string_view kNoModelText = "没有获取到当前模型";
constexpr std::string_view kOpenFailedText =
    "智能对话初始化失败，可能是因为没有正确配置模型的APIKey或者超出限额";
constexpr std::string_view kTooManyText = "同一用户同时进行的AI会话过多，请稍后再试";
constexpr std::string_view kStreamFailedText = "会话流错误: ";
constexpr std::string_view kCloseName = "close";
constexpr std::string_view kCloseText = "Stream finished";
constexpr std::chrono::milliseconds kPace{100};
constexpr std::string_view kRetryText = "AI服务暂时无法应答，稍后重试";
constexpr std::string_view kLeftWhileOpeningText = "浏览器已断开，会话未建立";
constexpr std::string_view kBrowserLeft = "the browser closed the connection";
constexpr std::string_view kAccessText = "AI会话结束";

// What the writer needs from the request, copied: it may outlive the request's buffers.
struct StreamRequest {
  std::string task;
  std::string prompt;
  std::string ip;
  std::int64_t model_id = 0;
  std::int64_t admin_id = 0;
  QueryMap query;
  std::chrono::steady_clock::time_point arrived;  // for the first piece's latency
};

// An optional sign and decimal digits within 64 bits; anything else counts as 0.
std::int64_t parseID(std::string_view s) {
  std::int64_t v = 0;
  return common::ParseInt64(s, v) ? v : 0;
}

// The pauses of a stream, kept as the earliest time of its next write: the next piece is read
// at once, and only a piece that arrives before that time waits for it, on the one timer the
// stream has. A provider slower than the pace costs no wake-up of its own.
class Pacer {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Pacer(const asio::any_io_executor& ex) : timer_(ex) {}

  // A pause of d from now, or from the end of the pause still to come.
  void Pause(std::chrono::milliseconds d) { not_before_ = std::max(not_before_, Clock::now()) + d; }
  // Waits out the pauses so far; at once once the stream is being ended. The wait ends on the
  // next whole millisecond of the clock: the streams of a loop whose pauses end within the same
  // millisecond wake the loop once, and a pause that ends first no longer re-arms the loop's
  // timer for itself alone.
  asio::awaitable<void> Reach() {
    if (ended_ || Clock::now() >= not_before_) co_return;
    timer_.expires_at(std::chrono::ceil<std::chrono::milliseconds>(not_before_));
    co_await timer_.async_wait(common::kAsTuple);
  }
  // The stream is to end now: a wait under way ends, and no write waits any more.
  void End() {
    ended_ = true;
    timer_.cancel();
  }
  [[nodiscard]] bool Ended() const { return ended_; }

 private:
  asio::steady_timer timer_;
  Clock::time_point not_before_{};
  bool ended_ = false;
};

// Runs the registered clean-ups in reverse order on every way out of the writer.
class CleanupStack {
 public:
  ~CleanupStack() {
    for (auto it = actions_.rbegin(); it != actions_.rend(); ++it) (*it)();
  }
  void Push(std::function<void()> action) {
    if (action) actions_.push_back(std::move(action));
  }

 private:
  std::vector<std::function<void()>> actions_;
};

// The stream's one way to end, and what it ended with. Its browser leaving and the service
// stopping end whatever the stream waits for at that moment, at once: the reads, the opening
// (connect, handshake, head), a retry's wait, the provider's answer, the pace, the wait for
// the row. A provider that fails or misses a deadline ends the answer through it too, and the
// stream then still tells the browser, with its pauses. Every end is counted once, as the
// first reason given, when the stream is over.
class StreamStop {
 public:
  StreamStop(web::StreamWriter& w, Pacer& pacer, controllers::Metrics& metrics)
      : w_(w), pacer_(pacer), metrics_(metrics) {
    metrics_.StreamStarted();
    w_.OnEnd([this](web::StreamEnding why) {
      Request(why == web::StreamEnding::kClientGone ? StreamEnd::kBrowserGone
                                                    : StreamEnd::kStopped);
    });
  }
  ~StreamStop() {
    w_.OnEnd(nullptr);
    metrics_.StreamEnded(end_);
  }
  StreamStop(const StreamStop&) = delete;
  StreamStop& operator=(const StreamStop&) = delete;

  // The stream ends this way (the first reason given counts). A browser that has gone and a
  // service that stops end every wait at once.
  void Request(StreamEnd why) {
    if (cut_ || (end_ != StreamEnd::kNormal && !closed_)) return;
    // Once the close event is out the stream has ended normally, whatever comes after it: the
    // site's page closes its event source as soon as it sees that event. What the stream still
    // waits for (its row, its last pause) is cut all the same.
    if (!closed_) end_ = why;
    if (why != StreamEnd::kBrowserGone && why != StreamEnd::kStopped) return;
    cut_ = true;
    if (opening_ != nullptr) opening_->Abort();
    if (stream_ != nullptr) stream_->Close();
    pacer_.End();
    if (awaiting_ != nullptr) awaiting_->cancel();
  }
  // The close event has reached the browser.
  void Closed() { closed_ = true; }
  [[nodiscard]] StreamEnd End() const { return end_; }
  // Its browser has gone or the service stops: nothing is waited for any more.
  [[nodiscard]] bool Cut() const { return cut_; }
  [[nodiscard]] bool BrowserLeft() const { return end_ == StreamEnd::kBrowserGone; }

  // What is under way now, for a stop to end; null once it is over.
  void Opening(openai::OpenHandle* handle) { opening_ = handle; }
  void Answer(openai::ChatStream* stream) { stream_ = stream; }
  // Waits d, or less when the stream is cut meanwhile: on the pace's timer, which nothing else
  // uses before the answer's first piece.
  asio::awaitable<void> Wait(std::chrono::milliseconds d) {
    pacer_.Pause(d);
    co_await pacer_.Reach();
  }
  // Work the stream waits for, done beside it: `over` once it is done, and `done` cancelled
  // then. The work refers to this, not to the stream, so a stream cut meanwhile leaves it to
  // finish on its own.
  struct Beside {
    explicit Beside(const asio::any_io_executor& ex) : done(ex) {
      done.expires_at(asio::steady_timer::time_point::max());
    }
    // Called where the work ends.
    void Over() {
      over = true;
      done.cancel();
    }
    asio::steady_timer done;
    bool over = false;
  };
  // Waits until the work is over, or the stream is cut; true when it is over.
  asio::awaitable<bool> Await(Beside& work) {
    if (!work.over && !Cut()) {
      awaiting_ = &work.done;
      (void)co_await work.done.async_wait(common::kAsTuple);
      awaiting_ = nullptr;
    }
    co_return work.over;
  }
  // The result of op, or none when the stream is cut first.
  template <class T>
  asio::awaitable<std::optional<T>> Race(asio::awaitable<T> op) {
    if (Cut()) co_return std::nullopt;
    const auto ex = co_await asio::this_coro::executor;
    auto race = std::make_shared<Racing<T>>(ex);
    asio::co_spawn(ex, run(race, std::move(op)), asio::detached);
    const bool over = co_await Await(*race);
    if (!over) co_return std::nullopt;
    if (race->failure) std::rethrow_exception(race->failure);
    co_return std::move(race->result);
  }

 private:
  template <class T>
  struct Racing : Beside {
    using Beside::Beside;
    std::optional<T> result;
    std::exception_ptr failure;
  };
  template <class T>
  static asio::awaitable<void> run(std::shared_ptr<Racing<T>> race, asio::awaitable<T> op) {
    try {
      race->result.emplace(co_await std::move(op));
    } catch (...) {
      race->failure = std::current_exception();
    }
    race->Over();
  }

  web::StreamWriter& w_;
  Pacer& pacer_;
  controllers::Metrics& metrics_;
  openai::OpenHandle* opening_ = nullptr;
  openai::ChatStream* stream_ = nullptr;
  asio::steady_timer* awaiting_ = nullptr;
  StreamEnd end_ = StreamEnd::kNormal;
  bool cut_ = false;
  bool closed_ = false;
};

// The stream's writes when keep-alive comments go out beside its events: one write at a time,
// and a comment whenever nothing has been written for a while (a provider that thinks, a retry's
// wait), so that a proxy that closes quiet connections leaves the stream alone. A comment is
// never part of an event and counts for no pace.
class KeptAliveWriter final : public web::StreamWriter {
 public:
  KeptAliveWriter(web::StreamWriter& inner, controllers::Metrics& metrics,
                  std::chrono::seconds every)
      : inner_(inner),
        metrics_(metrics),
        every_(every),
        free_(inner.Executor()),
        tick_(inner.Executor()) {}

  asio::awaitable<common::Error> Write(std::string_view data) override {
    co_await awaitTurn();
    common::Error err = co_await write(data, false);
    co_return err;
  }
  asio::awaitable<common::Error> WriteLast(std::string_view data) override {
    co_await awaitTurn();
    common::Error err = co_await write(data, true);
    co_return err;
  }
  asio::any_io_executor Executor() override { return inner_.Executor(); }
  void OnEnd(std::function<void(web::StreamEnding)> end) override { inner_.OnEnd(std::move(end)); }

  // Writes the comments until Stop. Its co_awaits are statements of their own (see
  // common/awaitable.hpp): GCC 12 built this coroutine's frame wrongly when one of them stood in
  // an if's condition beside the ?: that picked the next tick, and every stream with keep-alive
  // crashed the release build.
  asio::awaitable<void> KeepAlive() {
    while (!stopped_) {
      // A write under way (to a browser slow to read) is waited out a whole period at a time,
      // not polled.
      std::chrono::steady_clock::time_point next = last_ + every_;
      if (busy_) next = std::chrono::steady_clock::now() + every_;
      tick_.expires_at(next);
      co_await tick_.async_wait(common::kAsTuple);
      if (stopped_) break;
      if (busy_ || std::chrono::steady_clock::now() < last_ + every_) continue;
      const common::Error gone = co_await write(kKeepAliveComment, false);
      if (gone) break;
      metrics_.KeptAlive();
    }
  }
  void Stop() {
    stopped_ = true;
    tick_.cancel();
  }

 private:
  static constexpr std::string_view kKeepAliveComment = ": keep-alive\n\n";

  // Only the comments' loop writes beside the stream, and it never waits for a turn.
  asio::awaitable<void> awaitTurn() {
    while (busy_) {
      free_.expires_at(std::chrono::steady_clock::time_point::max());
      co_await free_.async_wait(common::kAsTuple);
    }
  }
  asio::awaitable<common::Error> write(std::string_view data, bool last) {
    busy_ = true;
    common::Error err;
    if (last) {
      err = co_await inner_.WriteLast(data);
    } else {
      err = co_await inner_.Write(data);
    }
    busy_ = false;
    last_ = std::chrono::steady_clock::now();
    free_.cancel();
    co_return err;
  }

  web::StreamWriter& inner_;
  controllers::Metrics& metrics_;
  const std::chrono::seconds every_;
  asio::steady_timer free_;  // wakes a write that waits for the comment being written
  asio::steady_timer tick_;
  // The response head went out as the stream began.
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  bool busy_ = false;
  bool stopped_ = false;
};

// Stops the keep-alive comments, if any, when it goes out of scope or earlier.
class KeepAliveStop {
 public:
  explicit KeepAliveStop(KeptAliveWriter* writer) : writer_(writer) {}
  ~KeepAliveStop() { Now(); }
  KeepAliveStop(const KeepAliveStop&) = delete;
  KeepAliveStop& operator=(const KeepAliveStop&) = delete;
  void Now() {
    if (writer_ != nullptr) writer_->Stop();
  }

 private:
  KeptAliveWriter* writer_;
};

// Counts a stream whose usage row is still to be handed to the store, for as long as it is in
// scope: a process ended at once loses those rows.
class RowToCome {
 public:
  explicit RowToCome(std::atomic<std::size_t>& count) : count_(count) { ++count_; }
  ~RowToCome() { Done(); }
  RowToCome(const RowToCome&) = delete;
  RowToCome& operator=(const RowToCome&) = delete;
  void Done() {
    if (!done_) --count_;
    done_ = true;
  }

 private:
  std::atomic<std::size_t>& count_;
  bool done_ = false;
};

// A stream's place among its editor's running streams, held for as long as it is in scope.
class EditorPlace {
 public:
  EditorPlace(EditorStreams& streams, std::int64_t admin, std::int64_t limit)
      : streams_(streams), admin_(admin), counted_(limit > 0), taken_(streams.Take(admin, limit)) {}
  ~EditorPlace() {
    if (counted_ && taken_) streams_.Release(admin_);
  }
  EditorPlace(const EditorPlace&) = delete;
  EditorPlace& operator=(const EditorPlace&) = delete;
  [[nodiscard]] bool Taken() const { return taken_; }

 private:
  EditorStreams& streams_;
  std::int64_t admin_;
  bool counted_;
  bool taken_;
};

// The stream's access line, when the configuration asks for one: written as the stream ends,
// whichever way, with what it did. Never the prompt.
class AccessLine {
 public:
  using Clock = std::chrono::steady_clock;
  AccessLine(bool on, const StreamRequest& req, const StreamStop& ending)
      : on_(on), req_(req), ending_(ending) {}
  ~AccessLine() {
    if (on_) write();
  }
  AccessLine(const AccessLine&) = delete;
  AccessLine& operator=(const AccessLine&) = delete;

  void Model(const std::string& name) {
    if (on_) model_ = name;
  }
  void Piece() {
    if (pieces_++ == 0) first_ = Clock::now();
  }
  void Tokens(const openai::Usage& usage) { usage_ = usage; }

 private:
  static std::string ms(Clock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  }
  void write() const {
    global::InfoLog(kAccessText, "adminid=" + std::to_string(req_.admin_id), "pname=" + req_.task,
                    "modelid=" + std::to_string(req_.model_id), "model=" + model_,
                    "outcome=" + std::string(StreamEndName(ending_.End())),
                    "first_piece_ms=" + (pieces_ > 0 ? ms(first_ - req_.arrived) : "none"),
                    "duration_ms=" + ms(Clock::now() - req_.arrived),
                    "pieces=" + std::to_string(pieces_),
                    "prompt_tokens=" + std::to_string(usage_.prompt_tokens),
                    "completion_tokens=" + std::to_string(usage_.completion_tokens),
                    "total_tokens=" + std::to_string(usage_.total_tokens));
  }

  const bool on_;
  const StreamRequest& req_;
  const StreamStop& ending_;
  std::string model_;
  std::uint64_t pieces_ = 0;
  Clock::time_point first_{};
  openai::Usage usage_;
};

// What a stream keeps once its provider has answered.
struct Opened {
  std::unique_ptr<openai::ChatStream> stream;  // none when the stream has ended already
  std::function<void()> cleanup;               // for when the stream ends, opened or not
  std::string user_text;
  std::string model;
};

// Why an opening that failed is worth another try: the cause the log and the metrics name, or
// "" when another try would fare no better (a head that never came included).
std::string retryCause(const openai::OpenFailure& f) {
  using Kind = openai::OpenFailure::Kind;
  switch (f.kind) {
    case Kind::kConnect:
    case Kind::kConnectDeadline: return "connect";
    case Kind::kClosed: return "closed";
    case Kind::kStatus:
      for (int status : {408, 429, 500, 502, 503, 504}) {
        if (f.status == status) return std::to_string(status);
      }
      return "";
    default: return "";
  }
}

// The wait after the attempt-th try when the provider names none: 0.5 s, then 1 s, each a
// fifth more or less at random, so that streams refused together do not come back together.
std::chrono::milliseconds backoff(std::int64_t attempt) {
  thread_local std::minstd_rand random{std::random_device{}()};
  const int base = attempt <= 1 ? 500 : 1000;
  std::uniform_int_distribution<int> jitter(-base / 5, base / 5);
  return std::chrono::milliseconds(base + jitter(random));
}

// Opens the provider's stream, trying again after a refused or cut-off connect, a connection
// closed before the head, or a status that says "later" (408, 429, 500, 502-504), as the
// provider section allows. Nothing has reached the browser meanwhile but keep-alive comments.
// A stream asked to end stops at once, whatever it waits for.
// failure: what the last try met, for the log.
asio::awaitable<common::Result<std::unique_ptr<openai::ChatStream>>> openProvider(
    StreamParts& s, const config::ProviderConfig& limits, const openai::ClientConfig& client,
    std::shared_ptr<const openai::ChatRequest> chat, StreamStop& ending,
    openai::OpenFailure& failure) {
  common::Result<std::unique_ptr<openai::ChatStream>> opened =
      common::Error("no TLS context for provider calls");
  if (!s.tls) co_return opened;
  for (std::int64_t attempt = 1;; ++attempt) {
    if (ending.Cut()) co_return common::Error(common::Errc::kGone, "stream is closed");
    const bool last = attempt >= limits.Attempts;
    openai::OpenHandle handle;
    ending.Opening(&handle);
    // Shared by the tries: no copy of a prompt of a megabyte for a try that may not come.
    opened = co_await openai::OpenChatStream(*s.tls, client, chat, &handle);
    ending.Opening(nullptr);
    if (opened) co_return opened;
    failure = handle.Failure();
    using Kind = openai::OpenFailure::Kind;
    if (failure.kind == Kind::kConnectDeadline) {
      s.metrics.ProviderDeadlineReached(ProviderDeadline::kConnect);
    }
    if (failure.kind == Kind::kHeadDeadline) {
      s.metrics.ProviderDeadlineReached(ProviderDeadline::kHead);
    }
    const std::string cause = retryCause(failure);
    if (cause.empty() || last || ending.Cut()) co_return opened;
    std::chrono::milliseconds wait = backoff(attempt);
    if (!failure.retry_after.empty()) {
      auto asked = openai::ParseRetryAfter(failure.retry_after, std::chrono::system_clock::now());
      // A provider that asks for a longer wait than allowed fails the opening now.
      if (asked && *asked > std::chrono::seconds(limits.RetryAfterMax)) co_return opened;
      if (asked) wait = std::chrono::ceil<std::chrono::milliseconds>(*asked);
    }
    global::InfoLog(
        kRetryText, "cause=" + cause, "wait=" + std::to_string(wait.count()) + "ms",
        "attempt=" + std::to_string(attempt + 1) + "/" + std::to_string(limits.Attempts),
        opened.Err());
    s.metrics.ProviderRetried(cause);
    co_await ending.Wait(wait);
  }
}

// The prompts and models a loop has read lately, kept for the streams after them when
// [reads] prompt_cache_seconds asks for it: most streams then need no statement before their
// provider is asked, and an edited prompt or model shows only once its entry is over. Only reads
// that found both are kept. Each loop has its own, so nothing is locked.
class LookupCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Read = std::shared_ptr<const models::PromptAndModel>;

  static LookupCache& OfThisLoop() {
    thread_local LookupCache cache;
    return cache;
  }
  // A kept read of the two, or none. only_default: whether its model may still be taken for the
  // only default one (no mark was sent since it was read).
  Read Find(const std::string& pname, std::int64_t model_id, bool& only_default) {
    const auto found = entries_.find({pname, model_id});
    if (found == entries_.end()) return nullptr;
    if (Clock::now() >= found->second.until) {
      entries_.erase(found);
      return nullptr;
    }
    only_default = found->second.marks == Marks().load(std::memory_order_relaxed) &&
                   found->second.read->model->OnlyDefault;
    return found->second.read;
  }
  // marks: Marks() as the read began, so that a mark sent while it ran counts as after it.
  void Keep(const std::string& pname, std::int64_t model_id, Read read, std::chrono::seconds for_,
            std::uint64_t marks) {
    if (!read->prompt || !read->model) return;
    const Clock::time_point now = Clock::now();
    if (entries_.size() >= kMaxEntries) {
      std::erase_if(entries_, [now](const auto& entry) { return now >= entry.second.until; });
      if (entries_.size() >= kMaxEntries) entries_.erase(entries_.begin());
    }
    entries_[{pname, model_id}] = Entry{std::move(read), now + for_, marks};
  }
  // Counts the default marks this process sends: a kept model that was the only default one when
  // it was read may not be since.
  static std::atomic<std::uint64_t>& Marks() {
    static std::atomic<std::uint64_t> marks{0};
    return marks;
  }

 private:
  static constexpr std::size_t kMaxEntries = 256;
  struct Entry {
    Read read;
    Clock::time_point until;
    std::uint64_t marks = 0;
  };
  std::map<std::pair<std::string, std::int64_t>, Entry> entries_;
};

// The prompt and the model in one read, shared by the streams of the loop that ask for the same
// two in the same turn (or kept from an earlier one, see LookupCache); a stream cut meanwhile
// leaves it to finish without it. None when the stream is cut.
asio::awaitable<std::optional<LookupCache::Read>> lookup(StreamParts& s, const config::Config& cfg,
                                                         const StreamRequest& req,
                                                         StreamStop& ending, bool& only_default) {
  const std::chrono::seconds keep(cfg.Reads.PromptCacheSeconds);
  LookupCache& cache = LookupCache::OfThisLoop();
  if (keep.count() > 0) {
    LookupCache::Read kept = cache.Find(req.task, req.model_id, only_default);
    if (kept) co_return kept;
  }
  const std::uint64_t marks = LookupCache::Marks().load(std::memory_order_relaxed);
  std::optional<LookupCache::Read> read =
      co_await ending.Race(s.reads.Lookup(req.task, req.model_id));
  if (!read) co_return read;
  only_default = (*read)->model && (*read)->model->OnlyDefault;
  if (keep.count() > 0) cache.Keep(req.task, req.model_id, *read, keep, marks);
  co_return read;
}

// Reads the prompt and the model, assembles the task and opens the provider's stream. A
// coroutine apart from the relay, so that what it needs on the way does not stay in the
// frame of a stream for as long as that runs.
asio::awaitable<Opened> open(StreamParts& s, const config::Config& cfg, StreamRequest& req,
                             web::EventWriter& events, StreamStop& ending) {
  Opened out;
  // The prompt's failure is the one reported first.
  bool only_default = false;
  std::optional<LookupCache::Read> read = co_await lookup(s, cfg, req, ending, only_default);
  if (!read) {
    global::InfoLog(kLeftWhileOpeningText);
    co_return out;
  }
  // Shared with the other streams that asked: what this stream keeps of it is copied.
  const common::Result<models::AIPrompt>& prompt = (*read)->prompt;
  const common::Result<models::AIModel>& model = (*read)->model;
  if (!prompt) {
    global::ErrorfLog("获取提示词失败: %v", prompt.Err());
    // An error event ends the stream: a browser that has left misses it, and nothing else
    // depends on it.
    (void)co_await events.Last("error", kNoPromptText);
    ending.Request(StreamEnd::kNoPrompt);
    co_return out;
  }
  out.user_text = req.prompt.empty() ? prompt->DFPrompt : req.prompt;
  if (!model) {
    global::ErrorfLog("获取模型失败: %v", model.Err());
    (void)co_await events.Last("error", kNoModelText);
    ending.Request(StreamEnd::kNoModel);
    co_return out;
  }
  // Marked with the usage rows: the stream does not wait for the statement. A model that was
  // the only default when read needs no mark: that read came after the request arrived.
  if (!only_default) {
    LookupCache::Marks().fetch_add(1, std::memory_order_relaxed);
    const asio::any_io_executor here = co_await asio::this_coro::executor;
    s.usage.MarkDefault(here, req.model_id);
  }
  out.model = model->Model;

  openai::ClientConfig client;
  client.base_url = model->AI.BaseURL.empty() ? cfg.Provider.DefaultBaseURL : model->AI.BaseURL;
  client.api_key = model->AI.APIKey;
  client.proxy = s.proxy;
  client.connect_timeout = std::chrono::seconds(cfg.Provider.ConnectTimeout);
  client.head_timeout = std::chrono::seconds(cfg.Provider.HeadTimeout);
  client.idle_timeout = std::chrono::seconds(cfg.Provider.IdleTimeout);

  Assembly assembly = co_await AssembleTask(s.reads, s.body, s.conversions, req.task,
                                            prompt->Prompt, std::move(req.query), events);
  out.cleanup = std::move(assembly.cleanup);
  if (assembly.failed) {
    ending.Request(StreamEnd::kNoContent);
    co_return out;
  }

  auto chat = std::make_shared<openai::ChatRequest>();
  chat->model = model->Model;
  // Pushed one by one: a list of braces would copy the assembled text, a megabyte at times.
  chat->messages.reserve(2);
  chat->messages.push_back({"system", std::move(assembly.text)});
  chat->messages.push_back({"user", out.user_text});

  const auto asked = std::chrono::steady_clock::now();
  openai::OpenFailure failure;
  common::Result<std::unique_ptr<openai::ChatStream>> opened =
      co_await openProvider(s, cfg.Provider, client, std::move(chat), ending, failure);
  if (!opened && ending.BrowserLeft()) {
    // Nobody is left to tell; the provider's connection went with the opening.
    global::InfoLog(kLeftWhileOpeningText);
    co_return out;
  }
  if (!opened) {
    // The browser only hears of a key or a quota; the log says what the provider answered,
    // where it was asked (an address that lacks its /v1, say) and for which model.
    global::ErrorfLog(
        "初始化会话错误: %v", opened.Err(),
        "status=" + (failure.status > 0 ? std::to_string(failure.status) : "none"),
        "url=" + openai::LoggableURL(openai::BuildChatURL(client.base_url, client.api_version)),
        "modelid=" + std::to_string(req.model_id), "model=" + model->Model,
        "provider=" + std::to_string(model->AI.ID));
    // The task's clean-up first: this event ends the reply, and a client that has it may hand
    // over its next body at once.
    if (out.cleanup) std::exchange(out.cleanup, nullptr)();
    (void)co_await events.Last("error", kOpenFailedText);
    ending.Request(StreamEnd::kOpenFailed);  // a stop that cut it counts as the stop
    co_return out;
  }
  s.metrics.ProviderOpened((*opened)->OverHTTP2() ? "h2" : "http/1.1", (*opened)->OverTLS(),
                           std::chrono::steady_clock::now() - asked);
  out.stream = std::move(*opened);
  co_return out;
}

// What one chunk of the answer shows the browser, by the reasoning rules: a block from "<think>"
// to "</think>" is dropped, usage and all, and the piece that closes it comes a pause later.
struct Shown {
  bool dropped = false;
  bool closes_reasoning = false;
  std::string text;  // the piece; empty shows nothing
};
class Reasoning {
 public:
  Shown Take(openai::Chunk& chunk) {
    Shown shown;
    if (!chunk.has_choice) return shown;
    shown.text = std::move(chunk.content);
    // Removed here as the event writer would, so that a piece of line breaks alone shows nothing.
    web::RemoveLineBreaks(shown.text);
    if (shown.text.find("<think>") != std::string::npos) inside_ = true;
    if (inside_ && shown.text.find("</think>") != std::string::npos) {
      shown.closes_reasoning = true;
      inside_ = false;
    }
    shown.dropped = inside_;
    return shown;
  }

 private:
  bool inside_ = false;
};

// What relaying an answer works with.
struct RelayState {
  StreamParts& s;
  const StreamRequest& req;
  web::EventWriter& events;
  openai::ChatStream& stream;
  Pacer& pacer;
  StreamStop& ending;
  AccessLine& access;
  bool first_piece = true;
};

// Writes one piece as an event once its pause is over; false when the browser has gone.
asio::awaitable<bool> writePiece(RelayState& st, std::string_view text) {
  const common::Error err = co_await st.events.Data(text);
  if (err) {
    global::ErrorfLog("缓冲失败: %v. 关闭HTTP连接.\n", err);
    st.ending.Request(StreamEnd::kBrowserGone);
    co_return false;
  }
  if (st.first_piece) {
    st.s.metrics.FirstPiece(std::chrono::steady_clock::now() - st.req.arrived);
  }
  st.first_piece = false;
  st.access.Piece();
  st.s.metrics.Relayed(st.events.LastSize());
  st.pacer.Pause(kPace);
  co_return true;
}

// The answer has ended: normally, or by a failure, told the browser after the pause.
asio::awaitable<void> answerEnded(RelayState& st, const openai::RecvResult& got) {
  if (!got.IsFailure()) co_return;
  if (st.ending.BrowserLeft()) {
    global::ErrorfLog("缓冲失败: %v. 关闭HTTP连接.\n", kBrowserLeft);
    co_return;
  }
  // A stop that cut the answer counts as the stop.
  st.ending.Request(StreamEnd::kProviderFailed);
  if (got.error.Is(common::Errc::kTimeout)) {
    st.s.metrics.ProviderDeadlineReached(ProviderDeadline::kIdle);
  }
  global::ErrorfLog("会话流错误: %v", got.error);
  co_await st.pacer.Reach();
  // The provider's own words, on the event's one line.
  (void)co_await st.events.Event("error", std::string(kStreamFailedText) + got.error.Text());
}

// Each piece as its own event. Each write waits until the pauses before it are over: 100 ms
// after a piece and 100 ms before the piece that closes the reasoning. A chunk that writes
// nothing (reasoning dropped, an empty text, a role or a filter verdict alone) costs no pause:
// the pace spaces what the browser sees, and a reasoning model sends thousands of such chunks
// before its answer.
asio::awaitable<openai::Usage> relayEach(RelayState& st) {
  openai::Usage usage;
  Reasoning reasoning;
  for (;;) {
    openai::RecvResult got = co_await st.stream.Recv();
    if (!got.IsChunk()) {
      co_await answerEnded(st, got);
      break;
    }
    Shown shown = reasoning.Take(got.chunk);
    if (shown.dropped) continue;
    if (shown.closes_reasoning) st.pacer.Pause(kPace);
    if (!shown.text.empty()) {
      co_await st.pacer.Reach();
      // A stream ended while the piece waited drops it; the next read tells how it ended.
      if (!st.pacer.Ended()) {
        const bool written = co_await writePiece(st, shown.text);
        if (!written) break;
      }
    }
    if (got.chunk.usage) usage = *got.chunk.usage;
  }
  co_return usage;
}

// The answer read ahead while a piece waits for its pause, for coalescing: what arrives
// meanwhile joins that piece, up to kMaxHeld bytes (reading stops beyond).
struct Held {
  explicit Held(const asio::any_io_executor& ex) : items(ex), room(ex) {}
  struct Segment {
    std::string text;
    bool closes_reasoning = false;  // a pause more before it; never joined to the one before
  };
  static constexpr std::size_t kMaxHeld = std::size_t{64} * 1024;

  static asio::awaitable<void> Wait(asio::steady_timer& signal) {
    signal.expires_at(std::chrono::steady_clock::time_point::max());
    co_await signal.async_wait(common::kAsTuple);
  }

  std::deque<Segment> segments;
  std::size_t bytes = 0;
  openai::Usage usage;
  std::optional<openai::RecvResult> ending;  // the answer's end, once read
  bool writer_done = false;
  asio::steady_timer items;  // wakes the writer
  asio::steady_timer room;   // wakes the reader
};

asio::awaitable<void> readAhead(openai::ChatStream& stream, Held& held) {
  Reasoning reasoning;
  while (!held.writer_done) {
    if (held.bytes >= Held::kMaxHeld) {
      co_await Held::Wait(held.room);
      continue;
    }
    openai::RecvResult got = co_await stream.Recv();
    if (!got.IsChunk()) {
      held.ending = std::move(got);
      held.items.cancel();
      break;
    }
    Shown shown = reasoning.Take(got.chunk);
    if (shown.dropped) continue;
    if (!shown.text.empty()) {
      held.bytes += shown.text.size();
      if (shown.closes_reasoning || held.segments.empty()) {
        held.segments.push_back({std::move(shown.text), shown.closes_reasoning});
      } else {
        held.segments.back().text += shown.text;
      }
    }
    if (got.chunk.usage) held.usage = *got.chunk.usage;
    held.items.cancel();
  }
}

asio::awaitable<void> writeJoined(RelayState& st, Held& held) {
  for (;;) {
    if (held.segments.empty()) {
      if (held.ending) break;
      co_await Held::Wait(held.items);
      continue;
    }
    if (held.segments.front().closes_reasoning) {
      held.segments.front().closes_reasoning = false;
      st.pacer.Pause(kPace);
    }
    co_await st.pacer.Reach();  // what arrives meanwhile joins the piece
    Held::Segment piece = std::move(held.segments.front());
    held.segments.pop_front();
    held.bytes -= piece.text.size();
    held.room.cancel();
    // A stream ended while the piece waited drops it; the reader tells how it ended.
    if (st.pacer.Ended()) continue;
    const bool written = co_await writePiece(st, piece.text);
    if (!written) {
      st.stream.Close();  // ends the reader's wait
      held.writer_done = true;
      held.room.cancel();
      co_return;
    }
  }
  held.writer_done = true;
  co_await answerEnded(st, *held.ending);
}

// Pieces that arrive while one waits for its pause go out with it, as one event: the text the
// browser assembles is the same, sooner, with events still 100 ms apart at least.
asio::awaitable<openai::Usage> relayJoined(RelayState& st, const asio::any_io_executor& ex) {
  Held held(ex);
  asio::awaitable<void> reading = readAhead(st.stream, held);
  asio::awaitable<void> writing = writeJoined(st, held);
  co_await (std::move(reading) && std::move(writing));
  co_return held.usage;
}

// cfg: the configuration as the stream began; keepalive: the writer's comments, stopped when
// the stream ends (null without).
asio::awaitable<void> relay(StreamParts& s, std::shared_ptr<const config::Config> cfg,
                            StreamRequest req, web::StreamWriter& w, KeptAliveWriter* keepalive) {
  KeepAliveStop keepalive_stop(keepalive);
  Pacer pacer(w.Executor());
  // A server that stops, or a browser that leaves, ends whatever the stream waits for, from the
  // reads on: an opening then fails (no row, as for any opening that does not complete); an
  // answer closes and its usage row is written as after any other failure.
  StreamStop ending(w, pacer, s.metrics);
  web::EventWriter events(w);
  // Declared after the stop, so that it is written while the stop still knows the outcome.
  AccessLine access(cfg->Stream.AccessLog, req, ending);
  // Before anything else: a stream over its editor's limit reads nothing, asks no provider and
  // writes no row.
  const EditorPlace place(s.editor_streams, req.admin_id, cfg->Limits.StreamsPerAdmin);
  if (!place.Taken()) {
    ending.Request(StreamEnd::kLimited);
    (void)co_await events.Last("error", kTooManyText);
    co_return;
  }
  Opened opened = co_await open(s, *cfg, req, events, ending);
  access.Model(opened.model);
  CleanupStack cleanups;
  cleanups.Push(std::move(opened.cleanup));
  // Declared after the clean-ups, so the provider's response is closed before they run.
  std::unique_ptr<openai::ChatStream> stream = std::move(opened.stream);
  if (!stream) co_return;
  ending.Answer(stream.get());
  RowToCome row_to_come(s.rows_to_come);

  RelayState state{s, req, events, *stream, pacer, ending, access, true};
  openai::Usage usage;
  if (cfg->Stream.Coalesce) {
    usage = co_await relayJoined(state, w.Executor());
  } else {
    usage = co_await relayEach(state);
  }
  ending.Answer(nullptr);
  access.Tokens(usage);
  // The usage row is written whether or not the browser is still there to see the end.
  co_await pacer.Reach();
  keepalive_stop.Now();  // nothing more to keep alive for the browser
  // The reply itself ends with the stream, once its row is in and its last pause is over.
  const common::Error close_failed = co_await events.Event(kCloseName, kCloseText);
  if (!close_failed) ending.Closed();

  models::AILog row;
  row.Prompt = std::move(opened.user_text);
  row.Model = std::move(opened.model);
  row.AdminID = req.admin_id;
  row.PName = req.task;
  row.CIP = req.ip;
  row.PromptTokens = usage.prompt_tokens;
  row.CompletionTokens = usage.completion_tokens;
  row.TotalTokens = usage.total_tokens;
  // Written with the rows of other streams that end at the same moment. Its own outcome is
  // logged where it is written.
  const asio::any_io_executor ex = w.Executor();
  // Over once the log has told the row's outcome, which it tells on the stream's loop.
  auto handed = std::make_shared<StreamStop::Beside>(ex);
  s.usage.Write(ex, std::move(row), [handed](const common::Error&) { handed->Over(); });
  row_to_come.Done();  // the log counts it from here
  // The pause after the row runs while the row is written; the stream ends once both are over,
  // so its row is in the table by then, unless the stream is cut.
  pacer.Pause(kPace);
  asio::awaitable<bool> row_in = ending.Await(*handed);
  asio::awaitable<void> paused = pacer.Reach();
  (void)co_await (std::move(row_in) && std::move(paused));
}

// The relay, with keep-alive comments beside it when they are asked for.
asio::awaitable<void> stream(StreamParts& s, StreamRequest req, web::StreamWriter& w) {
  // Read once: every setting a stream follows comes from the same configuration.
  std::shared_ptr<const config::Config> cfg = s.config.Get();
  const std::int64_t every = cfg->Stream.Keepalive;
  if (every <= 0) {
    co_await relay(s, std::move(cfg), std::move(req), w, nullptr);
    co_return;
  }
  KeptAliveWriter kept(w, s.metrics, std::chrono::seconds(every));
  asio::awaitable<void> relaying = relay(s, std::move(cfg), std::move(req), kept, &kept);
  asio::awaitable<void> keeping = kept.KeepAlive();
  co_await (std::move(relaying) && std::move(keeping));
}

}  // namespace

web::asio::awaitable<void> AI(StreamParts& s, web::Context& ctx) {
  ctx.SetHeader("Content-Type", "text/event-stream");
  ctx.SetHeader("Cache-Control", "no-cache");
  ctx.SetHeader("Connection", "keep-alive");
  ctx.SetHeader("Transfer-Encoding", "chunked");
  // Keeps a reverse proxy such as nginx from holding the events back.
  ctx.SetHeader("X-Accel-Buffering", "no");

  StreamRequest req;
  for (const auto& [name, value] : ctx.QueryPairs()) req.query[name] = {value};
  // The signature covers the last occurrence of a repeated name, so that is the one read.
  req.task = ctx.QueryLast("pname");
  req.prompt = ctx.QueryLast("prompt");
  req.ip = ctx.QueryLast("ip");
  req.model_id = parseID(ctx.QueryLast("modelid"));
  req.admin_id = parseID(ctx.QueryLast("adminid"));
  req.arrived = std::chrono::steady_clock::now();
  ctx.Status(200);
  // Called once: the request moves into the stream's frame.
  ctx.Stream([&s, req = std::move(req)](web::StreamWriter& w) mutable {
    return stream(s, std::move(req), w);
  });
  co_return;
}

}  // namespace controllers::www
