// Throughput of the tag template engine: a channel's field set and a 1 MiB text with many
// tags, parsed anew (TQENV=dev) and from the cache, and the attribute parse of one header.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tqtemplate/attribute/attribute.hpp"
#include "tqtemplate/attribute/text.hpp"
#include "tqtemplate/template.hpp"

namespace {

// A field set as a site stores it for a channel: 20 fields, Chinese labels and defaults.
std::string fieldSet() {
  static const std::vector<std::string> labels{
      "文章标题", "副标题",   "作者",     "来源",     "发布时间", "缩略图",   "关键词",
      "内容摘要", "正文内容", "责任编辑", "原文链接", "阅读次数", "推荐等级", "所属专题",
      "图片集",   "附件下载", "视频地址", "地区",     "价格",     "备注说明"};
  std::string out;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const std::string name = "field" + std::to_string(i);
    out += "<field:" + name + " itemname=\"" + labels[i] +
           "\" autofield=\"1\" notsend=\"0\" type=\"" + (i % 3 == 0 ? "htmltext" : "text") +
           "\" isnull=\"true\" islist=\"1\" default=\"请填写" + labels[i] +
           "，不超过两百字\" maxlength=\"250\" page=\"split\">\n"
           "\t<div class=\"form-item\">请在此处填写" +
           labels[i] + "，系统会自动保存草稿并在发布前再次校验内容格式。</div>\n</field:" + name +
           ">\n";
  }
  return out;
}

// About 1 MiB of Chinese prose with a tag every hundred bytes or so: self-closing fields,
// paired lists with inner text, 40 different header texts in all.
std::string largeText() {
  std::string out;
  int n = 0;
  while (out.size() < (1U << 20)) {
    const std::string id = std::to_string(n % 20);
    out += "栏目介绍：这里是一段用于展示的中文正文内容，";
    out += "<{tq:field name='title" + id + "' len='30'/}>";
    out += "其后还有更多的说明文字。";
    out += "<{tq:list name='items" + id + "' row='10'}><li>[field:title/]</li><{/tq:list}>\n";
    ++n;
  }
  return out;
}

class devMode {
 public:
  devMode() { setenv("TQENV", "dev", 1); }
  ~devMode() { unsetenv("TQENV"); }
  devMode(const devMode&) = delete;
  devMode& operator=(const devMode&) = delete;
};

void report(benchmark::State& state, std::size_t bytes) {
  const auto total =
      static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes);
  state.SetBytesProcessed(total);
  state.counters["MB/s"] =
      benchmark::Counter(static_cast<double>(total) / 1e6, benchmark::Counter::kIsRate);
}

void parseTemplate(benchmark::State& state, const std::string& source, std::string_view ns,
                   std::string_view start, std::string_view end, bool cached) {
  // Warm the attribute cache and, for the cached runs, the template cache.
  if (!tqtemplate::ParseTemplate(source, ns, start, end).Ok()) {
    state.SkipWithError("parse failed");
    return;
  }
  std::unique_ptr<devMode> dev;
  if (!cached) dev = std::make_unique<devMode>();
  for (auto _ : state) {
    auto parsed = tqtemplate::ParseTemplate(source, ns, start, end);
    benchmark::DoNotOptimize(parsed);
  }
  report(state, source.size());
}

void BM_FieldSetUncached(benchmark::State& state) {
  static const std::string source = fieldSet();
  parseTemplate(state, source, "field", "<", ">", false);
}
void BM_FieldSetCached(benchmark::State& state) {
  static const std::string source = fieldSet();
  parseTemplate(state, source, "field", "<", ">", true);
}
void BM_LargeTextUncached(benchmark::State& state) {
  static const std::string source = largeText();
  parseTemplate(state, source, "", "", "", false);
}
void BM_LargeTextCached(benchmark::State& state) {
  static const std::string source = largeText();
  parseTemplate(state, source, "", "", "", true);
}

const std::string kHeader =
    "body itemname=\"正文内容\" autofield=\"1\" notsend=\"0\" type=\"htmltext\" isnull=\"true\" "
    "islist=\"1\" default=\"\" maxlength=\"\" page=\"split\"";

void BM_AttributeCached(benchmark::State& state) {
  for (auto _ : state) {
    auto parsed = attribute::Parse(kHeader);
    benchmark::DoNotOptimize(parsed);
  }
  report(state, kHeader.size());
}

// Every iteration parses a header never seen before (and leaves it in the cache).
void BM_AttributeUncached(benchmark::State& state) {
  std::int64_t n = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string header = kHeader + " n=\"" + std::to_string(n++) + "\"";
    auto parsed = attribute::Parse(header);
    benchmark::DoNotOptimize(parsed);
    bytes += header.size();
  }
  report(state, bytes / static_cast<std::size_t>(std::max<std::int64_t>(n, 1)));
}

// The floor of a cached lookup: the digest of the text alone.
void BM_CacheKeyLargeText(benchmark::State& state) {
  static const std::string source = largeText();
  for (auto _ : state) {
    auto key = attribute::CacheKey(source);
    benchmark::DoNotOptimize(key);
  }
  report(state, source.size());
}

}  // namespace

BENCHMARK(BM_FieldSetUncached);
BENCHMARK(BM_FieldSetCached);
BENCHMARK(BM_LargeTextUncached)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeTextCached)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AttributeCached);
BENCHMARK(BM_AttributeUncached)->Iterations(50000);
BENCHMARK(BM_CacheKeyLargeText)->Unit(benchmark::kMicrosecond);
