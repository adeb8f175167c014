#include "openai/chat.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>

#include "common/ascii.hpp"
#include "common/utf8.hpp"

namespace openai {
namespace json = boost::json;

namespace {

// The text as a JSON string, escaped as Boost.JSON's serializer does, with every byte that
// starts no well-formed UTF-8 sequence written as U+FFFD. One pass: runs that need nothing are
// copied whole, so a prompt of a megabyte is scanned once and copied once.
void appendJSONString(std::string& out, std::string_view text) {
  out += '"';
  std::size_t run = 0;
  const auto flush = [&](std::size_t i) { out.append(text.substr(run, i - run)); };
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t len = common::UTF8SequenceAt(text, i);
      if (len > 0) {
        i += len;
        continue;
      }
      flush(i);
      out += common::kReplacementCharacter;
      run = ++i;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    flush(i);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += common::HexDigit(c >> 4, false);
        out += common::HexDigit(c, false);
    }
    run = ++i;
  }
  flush(text.size());
  out += '"';
}

common::Error fieldError(std::string_view field, std::string_view what) {
  return common::Error(common::Errc::kParse,
                       "chunk field " + std::string(field) + " is not " + std::string(what));
}

// A token count: an integer that fits in 64 bits, or null (0).
common::Error readCount(const json::object& usage, std::string_view key, std::int64_t& out) {
  const json::value* v = usage.if_contains(key);
  // out is left as it was, which is 0 for the fresh Usage that DecodeChunk passes.
  if (v == nullptr || v->is_null()) return {};
  if (v->is_int64()) {
    out = v->get_int64();
    return {};
  }
  // The parser yields an unsigned value for integers too large for the signed type, so those end
  // in the error below, as does a count written as 5.0, which is a double.
  if (v->is_uint64()) {
    if (v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
      out = static_cast<std::int64_t>(v->get_uint64());
      return {};
    }
  }
  return fieldError("usage." + std::string(key), "an integer");
}

// The text with every \u escape of half a surrogate pair that has no other half replaced by
// \uFFFD, as lenient JSON readers decode it.
std::string replaceLoneSurrogates(std::string_view s) {
  const auto escapeAt = [&](std::size_t i, unsigned& value) {
    if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return false;
    value = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
      const int digit = common::HexValue(s[k]);
      if (digit < 0) return false;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    return true;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != '\\') {
      out += s[i++];
      continue;
    }
    unsigned high = 0, low = 0;
    if (escapeAt(i, high) && high >= 0xD800 && high <= 0xDFFF) {
      if (high <= 0xDBFF && escapeAt(i + 6, low) && low >= 0xDC00 && low <= 0xDFFF) {
        out.append(s.substr(i, 12));
        i += 12;
      } else {
        out += "\\uFFFD";
        i += 6;
      }
      continue;
    }
    // Any other escape is copied whole, so that an escaped backslash starts nothing.
    out.append(s.substr(i, 2));
    i += 2;
  }
  return out;
}

json::value parse(std::string_view text, boost::system::error_code& ec, json::storage_ptr sp) {
  json::parse_options options;
  options.allow_invalid_utf8 = true;  // passed on as received, like any other text
  json::value doc = json::parse(text, ec, sp, options);
  // The parser reports half a pair as a syntax error or as a surrogate error, depending on
  // what follows it; only a text that holds one is read again.
  if (ec) {
    // Unchanged text would fail in the same way, so it is not parsed again. When the second try
    // fails too, ec still holds the first error, which describes the text as received.
    std::string mended = replaceLoneSurrogates(text);
    if (mended != text) {
      boost::system::error_code again;
      json::value retried = json::parse(mended, again, std::move(sp), options);
      if (!again) {
        ec = {};
        return retried;
      }
    }
  }
  return doc;
}

}  // namespace

std::string BuildChatURL(std::string_view base_url, std::string_view api_version) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  std::string url(base_url);
  url += "/chat/completions?api-version=";
  url += api_version;
  return url;
}

std::string LoggableURL(std::string_view url) {
  const std::size_t scheme = url.find("://");
  const std::size_t host = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t authority_end = std::min(url.find_first_of("/?#", host), url.size());
  const std::size_t at = url.substr(host, authority_end - host).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, host)) + std::string(url.substr(host + at + 1));
}

