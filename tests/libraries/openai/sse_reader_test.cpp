#include "openai/sse_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libraries/openai/print.hpp"

namespace openai {
namespace {

// What the reader makes of a whole body fed in pieces of `step` bytes.
std::vector<RecvResult> readAll(std::string_view body, std::size_t step) {
  SSEReader reader;
  std::vector<RecvResult> out;
  while (!body.empty()) {
    std::string_view piece = body.substr(0, step);
    body.remove_prefix(piece.size());
    while (!piece.empty()) {
      if (auto r = reader.Next(piece)) {
        out.push_back(*r);
        if (!r->IsChunk()) return out;
      }
    }
  }
  // The last line may still give a chunk before the ending.
  do {
    out.push_back(reader.Finish());
  } while (out.back().IsChunk());
  return out;
}

// One data line, without the blank line that usually follows it.
std::string dataLine(std::string_view text) {
  return R"(data: {"choices":[{"index":0,"delta":{"content":")" + std::string(text) + R"("}}]})" +
         "\n";
}
// An event: the data line and a blank line.
std::string content(std::string_view text) { return dataLine(text) + "\n"; }
RecvResult piece(std::string text) { return RecvResult::Of({true, std::move(text), {}}); }
RecvResult usage(std::int64_t p, std::int64_t c, std::int64_t t) {
  return RecvResult::Of({false, "", Usage{p, c, t}});
}
RecvResult failure(std::string_view text) { return RecvResult::Failure(std::string(text)); }
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

const std::string kPrettyError =
    "{\n  \"error\": {\n    \"message\": \"invalid model\",\n"
    "    \"type\": \"invalid_request_error\"\n  }\n}\n";

struct Case {
  std::string name;
  std::string body;
  std::vector<RecvResult> want;
};

std::vector<Case> cases() {
  const RecvResult end = RecvResult::End();
  return {
      {"a normal answer with its usage report",
       content("Hello") + content(", world") +
           "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":5,"
           "\"total_tokens\":17}}\n\ndata: [DONE]\n\n",
       {piece("Hello"), piece(", world"), usage(12, 5, 17), end}},
      {"lines are trimmed",
       "  data: {\"choices\":[{\"delta\":{\"content\":\" x \"}}]}\t\r\n\r\n"
       "\t data: [DONE]  \r\n",
       {piece(" x "), end}},
      {"nothing after [DONE] is read", "data: [DONE]\ndata: {broken\n", {end}},
      {"[DONE] must be the whole rest", "data: [DONE]x\n", {failure("syntax error")}},
      {"a data line needs the blank after the colon", "data:{\"choices\":[{}]}\n", {end}},
      {"the body may end without [DONE]", content("A"), {piece("A"), end}},
      {"an empty body ends normally", "", {end}},
      {"the last line may lack its line feed",
       "data: {\"choices\":[{\"delta\":{\"content\":\"z\"}}]}",
       {piece("z"), end}},
      {"the blank line of each event counts",
       content("A") + repeat("\n", 300) + content("B"),
       {piece("A"), failure(kTooManyEmptyMessages)}},
      {"content keeps its line feeds and text",
       content("two\\nwords 你好"),
       {piece("two\nwords 你好"), end}},
      {"an error line ends the stream",
       content("partial") +
           "data: {\"error\":{\"message\":\"quota exceeded\",\"type\":\"insufficient_quota\"}}\n" +
           content("never"),
       {piece("partial"), failure("error, quota exceeded")}},
      {"an error line with a text error",
       "data: {\"error\":\"bad key\"}\n",
       {failure("error, bad key")}},
      {"an error line that is cut off", "data: {\"error\": \n", {failure("incomplete JSON")}},
      {"a null error is an ordinary chunk",
       "data: {\"error\":null,\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}\n",
       {piece("ok"), end}},
      {"300 other lines in a row are allowed",
       repeat("\n", 300) + dataLine("A") + repeat(": keep-alive\n", 300) + dataLine("B"),
       {piece("A"), piece("B"), end}},
      {"the 301st other line in a row ends the stream",
       dataLine("A") + repeat("\n", 301) + dataLine("B"),
       {piece("A"), failure(kTooManyEmptyMessages)}},
      {"set-aside lines forming an error object",
       content("A") + kPrettyError,
       {piece("A"), failure("error, invalid model")}},
      {"set-aside object without an error", "{\n\"ok\": true\n}\n", {end}},
      {"set-aside lines that only end in an error object",
       "event: x\n{\"error\":{\"message\":\"m\"}}\n",
       {end}},
      {"a chunk that is not JSON",
       content("A") + "data: this is not json\n",
       {piece("A"), failure("syntax error")}},
      {"a chunk that is not an object", "data: [1,2]\n", {failure("chunk is not a JSON object")}},
      {"a chunk with a wrong type",
       "data: {\"choices\":{}}\n",
       {failure("chunk field choices is not an array")}},
      {"a line too long to keep",
       "data: " + std::string(SSEReader::kMaxLineBytes, 'x') + "\n",
       {failure("stream line longer than 1048576 bytes")}},
  };
}

TEST(SSEReader, FollowsTheLineRulesWhateverThePieces) {
  for (const Case& c : cases()) {
    // Whole, byte by byte, and in pieces that cut lines at odd places.
    for (std::size_t step : {c.body.size() + 1, std::size_t{1}, std::size_t{7}}) {
      if (step == 1 && c.body.size() > 100'000) continue;  // the long line: whole and by 7 suffice
      EXPECT_EQ(readAll(c.body, step), c.want) << c.name << " (pieces of " << step << ")";
    }
  }
}

TEST(SSEReader, RepeatsItsEnding) {
  SSEReader reader;
  std::string_view input = "data: {\"error\":\"gone\"}\ndata: {}\n";
  EXPECT_EQ(reader.Next(input), failure("error, gone"));
  EXPECT_EQ(input, "data: {}\n");
  EXPECT_EQ(reader.Next(input), failure("error, gone"));
  EXPECT_TRUE(input.empty());
  EXPECT_EQ(reader.Finish(), failure("error, gone"));
}

}  // namespace
}  // namespace openai
