// HTML to text on 20 MB documents (dense tags, one huge data-URI image, a mix) and on
// 100,000 levels of nesting: time, the peak resident memory it adds and what stays resident
// once the text is freed; gumbo's tree, as the text was once taken from, beside it.
#include <benchmark/benchmark.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>

#include "helpers/html.hpp"
#include "support/gumbo_text.hpp"

namespace {

constexpr std::size_t kLarge = 20U << 20;
constexpr int kDeep = 100000;
// gumbo takes time and memory quadratic in the depth of unclosed elements: 10,000 levels take
// seconds and most of a gigabyte, 20,000 half a minute.
constexpr int kDeepForGumbo = 10000;

std::string fill(std::string_view unit, std::size_t size) {
  std::string out;
  out.reserve(size + unit.size());
  while (out.size() < size) out += unit;
  return out;
}

std::string tagDense() { return fill("<p>Some <b>text</b> here &amp; there.</p>", kLarge); }

std::string dataURI() {
  return "<p>Photo:</p><img alt=\"x\" src=\"data:image/png;base64," +
         fill("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA", kLarge) +
         "\"><p>after</p>";
}

// What a catalogue's content column holds: headings, prose with entities, lists, tables,
// small embedded images, a script and comments.
std::string mixed() {
  const std::string image =
      "<img src=\"data:image/jpeg;base64," + fill("/9j/4AAQSkZJRgABAQEASABIAAD", 2048) + "\">";
  const std::string unit =
      "<h2>产品介绍 &mdash; Section</h2>\n<p class=\"lead\">这是一段用于展示的中文正文内容，"
      "with <a href=\"/x?a=1&amp;b=2\">a link</a> &amp; <em>emphasis</em>&nbsp;&copy; 2024."
      "</p>\n<ul><li>One<li>Two &lt;three&gt;</ul>\n<table class=\"sizes\"><tr><th>Size<td>10 "
      "cm</tr><tr><th>Weight<td>1 kg</table>\n<!-- note -->" +
      image + "<script>var a = 1 < 2 && 3 > 2;</script>\n<div><span>end</span></div>\n";
  return fill(unit, kLarge);
}

// `depth` levels of `open`, some text, and the end tags if `close` is given.
std::string nested(std::string_view open, std::string_view close, int depth) {
  std::string out;
  for (int i = 0; i < depth; ++i) out += open;
  out += "text";
  for (int i = 0; i < depth; ++i) out += close;
  return out;
}

long statusKB(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stol(line.substr(field.size() + 1));
  }
  return 0;
}

// Resident memory in MB, and its peak since the last reset.
double residentMB() { return static_cast<double>(statusKB("VmRSS")) / 1024.0; }
double peakMB() { return static_cast<double>(statusKB("VmHWM")) / 1024.0; }
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

using Convert = std::function<std::string(std::string_view)>;

void run(benchmark::State& state, const std::string& html, const Convert& convert) {
  const double base = residentMB();
  double peak = 0;
  for (auto _ : state) {
    resetPeak();
    const std::string text = convert(html);
    benchmark::DoNotOptimize(text.data());
    peak = std::max(peak, peakMB() - base);
  }
  state.counters["input_MB"] = static_cast<double>(html.size()) / (1 << 20);
  state.counters["peak_MB"] = peak;
  state.counters["after_MB"] = residentMB() - base;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(html.size()));
}

const Convert kOurs = [](std::string_view html) { return helpers::HTMLToText(html); };
const Convert kGumbo = [](std::string_view html) { return support::GumboText(html); };

void BM_TagDense(benchmark::State& state) { run(state, tagDense(), kOurs); }
void BM_DataURI(benchmark::State& state) { run(state, dataURI(), kOurs); }
void BM_Mixed(benchmark::State& state) { run(state, mixed(), kOurs); }
void BM_GumboTagDense(benchmark::State& state) { run(state, tagDense(), kGumbo); }
void BM_GumboDataURI(benchmark::State& state) { run(state, dataURI(), kGumbo); }
void BM_GumboMixed(benchmark::State& state) { run(state, mixed(), kGumbo); }

struct Nesting {
  const char* name;
  const char* open;
  const char* close;
};
constexpr Nesting kNestings[] = {
    {"div", "<div>", "</div>"},
    {"span", "<span>", "</span>"},
    {"b", "<b>", "</b>"},
    {"table", "<table><tr><td>", "</td></tr></table>"},
    {"p", "<p>", "</p>"},
    {"li", "<li>", "</li>"},
    {"mixed", "<div><span><b><table><tr><td><p><ul><li><i>",
     "</i></li></ul></p></td></tr></table></b></span></div>"},
};

// Arguments: the kind of nesting, and whether the elements are closed again.
void BM_Nested(benchmark::State& state) {
  const Nesting& n = kNestings[state.range(0)];
  const bool closed = state.range(1) != 0;
  state.SetLabel(std::string(n.name) + (closed ? ", closed" : ", left open"));
  run(state, nested(n.open, closed ? n.close : "", kDeep), kOurs);
}
void BM_GumboNested(benchmark::State& state) {
  const Nesting& n = kNestings[state.range(0)];
  const bool closed = state.range(1) != 0;
  state.SetLabel(std::string(n.name) + (closed ? ", closed, " : ", left open, ") +
                 std::to_string(kDeepForGumbo) + " levels");
  run(state, nested(n.open, closed ? n.close : "", kDeepForGumbo), kGumbo);
}

}  // namespace

BENCHMARK(BM_TagDense)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DataURI)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Mixed)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Nested)
    ->ArgsProduct({benchmark::CreateDenseRange(0, 6, 1), {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_GumboTagDense)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_GumboDataURI)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_GumboMixed)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_GumboNested)->Args({0, 0})->Unit(benchmark::kMillisecond)->Iterations(1);
