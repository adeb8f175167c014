#include <any>
#include <chrono>
#include <map>
#include <string>

#include "cache/cache.hpp"
#include "common/replace.hpp"
#include "models/lanes.hpp"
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
  const auto* record = std::any_cast<std::shared_ptr<const R>>(&*hit);
  return record != nullptr ? *record : nullptr;
}

// The record under key, else the one that read() returns, stored under key on success.
template <class R, class Read>
common::Result<std::shared_ptr<const R>> cachedOrRead(cache::Cache& store, const std::string& key,
                                                      Read read) {
  if (std::shared_ptr<const R> hit = cached<R>(store, key)) return hit;
  common::Result<R> record = read();
  if (!record) return record.Err();
  auto shared = std::make_shared<const R>(std::move(*record));
  store.Set(key, shared, kRecordLifetime);
  return shared;
}

void deriveURI(Arctype& type) { type.URI = common::ReplaceAll(type.Typedir, "{cmspath}", ""); }

}  // namespace

common::Result<std::vector<Field>> ParseFieldSet(std::string_view text) {
  auto parsed = tqtemplate::ParseTemplate(text, "field", "<", ">");
  if (!parsed) return parsed.Err();
  const tqtemplate::TQTemplate& tpl = **parsed;
  std::vector<Field> fields;
  fields.reserve(tpl.CTags.size());
  for (const tqtemplate::TQTag& tag : tpl.CTags) {
    fields.push_back(Field{tag.TagName, tag.CAttribute->GetItems(), tag.GetInnerText()});
  }
  return fields;
}

common::Result<Channeltype> Store::ChanneltypeGetOne(const orm::Cond& cond) const {
  auto db = DB();
  if (!db) return NoSession();
  common::Result<Channeltype> channel = db->First<Channeltype>(cond);
  if (!channel) return channel;
  common::Result<std::vector<Field>> fields = ParseFieldSet(channel->Fieldset);
  if (!fields) return fields.Err();
  channel->Fields = std::move(*fields);
  return channel;
}

common::Result<std::shared_ptr<const Channeltype>> Store::ChanneltypeGetOneByID(
    std::int64_t id) const {
  return cachedOrRead<Channeltype>(*records_, "Channeltype_" + std::to_string(id),
                                   [&] { return ChanneltypeGetOne(orm::Where("id = ?", id)); });
}

common::Result<Arctype> Store::ArctypeGetOne(const orm::Cond& cond) const {
  auto db = DB();
  if (!db) return NoSession();
  common::Result<Arctype> type = db->First<Arctype>(cond);
  if (!type) return type;
  auto channel = ChanneltypeGetOneByID(type->Channeltype);
  if (!channel) return channel.Err();
  type->Channel = std::move(*channel);
  deriveURI(*type);
  return type;
}

common::Result<std::shared_ptr<const Arctype>> Store::ArctypeGetOneByID(std::int64_t id) const {
  return cachedOrRead<Arctype>(*records_, "Arctype_" + std::to_string(id),
                               [&] { return ArctypeGetOne(orm::Where("id = ?", id)); });
}

common::Result<std::vector<Arctype>> Store::ArctypeGetAll(const orm::Cond& cond) const {
  auto db = DB();
  if (!db) return NoSession();
  common::Result<std::vector<Arctype>> types = db->Find<Arctype>(cond);
  if (!types) return types;
  // Hundreds of catalogues share a few channels: each is looked up once per list.
  std::map<std::int64_t, std::shared_ptr<const Channeltype>> channels;
  for (Arctype& type : *types) {
    auto known = channels.find(type.Channeltype);
    if (known == channels.end()) {
      // A catalogue whose channel cannot be read is still listed, without it.
      auto channel = ChanneltypeGetOneByID(type.Channeltype);
      known = channels.emplace(type.Channeltype, channel ? *channel : nullptr).first;
    }
    type.Channel = known->second;
    deriveURI(type);
  }
  return types;
}

common::Error Store::ArctypeNamesEach(
    const orm::Cond& cond, const std::function<common::Error(ArctypeName&&)>& each) const {
  auto db = DB();
  if (!db) return NoSession();
  return db->Each<ArctypeName>(cond, each);
}

void Store::ArctypeTextShared(const std::string& key, const ReadRunner& run,
                              std::function<common::Result<std::string>()> make,
                              std::function<void(common::Result<SharedText>)> done) {
  auto read = [make = std::move(make)]() -> common::Result<SharedText> {
    common::Result<std::string> text = make();
    if (!text) return text.Err();
    return std::make_shared<const std::string>(std::move(*text));
  };
  lanes_->lookups.catalogue_texts.Read(key, run, std::move(read), std::move(done));
}

common::Result<Archives> Store::ArchivesGetOne(const orm::Cond& cond) const {
  auto db = DB();
  if (!db) return NoSession();
  common::Result<Archives> doc = db->First<Archives>(cond);
  if (!doc) return doc;
  auto type = ArctypeGetOneByID(doc->Typeid);
  if (!type) return type.Err();
  doc->Arctype = std::move(*type);

  // The add-on row is a bonus: a missing table or row leaves Addon empty.
  const std::string addtable = doc->Arctype->Channel ? doc->Arctype->Channel->Addtable : "";
  if (!addtable.empty()) {
    if (auto rows = db->FindRows(addtable, orm::Where("aid = ?", doc->ID));
        rows && !rows->values.empty()) {
      const std::vector<orm::Value>& row = rows->values.front();
      for (std::size_t i = 0; i < rows->columns.size() && i < row.size(); ++i) {
        doc->Addon.emplace(rows->columns[i], row[i]);
      }
    }
  }

  doc->URI =
      common::ReplaceAll(common::ReplaceAll(doc->Arctype->Namerule, "{typedir}", doc->Arctype->URI),
                         "{aid}", std::to_string(doc->ID));
  return doc;
}

}  // namespace models
