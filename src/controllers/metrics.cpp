/*
 * Keeps two kinds of figures and joins them into one Prometheus text. Events such as requests,
 * streams and provider calls are counted as they happen, through pointers into registry_ that the
 * constructor sets up; figures that already live elsewhere are read at scrape time by Sampled,
 * which takes the process's own from /proc and then runs the callbacks given to AddSource. Those
 * callbacks append families through AddGauge and AddCounter. Render collects both sets and
 * serializes them, so a scrape costs the work of every source, while recording an event is little
 * more than an increment.
 */
#include "controllers/metrics.hpp"

#include <dirent.h>
#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include "global/log.hpp"

namespace controllers {
namespace {

using Seconds = std::chrono::duration<double>;

// Indexed by status / 100 - 1, as RequestDone computes it: 404 gives 3, "4xx".
constexpr std::string_view kStatusClassNames[] = {"1xx", "2xx", "3xx", "4xx", "5xx"};
// Indexed by the numeric value of StreamEnd, so the order here must follow the enumerators; a name
// out of place would silently label one outcome as another.
constexpr std::string_view kStreamEndNames[kStreamEndKinds] = {
    "no_prompt",    "no_model", "no_content", "open_failed", "provider_failed",
    "browser_gone", "stopped",  "normal",     "limited"};
// Indexed by the numeric value of ProviderDeadline, under the same rule of order.
constexpr std::string_view kDeadlineNames[kProviderDeadlineKinds] = {"connect", "head", "idle"};

// From a millisecond to half a minute: a first piece, a provider's head.
const prometheus::Histogram::BucketBoundaries kLatencyBuckets = {
    0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};
// Database reads take from a fraction of a millisecond up to their 30 s limit.
const prometheus::Histogram::BucketBoundaries kDatabaseBuckets = {
    0.0002, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 5, 30};

// The registry owns the family, so the reference stays good as long as the registry lives. That is
// what lets the constructor keep plain pointers to what it adds.
prometheus::Family<prometheus::Counter>& counters(prometheus::Registry& r, const char* name,
                                                  const char* help) {
  return prometheus::BuildCounter().Name(name).Help(help).Register(r);
}
prometheus::Family<prometheus::Gauge>& gauges(prometheus::Registry& r, const char* name,
                                              const char* help) {
  return prometheus::BuildGauge().Name(name).Help(help).Register(r);
}
prometheus::Family<prometheus::Histogram>& histograms(prometheus::Registry& r, const char* name,
                                                      const char* help) {
  return prometheus::BuildHistogram().Name(name).Help(help).Register(r);
}

// Builds one family with one metric per sample; the samples share the name and help text and are
// told apart by their labels alone.
void addFamily(std::vector<prometheus::MetricFamily>& out, std::string name, std::string help,
               prometheus::MetricType type, const std::vector<Sample>& samples) {
  prometheus::MetricFamily family;
  family.name = std::move(name);
  family.help = std::move(help);
  family.type = type;
  for (const Sample& s : samples) {
    prometheus::ClientMetric metric;
    for (const auto& [label, value] : s.labels) metric.label.push_back({label, value});
    // A ClientMetric has a separate slot for each type, and the serializer reads the one that
    // matches the family's type. A value put in the other slot would be printed as 0.
    if (type == prometheus::MetricType::Counter) {
      metric.counter.value = s.value;
    } else {
      metric.gauge.value = s.value;
    }
    family.metric.push_back(std::move(metric));
  }
  out.push_back(std::move(family));
}

// The standard figures of a process, from /proc.
void processFigures(std::vector<prometheus::MetricFamily>& out) {
  // The kernel gives CPU and start times in clock ticks and resident memory in pages; these two
  // factors turn them into seconds and bytes.
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  std::ifstream stat_file("/proc/self/stat");
  const std::string stat((std::istreambuf_iterator<char>(stat_file)),
                         std::istreambuf_iterator<char>());
  // The fields after the command's name, which is in parentheses and may hold anything.
  const std::size_t close = stat.rfind(')');
  // When the file cannot be read the text is empty and no parenthesis is found, so the CPU, memory
  // and start time families are left out rather than reported as zero. The + 2 steps over the
  // parenthesis and the space after it, which puts the state in f[0].
  if (close != std::string::npos) {
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> f((std::istream_iterator<std::string>(fields)),
                               std::istream_iterator<std::string>());
    // state is field 3 of the line, f[0] here; utime 14, stime 15, starttime 22, rss 24.
    if (f.size() > 21) {
      // With 100 ticks a second, a utime of 250 and an stime of 50 make 3 seconds.
      const double cpu = (std::stod(f[11]) + std::stod(f[12])) / ticks;
      AddCounter(out, "halvane_process_cpu_seconds_total", "User and system CPU time spent.",
                 {{{}, cpu}});
      AddGauge(out, "halvane_process_resident_memory_bytes", "Resident memory size.",
               {{{}, std::stod(f[21]) * page}});
      // starttime counts from boot, so the boot time is needed to place it on the epoch. The scan
      // goes word by word to "btime", whose next word is that time in seconds: a boot at 1000 and
      // a starttime of 500 ticks, at 100 a second, give 1005.
      std::ifstream proc_stat("/proc/stat");
      std::string key;
      double boot = 0;
      while (proc_stat >> key) {
        if (key == "btime") {
          proc_stat >> boot;
          break;
        }
      }
      AddGauge(out, "halvane_process_start_time_seconds",
               "Start time of the process since the Unix epoch.",
               {{{}, boot + std::stod(f[19]) / ticks}});
    }
  }
  double fds = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) {
      // Skips "." and "..", which are not descriptors.
      if (entry->d_name[0] != '.') ++fds;
    }
    ::closedir(dir);
    // Done only when the directory was opened, so a failed opendir leaves the figure at 0, not -1.
    --fds;  // the directory's own descriptor
  }
  AddGauge(out, "halvane_process_open_fds", "Open file descriptors.", {{{}, fds}});
  // rlim_cur is the soft limit, the one at which opening a descriptor starts to fail.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    AddGauge(out, "halvane_process_max_fds", "Limit of open file descriptors.",
             {{{}, static_cast<double>(limit.rlim_cur)}});
  }
}

}  // namespace