std::string BuildChatBody(const ChatRequest& request) {
  // Written directly rather than through a json::object: the prompt is the bulk of the body,
  // and each copy of a long one costs as much as the rest of the stream's opening.
  std::size_t size = request.model.size() + 128;
  for (const Message& m : request.messages) size += m.role.size() + m.content.size() + 32;
  std::string body;
  body.reserve(size);
  body += "{\"model\":";
  appendJSONString(body, request.model);
  body += ",\"messages\":[";
  for (std::size_t i = 0; i < request.messages.size(); ++i) {
    const Message& m = request.messages[i];
    body += i == 0 ? "{\"role\":" : ",{\"role\":";
    appendJSONString(body, m.role);
    if (!m.content.empty()) {
      body += ",\"content\":";
      appendJSONString(body, m.content);
    }
    body += '}';
  }
  body += "],\"stream\":true,\"stream_options\":{\"include_usage\":true}}";
  return body;
}

common::Result<Chunk> DecodeChunk(std::string_view text) {
  // Chunks are small: most decode without touching the heap.
  unsigned char scratch[2048];
  // doc lives in this buffer and dies with it, so whatever leaves the function has to be copied
  // out, as the content is into its own string. A larger document spills over to the heap.
  json::monotonic_resource mr(scratch, sizeof scratch);
  boost::system::error_code ec;
  json::value doc = parse(text, ec, &mr);
  if (ec) return common::Error(common::Errc::kParse, ec.message());
  if (!doc.is_object()) return common::Error(common::Errc::kParse, "chunk is not a JSON object");
  const json::object& obj = doc.get_object();

  Chunk chunk;
  if (const json::value* choices = obj.if_contains("choices"); choices && !choices->is_null()) {
    if (!choices->is_array()) return fieldError("choices", "an array");
    const json::array& list = choices->get_array();
    if (!list.empty()) {
      // Set before the element is looked at: a null first choice, or one without a delta, still
      // counts as a choice with empty content. Further choices are ignored.
      chunk.has_choice = true;
      const json::value& first = list.front();
      if (!first.is_null()) {
        if (!first.is_object()) return fieldError("choices[0]", "an object");
        const json::value* delta = first.get_object().if_contains("delta");
        if (delta && !delta->is_null()) {
          if (!delta->is_object()) return fieldError("choices[0].delta", "an object");
          const json::value* content = delta->get_object().if_contains("content");
          if (content && !content->is_null()) {
            if (!content->is_string()) return fieldError("choices[0].delta.content", "a string");
            chunk.content = std::string(content->get_string());
          }
        }
      }
    }
  }
  if (const json::value* usage = obj.if_contains("usage"); usage && !usage->is_null()) {
    if (!usage->is_object()) return fieldError("usage", "an object");
    const json::object& u = usage->get_object();
    // Filled apart and stored only once all three counts are read; a single bad count makes the
    // whole chunk an error.
    Usage counts;
    if (auto e = readCount(u, "prompt_tokens", counts.prompt_tokens)) return e;
    if (auto e = readCount(u, "completion_tokens", counts.completion_tokens)) return e;
    if (auto e = readCount(u, "total_tokens", counts.total_tokens)) return e;
    chunk.usage = counts;
  }
  return chunk;
}

common::Result<std::optional<std::string>> DecodeProviderError(std::string_view text) {
  boost::system::error_code ec;
  const json::value doc = parse(text, ec, {});
  // An error body that was cut short is not valid JSON and ends here; OpenChatStream then reports
  // the status code alone.
  if (ec) return common::Error(common::Errc::kParse, ec.message());
  if (!doc.is_object()) return std::optional<std::string>();
  const json::value* error = doc.get_object().if_contains("error");
  if (error == nullptr || error->is_null()) return std::optional<std::string>();
  if (error->is_string()) return std::optional<std::string>(error->get_string());
  if (error->is_object()) {
    const json::value* message = error->get_object().if_contains("message");
    if (message && message->is_string()) return std::optional<std::string>(message->get_string());
  }
  // An error of another shape is still shown, as its JSON text: {"error":{"code":5}} gives
  // {"code":5}.
  return std::optional<std::string>(json::serialize(*error));
}

}  // namespace openai
