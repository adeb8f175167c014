/*
 * Runs a scripted HTTP provider as a child process for tests and exchanges data with it through a
 * private temporary folder. Start makes the folder, launches node or Python with the options as
 * arguments, and learns the ports and the CA file from one JSON line on the child's standard
 * output. After that the pipe is closed: scripts go in as files under the folder's scripts
 * directory, and received requests come back by parsing requests.jsonl. Stop removes that folder,
 * so requests must be read before it is called.
 */
#include "support/provider/provider.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/ascii.hpp"

namespace provider {
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// Making the certificate takes a moment; a machine under load may take many.
constexpr int kStartTimeoutMs = 60'000;

// The result is a view into the caller's text, valid only as long as that text; input that is all
// blanks gives an empty view.
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Takes two digits at a time, so "474554" becomes "GET"; a lone last digit is dropped.
std::string fromHex(std::string_view hex) {
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// Reads the provider's first line (its ready report) within the time limit.
common::Result<std::string> readReadyLine(int fd) {
  std::string line;
  // The deadline is fixed once, so a child that prints in small pieces cannot stretch the wait
  // beyond the limit.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return common::Error("the provider did not start in time");
    pollfd p{fd, POLLIN, 0};
    // A time-out or an interrupted poll goes back to the top, where the remaining time is worked
    // out again and decides whether to give up.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[512];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return common::Error("the provider ended before it was ready");
    line.append(buf, static_cast<std::size_t>(n));
  }
  // Anything read after the first newline is discarded.
  return line.substr(0, line.find('\n'));
}

}  // namespace

std::optional<std::string> Request::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (common::EqualsIgnoreCase(n, name)) return v;
  }
  return std::nullopt;
}

Request ParseRequest(std::string raw) {
  Request r;
  r.raw = std::move(raw);
  const std::string_view all = r.raw;
  const auto head_end = all.find("\r\n\r\n");
  // Without a blank line head_end is npos, so the whole input counts as head and the body stays
  // empty.
  const std::string_view head = all.substr(0, head_end);
  if (head_end != std::string_view::npos) r.body = std::string(all.substr(head_end + 4));
  std::size_t pos = 0;
  bool first = true;
  while (pos <= head.size()) {
    auto eol = head.find("\r\n", pos);
    if (eol == std::string_view::npos) eol = head.size();
    const std::string_view line = head.substr(pos, eol - pos);
    // Steps over the line end. On the last line eol is head.size(), so pos lands beyond the head
    // and ends the loop.
    pos = eol + 2;
    if (first) {
      first = false;
      const auto sp1 = line.find(' ');
      const auto sp2 = line.find(' ', sp1 == std::string_view::npos ? sp1 : sp1 + 1);
      r.method = std::string(line.substr(0, sp1));
      // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4,
      // "/a". With no second space the length is huge and substr cuts it to the rest of the line.
      if (sp1 != std::string_view::npos)
        r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    r.headers.emplace_back(std::string(line.substr(0, colon)),
                           std::string(trimBlanks(line.substr(colon + 1))));
  }
  return r;
}

common::Result<std::unique_ptr<Provider>> Provider::Start(const Options& options) {
  // Every early return below destroys p, whose destructor runs Stop, so a failed start leaves
  // neither a child nor a folder behind. The constructor is private, which rules out make_unique.
  std::unique_ptr<Provider> p(new Provider());
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/hvn-provider-XXXXXX";
  // mkdtemp replaces the X's in place, so pattern holds the real path afterwards.
  if (mkdtemp(pattern.data()) == nullptr) return common::Error("cannot make the provider folder");
  p->workdir_ = pattern;
  std::error_code ec;
  fs::create_directories(p->workdir_ + "/scripts", ec);
  if (ec) return common::Error("cannot make the scripts folder: " + ec.message());

  std::string names;
  for (const auto& n : options.cert_names) names += (names.empty() ? "" : ",") + n;
  std::vector<std::string> args;
  if (options.http2) {
    args = {"node", HVN_H2_PROVIDER_SCRIPT, "--cert-names",
            names,  "--max-streams",        std::to_string(options.max_streams)};
    if (options.allow_http1) args.emplace_back("--allow-http1");
    if (!options.tls_group.empty()) args.insert(args.end(), {"--tls-group", options.tls_group});
  } else {
    // A bare "python3" is looked up on PATH by execvp.
    const std::string python =
        access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    args = {python, HVN_PROVIDER_SCRIPT};
    if (options.tls) args.insert(args.end(), {"--tls", "--cert-names", names});
    if (options.tls && !options.tls_group.empty()) {
      args.insert(args.end(), {"--tls-group", options.tls_group});
    }
    if (options.mute) args.emplace_back("--mute");
  }
  // The folder that AddScript writes to is passed ahead of the stock scripts.
  args.insert(args.end(), {"--workdir", p->workdir_, "--scripts", p->workdir_ + "/scripts",
                           "--scripts", HVN_PROVIDER_SCRIPTS, "--remove-workdir"});
  if (!options.record) args.emplace_back("--no-record");
  // These pointers refer to the strings in args, which must not change from here on. The array is
  // built before the fork because allocating in the child could deadlock if another thread held
  // the heap lock.
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  // Close-on-exec keeps both pipe ends out of other programs; the copy dup2 makes on standard
  // output does not inherit the flag and survives the exec.
  if (pipe2(out, O_CLOEXEC) != 0) return common::Error("pipe failed");
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    close(out[0]);
    close(out[1]);
    return common::Error("fork failed");
  }
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    dup2(out[1], STDOUT_FILENO);
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive a test that crashed
    // If the parent died before prctl took effect, no signal would ever come; a changed parent pid
    // reveals that case.
    if (getppid() != parent) _exit(1);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  // The parent must drop its write end, or read would never report end of file when the child dies
  // early.
  close(out[1]);
  // Stored before waiting for the ready line, so that a failure there still stops the child.
  p->pid_ = pid;
  auto line = readReadyLine(out[0]);
  close(out[0]);
  if (!line) return line.Err();

  boost::system::error_code jec;
  const json::value ready = json::parse(*line, jec);
  if (jec || !ready.is_object()) return common::Error("unexpected ready line: " + *line);
  const json::object& o = ready.get_object();
  p->port_ = static_cast<int>(o.at("port").to_number<std::int64_t>());
  p->tls_port_ = static_cast<int>(o.at("tls_port").to_number<std::int64_t>());
  p->mute_port_ = static_cast<int>(o.at("mute_port").to_number<std::int64_t>());
  p->ca_file_ = std::string(o.at("ca_file").as_string());
  return p;
}

