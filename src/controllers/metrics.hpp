#pragma once
// What the service counts for its operators, in Prometheus's text format. The counting on the
// request and stream paths is a few atomic additions; figures that other parts keep (the HTTP
// layer's connections, the provider connections, the store's rows, the process) are read only
// when the metrics are scraped.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace prometheus {
class Counter;
template <typename T>
class Family;
class Gauge;
class Histogram;
class Registry;
struct MetricFamily;
}  // namespace prometheus

namespace controllers {

// How a stream ended. The opening failures each have their own kind.
enum class StreamEnd : std::uint8_t {
  kNoPrompt,        // the task's prompt could not be read
  kNoModel,         // the model could not be read
  kNoContent,       // the site content the task needs could not be read
  kOpenFailed,      // the provider did not open the stream
  kProviderFailed,  // the provider's stream failed while relaying
  kBrowserGone,     // the browser left or stopped reading
  kStopped,         // the service stopped while it ran
  kNormal,          // the provider's answer ended
  kLimited,         // its editor had as many streams running as allowed
};
inline constexpr std::size_t kStreamEndKinds = 9;
// The outcome's name, as the metrics label it and the access line writes it.
std::string_view StreamEndName(StreamEnd end);

// What a provider deadline ended: the connect, the wait for the head, or an idle answer.
enum class ProviderDeadline : std::uint8_t { kConnect, kHead, kIdle };
inline constexpr std::size_t kProviderDeadlineKinds = 3;

class Metrics {
 public:
  // The routes counted by name; every other path counts as "other".
  explicit Metrics(std::vector<std::string> routes);
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // A request answered with status on path.
  void RequestDone(std::string_view path, int status);

  void StreamStarted();
  void StreamEnded(StreamEnd end);
  // From the request's arrival to the first piece written to the browser.
  void FirstPiece(std::chrono::steady_clock::duration took);
  // From asking the provider to its answer's head; protocol "http/1.1" or "h2".
  void ProviderOpened(std::string_view protocol, bool tls,
                      std::chrono::steady_clock::duration took);
  // One piece of an answer written to the browser.
  void Relayed(std::size_t bytes);
  // An opening tried again, and why ("connect", "closed", or the status).
  void ProviderRetried(const std::string& cause);
  void ProviderDeadlineReached(ProviderDeadline kind);
  // A keep-alive comment written to a browser.
  void KeptAlive();
  void DatabaseRead(std::chrono::steady_clock::duration took);

  // Adds figures read at each scrape (from other parts of the service).
  using Source = std::function<void(std::vector<prometheus::MetricFamily>& out)>;
  void AddSource(Source source);

  // Every metric in the text exposition format.
  [[nodiscard]] std::string Render() const;

 private:
  class Sampled;
  static constexpr std::size_t kStatusClasses = 5;

  std::shared_ptr<prometheus::Registry> registry_;
  std::shared_ptr<Sampled> sampled_;
  std::vector<std::string> routes_;
  // [route][status class]; the last route is "other".
  std::vector<std::array<prometheus::Counter*, kStatusClasses>> requests_;
  prometheus::Counter* streams_started_ = nullptr;
  prometheus::Gauge* streams_active_ = nullptr;
  std::array<prometheus::Counter*, kStreamEndKinds> streams_ended_{};
  prometheus::Histogram* first_piece_ = nullptr;
  // [h2][tls]
  std::array<std::array<prometheus::Histogram*, 2>, 2> provider_open_{};
  prometheus::Family<prometheus::Counter>* retries_ = nullptr;
  std::array<prometheus::Counter*, kProviderDeadlineKinds> deadlines_{};
  prometheus::Counter* keepalives_ = nullptr;
  prometheus::Counter* pieces_ = nullptr;
  prometheus::Counter* bytes_ = nullptr;
  prometheus::Histogram* db_read_ = nullptr;
};

// For sources: a family of gauges or counters, one sample per set of labels.
struct Sample {
  std::vector<std::pair<std::string, std::string>> labels;
  double value = 0;
};
void AddGauge(std::vector<prometheus::MetricFamily>& out, std::string name, std::string help,
              const std::vector<Sample>& samples);
void AddCounter(std::vector<prometheus::MetricFamily>& out, std::string name, std::string help,
                const std::vector<Sample>& samples);

}  // namespace controllers
