/*
 * Reads catalogues, channels and documents for the site's prompts as coroutines on the open
 * session. The reads build on each other: a document pulls in its catalogue, a catalogue its
 * channel, and a channel its parsed field set. Lookups by id go through one shared record cache,
 * while lookups by condition query the database and then resolve the linked record by id. Failures
 * travel up as a Result, except where a missing part is tolerated: the channel of a listed
 * catalogue and the add-on row of a document.
 */
#include <any>
#include <chrono>
#include <map>
#include <string>

#include "cache/cache.hpp"
#include "common/replace.hpp"
#include "models/models.hpp"
#include "tqtemplate/template.hpp"

namespace models {
namespace {

// Site changes to a catalogue or a channel reach the prompts at most this late.
constexpr std::chrono::minutes kRecordLifetime{30};

// The record cached under key, or null when there is no live entry.
template <class R>
std::shared_ptr<const R> cached(cache::Cache& store, const std::string& key) {
  std::optional<std::any> hit = store.Get(key);
  if (!hit) return nullptr;
  // The pointer form of any_cast gives null instead of throwing when the entry holds another type,
  // so a mismatch counts as a miss. The type must match what cachedOrRead stores exactly, const
  // included.
  const auto* record = std::any_cast<std::shared_ptr<const R>>(&*hit);
  return record != nullptr ? *record : nullptr;
}

// The record under key, else the one that read() reads, stored under key on success.
template <class R, class Read>
boost::asio::awaitable<common::Result<std::shared_ptr<const R>>> cachedOrRead(cache::Cache& store,
                                                                              std::string key,
                                                                              Read read) {
  if (std::shared_ptr<const R> hit = cached<R>(store, key)) co_return hit;
  common::Result<R> record = co_await read();
  if (!record) co_return record.Err();
  auto shared = std::make_shared<const R>(std::move(*record));
  // Only a successful read gets here, so an error is not remembered and the next call reads again.
  store.Set(key, shared, kRecordLifetime);
  co_return shared;
}

boost::asio::awaitable<common::Result<Reads::SharedText>> shareText(
    boost::asio::awaitable<common::Result<std::string>> make) {
  common::Result<std::string> text = co_await std::move(make);
  if (!text) co_return text.Err();
  co_return std::make_shared<const std::string>(std::move(*text));
}

// Must run before a catalogue is cached or returned, since ArchivesGetOne builds a document's
// address from this URI.
void deriveURI(Arctype& type) { type.URI = common::ReplaceAll(type.Typedir, "{cmspath}", ""); }

}  // namespace

common::Result<std::vector<Field>> ParseFieldSet(std::string_view text) {
  auto parsed = tqtemplate::ParseTemplate(text, "field", "<", ">");
  if (!parsed) return parsed.Err();
  // Refers into what parsed holds, so parsed has to outlive the loop below.
  const tqtemplate::TQTemplate& tpl = **parsed;
  std::vector<Field> fields;
  fields.reserve(tpl.CTags.size());
  for (const tqtemplate::TQTag& tag : tpl.CTags) {
    fields.push_back(Field{tag.TagName, tag.CAttribute->GetItems(), tag.GetInnerText()});
  }
  return fields;
}

SiteReads::Awaitable<common::Result<Channeltype>> SiteReads::ChanneltypeGetOne(
    orm::Cond cond) const {
  auto db = session_.DB();
  if (!db) co_return NoSession();
  common::Result<Channeltype> channel = co_await db->FirstOn<Channeltype>(std::move(cond));
  if (!channel) co_return channel;
  common::Result<std::vector<Field>> fields = ParseFieldSet(channel->Fieldset);
  if (!fields) co_return fields.Err();
  // The fields are stored with the record, so a channel served from the cache is not parsed again.
  channel->Fields = std::move(*fields);
  co_return channel;
}

SiteReads::Awaitable<common::Result<std::shared_ptr<const Channeltype>>>
SiteReads::ChanneltypeGetOneByID(std::int64_t id) const {
  auto read = [this, id] { return ChanneltypeGetOne(orm::Where("id = ?", id)); };
  // The prefix keeps the ids of the two record types apart in the one cache: channel 3 is
  // Channeltype_3, catalogue 3 is Arctype_3.
  co_return co_await cachedOrRead<Channeltype>(*records_, "Channeltype_" + std::to_string(id),
                                               std::move(read));
}

SiteReads::Awaitable<common::Result<Arctype>> SiteReads::ArctypeGetOne(orm::Cond cond) const {
  auto db = session_.DB();
  if (!db) co_return NoSession();
  common::Result<Arctype> type = co_await db->FirstOn<Arctype>(std::move(cond));
  if (!type) co_return type;
  auto channel = co_await ChanneltypeGetOneByID(type->Channeltype);
  // Failing here keeps a catalogue without its channel out of the cache, as ArctypeGetOneByID
  // stores what this method returns.
  if (!channel) co_return channel.Err();
  type->Channel = std::move(*channel);
  deriveURI(*type);
  co_return type;
}

SiteReads::Awaitable<common::Result<std::shared_ptr<const Arctype>>> SiteReads::ArctypeGetOneByID(
    std::int64_t id) const {
  auto read = [this, id] { return ArctypeGetOne(orm::Where("id = ?", id)); };
  co_return co_await cachedOrRead<Arctype>(*records_, "Arctype_" + std::to_string(id),
                                           std::move(read));
}

SiteReads::Awaitable<common::Result<std::vector<Arctype>>> SiteReads::ArctypeGetAll(
    orm::Cond cond) const {
  auto db = session_.DB();
  if (!db) co_return NoSession();
  common::Result<std::vector<Arctype>> types = co_await db->FindOn<Arctype>(std::move(cond));
  if (!types) co_return types;
  // Hundreds of catalogues share a few channels: each is looked up once per list.
  std::map<std::int64_t, std::shared_ptr<const Channeltype>> channels;
  for (Arctype& type : *types) {
    auto known = channels.find(type.Channeltype);
    if (known == channels.end()) {
      // A catalogue whose channel cannot be read is still listed, without it.
      auto channel = co_await ChanneltypeGetOneByID(type.Channeltype);
      // A failed lookup is remembered as null too, so it is not retried for the rest of the list.
      // With 300 catalogues on channels 1 and 2, the loop makes two lookups.
      known = channels.emplace(type.Channeltype, channel ? *channel : nullptr).first;
    }
    type.Channel = known->second;
    deriveURI(type);
  }
  co_return types;
}

SiteReads::Awaitable<common::Error> SiteReads::ArctypeNamesEach(
    orm::Cond cond, std::function<common::Error(ArctypeName&&)> each) const {
  auto db = session_.DB();
  if (!db) co_return NoSession();
  co_return co_await db->EachOn<ArctypeName>(std::move(cond), std::move(each));
}

SiteReads::Awaitable<common::Result<std::string>> SiteReads::catalogueListText() const {
  std::string out = "栏目信息：\n";
  // Writes into out by reference, which holds because out lives in this coroutine's frame until
  // the awaited read ends. ID 7 named News adds the line "ID:7 News".
  auto line = [&out](ArctypeName&& type) {
    out.append("ID:").append(std::to_string(type.ID)).append(" ").append(type.Typename);
    out.append("\n");
    return common::Error();
  };
  // In SQL a NULL ispart does not satisfy this comparison either, so such rows are left out along
  // with those equal to 1.
  common::Error err = co_await ArctypeNamesEach(orm::Where("ispart <> ?", 1), line);
  if (err) co_return err;
  out.shrink_to_fit();
  co_return out;
}

SiteReads::Awaitable<common::Result<SiteReads::SharedText>> SiteReads::CatalogueList() {
  // One read and one copy of a long list for the streams that want it at the same moment.
  auto read = [this] { return shareText(catalogueListText()); };
  std::shared_ptr<const common::Result<SharedText>> got =
      co_await catalogue_texts_.Get("typelist", std::move(read));
  // Copies the Result with its shared pointer, not the text; an error reaches the callers sharing
  // this read in the same way.
  co_return *got;
}

SiteReads::Awaitable<common::Result<Archives>> SiteReads::Document(std::int64_t aid) {
  co_return co_await ArchivesGetOne(orm::Where("id = ?", aid));
}

SiteReads::Awaitable<common::Result<Arctype>> SiteReads::Catalogue(std::int64_t tid) {
  // Reads the catalogue row afresh rather than from the cache, though its channel may still be a
  // cached one.
  co_return co_await ArctypeGetOne(orm::Where("id = ?", tid));
}

SiteReads::Awaitable<common::Result<Archives>> SiteReads::ArchivesGetOne(orm::Cond cond) const {
  auto db = session_.DB();
  if (!db) co_return NoSession();
  common::Result<Archives> doc = co_await db->FirstOn<Archives>(std::move(cond));
  if (!doc) co_return doc;
  auto type = co_await ArctypeGetOneByID(doc->Typeid);
  if (!type) co_return type.Err();
  // Shares the cached catalogue instead of copying it, which is why it is held as const.
  doc->Arctype = std::move(*type);

  // The add-on row is a bonus: a missing table or row leaves Addon empty.
  const std::string addtable = doc->Arctype->Channel ? doc->Arctype->Channel->Addtable : "";
  if (!addtable.empty()) {
    auto rows = co_await db->FindRowsOn(addtable, orm::Where("aid = ?", doc->ID));
    if (rows && !rows->values.empty()) {
      const std::vector<orm::Value>& row = rows->values.front();
      // Pairs names with values by position and stops at the shorter of the two, so neither index
      // runs past its end.
      for (std::size_t i = 0; i < rows->columns.size() && i < row.size(); ++i) {
        doc->Addon.emplace(rows->columns[i], row[i]);
      }
    }
  }

  // The catalogue's URI goes in first, then the id. With the rule "{typedir}/{aid}.html", URI
  // "/a/news" and ID 42 this gives "/a/news/42.html"; an {aid} inside the URI would be filled as
  // well.
  doc->URI =
      common::ReplaceAll(common::ReplaceAll(doc->Arctype->Namerule, "{typedir}", doc->Arctype->URI),
                         "{aid}", std::to_string(doc->ID));
  co_return doc;
}

}  // namespace models