// Gives the same text as the outcome label of halvane_streams_ended_total, so whatever prints it
// can be matched with the metric. The argument must be a real outcome, since it indexes the table
// directly.
std::string_view StreamEndName(StreamEnd end) {
  return kStreamEndNames[static_cast<std::size_t>(end)];
}

void AddGauge(std::vector<prometheus::MetricFamily>& out, std::string name, std::string help,
              const std::vector<Sample>& samples) {
  addFamily(out, std::move(name), std::move(help), prometheus::MetricType::Gauge, samples);
}

void AddCounter(std::vector<prometheus::MetricFamily>& out, std::string name, std::string help,
                const std::vector<Sample>& samples) {
  addFamily(out, std::move(name), std::move(help), prometheus::MetricType::Counter, samples);
}

// The figures read at each scrape.
class Metrics::Sampled : public prometheus::Collectable {
 public:
  // Locked because a source may be added while another thread is collecting.
  void Add(Source source) {
    std::lock_guard lock(mu_);
    sources_.push_back(std::move(source));
  }
  [[nodiscard]] std::vector<prometheus::MetricFamily> Collect() const override {
    std::vector<prometheus::MetricFamily> out;
    processFigures(out);
    // Held while the sources run, so a source must not call AddSource: the mutex is not recursive
    // and the thread would wait for itself. The process figures touch no shared state and are read
    // before it is taken.
    std::lock_guard lock(mu_);
    for (const Source& source : sources_) source(out);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Source> sources_;
};

Metrics::Metrics(std::vector<std::string> routes)
    : registry_(std::make_shared<prometheus::Registry>()),
      sampled_(std::make_shared<Sampled>()),
      routes_(std::move(routes)) {
  gauges(*registry_, "halvane_build_info", "The running version.")
      .Add({{"version", std::string(global::kAppVersion)}})
      .Set(1);

  auto& requests = counters(*registry_, "halvane_http_requests_total",
                            "Requests answered, by route and status class.");
  // One row more than there are routes: with 8 routes, rows 0 to 7 are theirs and row 8 is
  // "other". The loop below therefore runs up to and including routes_.size().
  requests_.resize(routes_.size() + 1);
  for (std::size_t r = 0; r <= routes_.size(); ++r) {
    const std::string route = r < routes_.size() ? routes_[r] : "other";
    for (std::size_t c = 0; c < kStatusClasses; ++c) {
      // Each pair of route and class is created up front, so it shows as 0 before its first
      // request and RequestDone needs no lookup by label.
      requests_[r][c] =
          &requests.Add({{"route", route}, {"code", std::string(kStatusClassNames[c])}});
    }
  }

  streams_started_ =
      &counters(*registry_, "halvane_streams_started_total", "AI streams begun.").Add({});
  streams_active_ = &gauges(*registry_, "halvane_streams_active", "AI streams running.").Add({});
  auto& ended =
      counters(*registry_, "halvane_streams_ended_total", "AI streams ended, by outcome.");
  for (std::size_t k = 0; k < kStreamEndKinds; ++k) {
    streams_ended_[k] = &ended.Add({{"outcome", std::string(kStreamEndNames[k])}});
  }
  first_piece_ = &histograms(*registry_, "halvane_stream_first_piece_seconds",
                             "From a stream's request to its first piece written to the browser.")
                      .Add({}, kLatencyBuckets);
  auto& opening = histograms(*registry_, "halvane_provider_open_seconds",
                             "From asking the provider to the head of its answer.");
  for (int h2 = 0; h2 < 2; ++h2) {
    for (int tls = 0; tls < 2; ++tls) {
      // The indexes must agree with those in ProviderOpened: protocol first, with 1 for h2, then
      // TLS, with 1 for yes.
      provider_open_[h2][tls] = &opening.Add(
          {{"protocol", h2 != 0 ? "h2" : "http/1.1"}, {"tls", tls != 0 ? "yes" : "no"}},
          kLatencyBuckets);
    }
  }
  // The family itself is kept, not a counter in it, because the causes are known only when they
  // occur. Until the first retry it has no series.
  retries_ = &counters(*registry_, "halvane_provider_retries_total",
                       "Stream openings tried again, by cause.");
  auto& deadlines = counters(*registry_, "halvane_provider_deadlines_total",
                             "Provider calls ended by a deadline, by kind.");
  for (std::size_t k = 0; k < kProviderDeadlineKinds; ++k) {
    deadlines_[k] = &deadlines.Add({{"kind", std::string(kDeadlineNames[k])}});
  }
  keepalives_ =
      &counters(*registry_, "halvane_keepalives_total", "Keep-alive comments written to browsers.")
           .Add({});
  pieces_ = &counters(*registry_, "halvane_relayed_pieces_total",
                      "Pieces of answers written to browsers.")
                 .Add({});
  bytes_ = &counters(*registry_, "halvane_relayed_bytes_total",
                     "Bytes of the events written to browsers.")
                .Add({});
  db_read_ = &histograms(*registry_, "halvane_database_read_seconds",
                         "Database reads, from asking to the last row.")
                  .Add({}, kDatabaseBuckets);
}

Metrics::~Metrics() = default;

// Paths that match no route are counted as "other", which keeps the number of series fixed
// whatever clients ask for. The first match wins, so a route ending in '*' must come after any
// more specific route it covers.
void Metrics::RequestDone(std::string_view path, int status) {
  std::size_t route = routes_.size();
  for (std::size_t r = 0; r < routes_.size(); ++r) {
    const std::string& known = routes_[r];
    // A route that ends in '*' stands for every path it begins.
    const bool prefix = !known.empty() && known.back() == '*';
    if (prefix ? path.starts_with(std::string_view(known).substr(0, known.size() - 1))
               : path == known) {
      route = r;
      break;
    }
  }
  const int cls = status / 100 - 1;
  // A status below 100 gives a negative class and one past the last class has no column; such a
  // request is not counted at all.
  if (cls < 0 || cls >= static_cast<int>(kStatusClasses)) return;
  requests_[route][static_cast<std::size_t>(cls)]->Increment();
}

void Metrics::StreamStarted() {
  streams_started_->Increment();
  streams_active_->Increment();
}

// Must be called once for each StreamStarted, or the gauge of running streams drifts for the rest
// of the process's life.
void Metrics::StreamEnded(StreamEnd end) {
  streams_active_->Decrement();
  streams_ended_[static_cast<std::size_t>(end)]->Increment();
}

void Metrics::FirstPiece(std::chrono::steady_clock::duration took) {
  // Seconds holds a double, so the cast keeps fractions: 250 ms is observed as 0.25.
  first_piece_->Observe(std::chrono::duration_cast<Seconds>(took).count());
}

void Metrics::ProviderOpened(std::string_view protocol, bool tls,
                             std::chrono::steady_clock::duration took) {
  // Any protocol other than "h2" is counted as http/1.1.
  const std::size_t h2 = protocol == "h2" ? 1 : 0;
  provider_open_[h2][tls ? 1 : 0]->Observe(std::chrono::duration_cast<Seconds>(took).count());
}

void Metrics::Relayed(std::size_t bytes) {
  pieces_->Increment();
  bytes_->Increment(static_cast<double>(bytes));
}

void Metrics::ProviderRetried(const std::string& cause) {
  // Add returns the existing counter when the labels are already there, so repeats of a cause add
  // up in one series. Each new text makes a lasting series, so causes should come from a small
  // fixed set.
  retries_->Add({{"cause", cause}}).Increment();
}

void Metrics::ProviderDeadlineReached(ProviderDeadline kind) {
  deadlines_[static_cast<std::size_t>(kind)]->Increment();
}

void Metrics::KeptAlive() { keepalives_->Increment(); }

void Metrics::DatabaseRead(std::chrono::steady_clock::duration took) {
  db_read_->Observe(std::chrono::duration_cast<Seconds>(took).count());
}

// The source runs at every later Render and cannot be removed, so whatever it captures by
// reference must outlive the last scrape.
void Metrics::AddSource(Source source) { sampled_->Add(std::move(source)); }

std::string Metrics::Render() const {
  std::vector<prometheus::MetricFamily> families = registry_->Collect();
  std::vector<prometheus::MetricFamily> sampled = sampled_->Collect();
  // The two lists are joined, not merged: a source that reuses a name from the registry would make
  // that family appear twice in the output.
  families.insert(families.end(), std::make_move_iterator(sampled.begin()),
                  std::make_move_iterator(sampled.end()));
  return prometheus::TextSerializer().Serialize(families);
}

}  // namespace controllers
