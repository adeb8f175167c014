// The reads of a stream: its prompt and its model here, the site's content in content.cpp.
#include <chrono>
#include <random>

#include "cache/cache.hpp"
#include "models/models.hpp"

namespace models {
namespace {

template <orm::Record R>
orm::Cond idEquals(const orm::Executor& db, std::int64_t id) {
  return orm::Where(orm::Qualified(db.TableName<R>(), "id") + " = ?", id);
}

}  // namespace

SiteReads::SiteReads(const Session& session) : session_(session) {
  // The cache's default lifetime (0–19 minutes) and its sweep interval (0–4 minutes) are
  // drawn at start; the records stored here set their own lifetime.
  std::mt19937_64 random(
      static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  std::uniform_int_distribution<int> lifetime(0, 19);
  std::uniform_int_distribution<int> sweep(0, 4);
  const int d = lifetime(random);
  const int s = sweep(random);
  records_ = std::make_unique<cache::Cache>(std::chrono::minutes(d), std::chrono::minutes(s));
}

SiteReads::~SiteReads() = default;

SiteReads::Awaitable<common::Result<AIPrompt>> SiteReads::Prompt(std::string pname) {
  auto read = [this, pname] { return AIGetPromptByPName(pname); };
  co_return co_await prompts_.Get(std::move(pname), std::move(read));
}

SiteReads::Awaitable<common::Result<AIModel>> SiteReads::Model(std::int64_t id) {
  auto read = [this, id] { return AIGetModelByID(id); };
  co_return co_await models_.Get(id, std::move(read));
}

SiteReads::Awaitable<common::Result<AIModel>> SiteReads::AIGetModelByID(std::int64_t id) const {
  auto db = session_.DB();
  if (!db) {
    co_return NoSession();
  }
  // Whether a mark would find a row to change is read with the model, so that a stream of
  // the model that already is the default sends no mark at all.
  const std::string others = "others";
  orm::Cond only_default = orm::Where(
      "NOT EXISTS (SELECT 1 FROM " + orm::QuoteIdentifier(db->TableName<AIModel>()) + " AS " +
          orm::QuoteIdentifier(others) + " WHERE NOT (" + orm::Qualified(others, "isdefault") +
          " <=> (" + orm::Qualified(others, AIModel::Columns().Key().name) + " = ?)))",
      id);
  std::vector<orm::Cond> computed;
  computed.push_back(std::move(only_default));
  auto joined = co_await db->FirstJoinedOn<AIModel, AI>("aiid", idEquals<AIModel>(*db, id),
                                                        std::move(computed));
  if (!joined) {
    co_return joined.Err();
  }
  AIModel model = std::move(joined->record);
  if (joined->related && model.AIID != 0) {
    model.AI = std::move(*joined->related);
  }
  std::int64_t only = 0;
  if (auto err = orm::FromValue(joined->computed.front(), only)) {
    co_return err;
  }
  model.OnlyDefault = only != 0;
  co_return model;
}

SiteReads::Awaitable<common::Result<AIPrompt>> SiteReads::AIGetPromptByPName(
    std::string pname) const {
  auto db = session_.DB();
  if (!db) {
    co_return NoSession();
  }
  co_return co_await db->FirstOn<AIPrompt>(orm::Where("pname = ?", std::move(pname)));
}

}  // namespace models
