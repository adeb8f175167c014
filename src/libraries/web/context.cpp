/*
 * Builds one request's reply while a chain of handlers runs over it. Next drives the chain, and
 * the handlers look up request fields and fill the one response, res_, that they share. The
 * setters that choose a body also set use_static, which tells WriteResponse to send static_body or
 * body, so the last such call wins. ReadBody fetches a body that is still pending, and a failed
 * read ends the chain.
 */
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/ascii.hpp"
#include "web/app.hpp"

namespace web {

bool EqualFold(std::string_view a, std::string_view b) { return common::EqualsIgnoreCase(a, b); }

Context::Context(Request& req, const std::vector<Handler>* chain, const Views* views,
                 BodySource* body)
    : req_(req), chain_(chain), views_(views), body_(body) {}

// The first match wins when a header is repeated, and a missing header looks the same as an empty
// one.
std::string_view Context::Header(std::string_view name) const {
  for (const auto& [k, v] : req_.headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

const Pairs& Context::QueryPairs() {
  // Parsed on first use and kept, so a later change of req_.query goes unseen.
  if (!query_) query_ = ParseQuery(req_.query);
  return *query_;
}

std::string Context::Query(std::string_view name) {
  const std::string* v = FirstValue(QueryPairs(), name);
  return v ? *v : std::string();
}

std::string Context::QueryLast(std::string_view name) {
  const Pairs& pairs = QueryPairs();
  // Walks backwards: for "a=1&a=2" this returns "2", where Query returns "1".
  for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  return {};
}

std::string Context::FormValue(std::string_view name) {
  // An empty query value counts as missing, so "?x=" still lets the body supply x.
  if (std::string q = Query(name); !q.empty()) return q;
  std::string_view type = Header("Content-Type");
  std::string_view media = type.substr(0, type.find(';'));
  while (!media.empty() && media.back() == ' ') media.remove_suffix(1);
  Pairs fields;
  if (EqualFold(media, "application/x-www-form-urlencoded")) {
    fields = ParseQuery(req_.body);
  } else if (EqualFold(media, "multipart/form-data")) {
    // Gets the whole header rather than media, because the boundary parameter comes after the ';'.
    fields = ParseMultipart(type, req_.body);
  }
  const std::string* v = FirstValue(fields, name);
  return v ? *v : std::string();
}

void Context::setContentType(std::string_view constant) {
  auto& fields = res_.headers;
  // The reply's head is written from content_type and then from the header list, so an entry left
  // here would send Content-Type twice.
  fields.erase(
      std::remove_if(fields.begin(), fields.end(),
                     [](const auto& field) { return EqualFold(field.first, "Content-Type"); }),
      fields.end());
  res_.content_type = constant;
}

void Context::SetHeader(std::string_view name, std::string value) {
  if (EqualFold(name, "Content-Type")) res_.content_type = {};
  for (auto& [k, v] : res_.headers) {
    if (EqualFold(k, name)) {
      v = std::move(value);
      return;
    }
  }
  res_.headers.emplace_back(std::string(name), std::move(value));
}

void Context::String(int status, std::string text) {
  res_.status = status;
  setContentType("text/plain; charset=utf-8");
  res_.body = std::move(text);
  res_.use_static = false;
}

void Context::JSON(int status, const JsonObject& object) {
  res_.status = status;
  setContentType("application/json");
  res_.body = EncodeJSON(object);
  res_.use_static = false;
}

void Context::JSONConstant(int status, std::string_view json) {
  res_.status = status;
  setContentType("application/json");
  res_.body.clear();
  res_.static_body = json;
  res_.use_static = true;
  // Drops the file of an earlier Static call; otherwise WriteResponse would send that file's bytes
  // instead of json.
  res_.static_file = {};
}

void Context::HTML(int status, std::string html) {
  res_.status = status;
  setContentType("text/html; charset=utf-8");
  res_.body = std::move(html);
  res_.use_static = false;
}

void Context::Redirect(int status, std::string location) {
  res_.status = status;
  SetHeader("Location", std::move(location));
  res_.body.clear();
  res_.use_static = false;
}

void Context::Static(std::string_view content_type, std::string_view bytes, FileRange file) {
  res_.status = 200;
  setContentType(content_type);
  res_.static_body = bytes;
  res_.use_static = true;
  res_.static_file = file;
}

void Context::Render(std::string_view name, const ViewData& data) {
  if (!views_) {
    Fail(500, "render: no views");
    return;
  }
  common::Result<std::string> page = views_->Render(name, data);
  if (!page) {
    Fail(500, page.Err().Text());
    return;
  }
  HTML(200, std::move(*page));
}

asio::awaitable<bool> Context::ReadBody() {
  if (!body_) co_return true;
  // Cleared before the wait, so the source is read at most once and later calls return true
  // without reading.
  BodySource* source = std::exchange(body_, nullptr);
  int status = co_await source->Read(req_);
  if (status == 0) co_return true;
  if (status == 413) {
    Fail(413, "Request Entity Too Large");
  } else if (status > 0) {
    Fail(status, "Bad Request");
  } else {
    // A negative status prepares no error reply; it only marks the request as dropped.
    dropped_ = true;
  }
  Abort();
  co_return false;
}

asio::awaitable<void> Context::Next() {
  // A handler may call Next itself. With three handlers, if the first does so, the inner loop runs
  // 1 and 2 and leaves index_ at 3; the outer loop then moves it to 4 and stops, so no handler
  // runs twice.
  ++index_;
  while (index_ < chain_->size() && !aborted_) {
    const Handler& step = (*chain_)[index_];
    if (step.Waits()) {
      co_await step.Run(*this);
    } else {
      step.RunNow(*this);
    }
    ++index_;
  }
}

}  // namespace web
