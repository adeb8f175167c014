#include "openai/chat.hpp"

#include <gtest/gtest.h>

namespace openai {
namespace {

TEST(BuildChatURL, RemovesTrailingSlashesAndAddsTheVersion) {
  struct Case {
    std::string_view base, want;
  };
  const Case cases[] = {
      {"http://h:8080/v1", "http://h:8080/v1/chat/completions?api-version=2023-06-01"},
      {"http://h:8080/v1/", "http://h:8080/v1/chat/completions?api-version=2023-06-01"},
      {"http://h:8080/v1//", "http://h:8080/v1/chat/completions?api-version=2023-06-01"},
      {"https://h", "https://h/chat/completions?api-version=2023-06-01"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BuildChatURL(c.base, kDefaultAPIVersion), c.want) << c.base;
  }
}

TEST(LoggableURL, LeavesOutOnlyTheUserInformation) {
  struct Case {
    std::string_view url, want;
  };
  const Case cases[] = {
      {"https://h/v1/chat/completions?api-version=1",
       "https://h/v1/chat/completions?api-version=1"},
      {"https://user:sk-secret@h:8443/v1", "https://h:8443/v1"},
      {"https://a@b@h/v1", "https://h/v1"},
      {"http://h/v1?mail=a@b", "http://h/v1?mail=a@b"},
      {"http://h/p@th", "http://h/p@th"},
      {"k3y@h", "h"},
      {"", ""},
      {"https://", "https://"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LoggableURL(c.url), c.want) << c.url;
  }
}

TEST(BuildChatBody, HoldsExactlyTheFourKeys) {
  ChatRequest req{"gpt-4o", {{"system", "Be \"brief\".\nThanks"}, {"user", "你好"}}};
  EXPECT_EQ(
      BuildChatBody(req),
      R"({"model":"gpt-4o","messages":[{"role":"system","content":"Be \"brief\".\nThanks"},)"
      R"({"role":"user","content":"你好"}],"stream":true,"stream_options":{"include_usage":true}})");
}

TEST(BuildChatBody, EmptyContentCarriesOnlyTheRole) {
  ChatRequest req{"m", {{"system", ""}, {"user", ""}}};
  EXPECT_EQ(BuildChatBody(req),
            R"({"model":"m","messages":[{"role":"system"},{"role":"user"}],"stream":true,)"
            R"("stream_options":{"include_usage":true}})");
}

TEST(BuildChatBody, InvalidUTF8BecomesReplacementCharacters) {
  // A lone continuation byte, a truncated sequence, an overlong form and a surrogate.
  ChatRequest req{"m",
                  {{"user",
                    "a\x80"
                    "b\xE4\xBD"
                    "c\xC0\xAF"
                    "d\xED\xA0\x80"}}};
  EXPECT_EQ(BuildChatBody(req),
            "{\"model\":\"m\",\"messages\":[{\"role\":\"user\",\"content\":"
            "\"a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\xEF\xBF\xBD"
            "c\xEF\xBF\xBD\xEF\xBF\xBD"
            "d\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"}],"
            "\"stream\":true,\"stream_options\":{\"include_usage\":true}}");
}

TEST(DecodeChunk, ReadsTheFirstChoiceAndTheUsage) {
  struct Case {
    std::string_view json;
    Chunk want;
  };
  const Case cases[] = {
      {R"({"choices":[{"index":0,"delta":{"role":"assistant","content":"Hi"}},)"
       R"({"delta":{"content":"ignored"}}]})",
       {true, "Hi", std::nullopt}},
      {R"({"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":5,"total_tokens":17}})",
       {false, "", Usage{12, 5, 17}}},
      {R"({"choices":[{"delta":{}}],"usage":null})", {true, "", std::nullopt}},
      {R"({"choices":[{"delta":{"content":null}}]})", {true, "", std::nullopt}},
      {R"({"choices":[{"delta":null}]})", {true, "", std::nullopt}},
      {R"({"choices":[null]})", {true, "", std::nullopt}},
      {R"({"choices":null})", {false, "", std::nullopt}},
      {R"({})", {false, "", std::nullopt}},
      {R"({"usage":{"total_tokens":3}})", {false, "", Usage{0, 0, 3}}},
      {R"({"choices":[{"delta":{"content":"a\nb"}}]})", {true, "a\nb", std::nullopt}},
  };
  for (const auto& c : cases) {
    auto got = DecodeChunk(c.json);
    ASSERT_TRUE(got.Ok()) << c.json << ": " << got.Err().Text();
    EXPECT_EQ(*got, c.want) << c.json;
  }
}

TEST(DecodeChunk, FailsWithTheDecoderOrFieldText) {
  struct Case {
    std::string_view json, error;
  };
  const Case cases[] = {
      {"this is not json", "syntax error"},
      {R"({"choices":[)", "incomplete JSON"},
      {"[1]", "chunk is not a JSON object"},
      {R"({"choices":{}})", "chunk field choices is not an array"},
      {R"({"choices":[5]})", "chunk field choices[0] is not an object"},
      {R"({"choices":[{"delta":"x"}]})", "chunk field choices[0].delta is not an object"},
      {R"({"choices":[{"delta":{"content":5}}]})",
       "chunk field choices[0].delta.content is not a string"},
      {R"({"usage":[]})", "chunk field usage is not an object"},
      {R"({"usage":{"prompt_tokens":1.5}})", "chunk field usage.prompt_tokens is not an integer"},
      {R"({"usage":{"total_tokens":18446744073709551615}})",
       "chunk field usage.total_tokens is not an integer"},
  };
  for (const auto& c : cases) {
    auto got = DecodeChunk(c.json);
    ASSERT_FALSE(got.Ok()) << c.json;
    EXPECT_EQ(got.Err().Text(), c.error) << c.json;
  }
}

TEST(DecodeProviderError, FindsTheMessage) {
  struct Case {
    std::string_view json;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {R"({"error":{"message":"bad key","type":"auth"}})", "bad key"},
      {R"({"error":"plain text"})", "plain text"},
      {R"({"error":{"code":42}})", R"({"code":42})"},
      {R"({"error":null})", std::nullopt},
      {R"({"ok":true})", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = DecodeProviderError(c.json);
    ASSERT_TRUE(got.Ok()) << c.json;
    EXPECT_EQ(*got, c.want) << c.json;
  }
  EXPECT_EQ(DecodeProviderError("{").Err().Text(), "incomplete JSON");
}

}  // namespace
}  // namespace openai