Provider::~Provider() { Stop(); }

void Provider::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // Polls up to 100 times, 50 ms apart, giving the child about 5 seconds to end before SIGKILL.
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        // Once reaped, the pid may be reused by the system; forgetting it keeps a second Stop from
        // signalling a stranger.
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  // Removed only after the child is gone, so it cannot write into the folder meanwhile. Clearing
  // the path makes a repeated call do nothing.
  if (!workdir_.empty()) {
    std::error_code ec;
    fs::remove_all(workdir_, ec);
    workdir_.clear();
  }
}

// The path is appended as it stands and must bring its own leading "/".
std::string Provider::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string Provider::TLSURL(std::string_view path, std::string_view host) const {
  return "https://" + std::string(host) + ":" + std::to_string(tls_port_) + std::string(path);
}

common::Error Provider::AddScript(std::string_view name, std::string_view text) const {
  const std::string path = workdir_ + "/scripts/" + std::string(name) + ".json";
  const std::string temp = path + ".tmp";
  {
    std::ofstream f(temp, std::ios::binary | std::ios::trunc);
    f << text;
    if (!f) return common::Error("cannot write " + temp);
  }
  std::error_code ec;
  // Renaming within one folder replaces the target in one step, so a reader finds the old script
  // or the new one, never a half-written file.
  fs::rename(temp, path, ec);
  if (ec) return common::Error("cannot write " + path + ": " + ec.message());
  return {};
}

// Reads the file afresh on each call; a file that cannot be opened gives an empty list.
std::vector<Request> Provider::Requests() const {
  std::vector<Request> out;
  std::ifstream f(workdir_ + "/requests.jsonl");
  std::string line;
  while (std::getline(f, line)) {
    boost::system::error_code ec;
    const json::value v = json::parse(line, ec);
    // A line that does not parse, such as one still being written, is skipped.
    if (ec || !v.is_object()) continue;
    const json::object& o = v.get_object();
    const json::value* raw = o.if_contains("raw");
    const json::value* script = o.if_contains("script");
    if (raw == nullptr || !raw->is_string()) continue;
    Request r = ParseRequest(fromHex(raw->get_string()));
    // The remaining fields are optional: when one is absent or of another type, the Request keeps
    // its default.
    if (script && script->is_string()) r.script = std::string(script->get_string());
    if (const json::value* conn = o.if_contains("conn"); conn && conn->is_int64()) {
      r.connection = static_cast<int>(conn->get_int64());
    }
    if (const json::value* resumed = o.if_contains("resumed"); resumed && resumed->is_bool()) {
      r.resumed = resumed->get_bool();
    }
    if (const json::value* stream = o.if_contains("stream"); stream && stream->is_int64()) {
      r.stream = static_cast<int>(stream->get_int64());
    }
    if (const json::value* h2 = o.if_contains("h2"); h2 && h2->is_bool()) r.h2 = h2->get_bool();
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace provider
