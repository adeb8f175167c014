#include "controllers/www/assemble.hpp"

#include <boost/asio/thread_pool.hpp>

#include "common/integer.hpp"
#include "common/replace.hpp"
#include "controllers/www/www.hpp"
#include "global/log.hpp"
#include "helpers/html.hpp"
#include "web/events.hpp"
#include "web/offload.hpp"

namespace controllers::www {
namespace {

// The texts of the error events that end an assembly.
constexpr std::string_view kNoCatalogueText = "没有获取到栏目信息";
constexpr std::string_view kNoBodyText = "没有需要处理的内容";
constexpr std::string_view kNoDocumentText = "获取文档信息失败";
constexpr std::string_view kNoCatalogueListText = "获取栏目信息失败";
constexpr std::string_view kCatalogueFailedLog = "获取栏目失败: %v";
constexpr std::string_view kDocumentFailedLog = "获取文档失败: %v";
// A page up to this size is converted on the stream's loop (dense markup converts at about
// 150 MB/s: half a millisecond); a larger one, such as a page with images pasted in, is converted
// on the conversion threads, so that the loop's other streams keep their pace meanwhile.
constexpr std::size_t kConvertOnLoopBytes = std::size_t{64} * 1024;

// The id under name: the last occurrence, a decimal within 64 bits; anything else is 0.
std::int64_t idParam(const QueryMap& query, const std::string& name) {
  auto it = query.find(name);
  std::int64_t id = 0;
  if (it == query.end() || it->second.empty() || !common::ParseInt64(it->second.front(), id)) {
    return 0;
  }
  return id;
}

// «{tag}value{/tag}» and a line feed.
void field(std::string& out, std::string_view tag, std::string_view value) {
  // Fields stand in the prompt in the order of the calls. An empty value still leaves its pair of
  // tags, so the shape of a block does not depend on the data.
  out.append("{").append(tag).append("}").append(value);
  out.append("{/").append(tag).append("}\n");
}

// content: the text of the catalogue's HTML content.
std::string catalogueBlock(const models::Arctype& type, std::string_view content) {
  std::string out;
  field(out, "typename", type.Typename);
  field(out, "enname", type.Enname);
  field(out, "cnoverview", type.Cnoverview);
  field(out, "seotitle", type.Seotitle);
  field(out, "keywords", type.Keywords);
  field(out, "description", type.Description);
  field(out, "content", content);
  return out;
}

// The heading has no line feed, so the first field follows it on the same line: "原文内容：{title}...".
std::string documentBlock(const models::Archives& doc) {
  std::string out = "原文内容：";
  field(out, "title", doc.Title);
  field(out, "shorttitle", doc.Shorttitle);
  field(out, "typeid", std::to_string(doc.Typeid));
  field(out, "keywords", doc.Keywords);
  field(out, "description", doc.Description);
  // An add-on row without a text body (none at all, NULL, no such column) gives an empty
  // block: the rest of the document is still worth sending.
  auto body = doc.Addon.find("body");
  // get_if gives null when the column holds something other than a string, so a missing column and
  // a NULL one end in the same null pointer.
  const std::string* text =
      body == doc.Addon.end() ? nullptr : std::get_if<std::string>(&body->second);
  field(out, "body", text != nullptr ? std::string_view(*text) : std::string_view());
  return out;
}

// The event ends the stream, and the body with it.
web::asio::awaitable<Assembly> fail(web::EventWriter& writer, std::string_view text) {
  (void)co_await writer.Last("error", text);
  co_return Assembly{true, {}, {}};
}

using CatalogueList = common::Result<models::Reads::SharedText>;

// The text of a page's HTML: off the loop when it is large and there are threads for it.
web::asio::awaitable<common::Result<std::string>> pageText(boost::asio::thread_pool* threads,
                                                           std::string html) {
  if (threads == nullptr || html.size() <= kConvertOnLoopBytes) {
    co_return helpers::HTMLToText(html);
  }
  // Built in a statement of its own: GCC 12 miscompiles a co_await in the expression that
  // builds a capturing lambda (see common/awaitable.hpp).
  auto convert = [page = std::move(html)]() -> common::Result<std::string> {
    return helpers::HTMLToText(page);
  };
  common::Result<std::string> text = co_await web::Offload(*threads, std::move(convert));
  co_return text;
}

web::asio::awaitable<Assembly> catalogEdit(models::Reads& reads,
                                           boost::asio::thread_pool* conversions, std::string tmpl,
                                           std::int64_t id, web::EventWriter& writer) {
  common::Result<models::Arctype> type = co_await reads.Catalogue(id);
  if (!type) {
    global::ErrorfLog(kCatalogueFailedLog, type.Err());
    co_return co_await fail(writer, kNoCatalogueText);
  }
  common::Result<std::string> content = co_await pageText(conversions, std::move(type->Content));
  if (!content) {
    global::ErrorfLog(kCatalogueFailedLog, content.Err());
    co_return co_await fail(writer, kNoCatalogueText);
  }
  co_return Assembly{
      false, common::ReplaceAll(tmpl, "~typeinfo~", catalogueBlock(*type, *content)), {}};
}

web::asio::awaitable<Assembly> bodyEdit(BodySlot& slot, std::string tmpl,
                                        web::EventWriter& writer) {
  BodySlot::Waiting body = slot.Read();
  if (body.text.empty()) co_return co_await fail(writer, kNoBodyText);
  co_return Assembly{false, common::ReplaceAll(tmpl, "~body~", body.text),
                     [&slot, serial = body.serial] { slot.Clear(serial); }};
}

web::asio::awaitable<Assembly> articleEdit(models::Reads& reads, std::string tmpl, std::int64_t id,
                                           web::EventWriter& writer) {
  common::Result<models::Archives> doc = co_await reads.Document(id);
  if (!doc) {
    global::ErrorfLog(kDocumentFailedLog, doc.Err());
    co_return co_await fail(writer, kNoDocumentText);
  }
  CatalogueList types = co_await reads.CatalogueList();
  if (!types) {
    global::ErrorfLog(kCatalogueFailedLog, types.Err());
    co_return co_await fail(writer, kNoCatalogueListText);
  }
  // The list goes in after the document, so a "~typelist~" inside the document is filled.
  std::string text = common::ReplaceAll(tmpl, "~articleinfo~", documentBlock(*doc));
  co_return Assembly{false, common::ReplaceAll(text, "~typelist~", **types), {}};
}

web::asio::awaitable<Assembly> articleAdd(models::Reads& reads, std::string tmpl,
                                          web::EventWriter& writer) {
  CatalogueList types = co_await reads.CatalogueList();
  if (!types) {
    global::ErrorfLog(kCatalogueFailedLog, types.Err());
    co_return co_await fail(writer, kNoCatalogueListText);
  }
  co_return Assembly{false, common::ReplaceAll(tmpl, "~typelist~", **types), {}};
}

}  // namespace

web::asio::awaitable<Assembly> AssembleTask(models::Reads& reads, BodySlot& body,
                                            boost::asio::thread_pool* conversions, std::string task,
                                            std::string tmpl, QueryMap query,
                                            web::EventWriter& writer) {
  if (task == "catalog_edit") {
    co_return co_await catalogEdit(reads, conversions, std::move(tmpl), idParam(query, "tid"),
                                   writer);
  }
  if (task == "body_edit") co_return co_await bodyEdit(body, std::move(tmpl), writer);
  if (task == "article_edit") {
    co_return co_await articleEdit(reads, std::move(tmpl), idParam(query, "aid"), writer);
  }
  if (task == "article_add") co_return co_await articleAdd(reads, std::move(tmpl), writer);
  co_return Assembly{false, std::move(tmpl), {}};
}

}  // namespace controllers::www
