// The reads of a stream: its prompt and its model here, the site's content in content.cpp.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <random>

#include "cache/cache.hpp"
#include "models/models.hpp"

namespace models {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

template <orm::Record R>
orm::Cond idEquals(const orm::Executor& db, std::int64_t id) {
  return orm::Where(orm::Qualified(db.TableName<R>(), "id") + " = ?", id);
}

// Whether marking the model as the default would change no row: it is the only default one.
// The mark's own condition, read with the model so that a stream of the model that already is
// the default sends no mark at all.
orm::Cond onlyDefault(const orm::Executor& db, std::int64_t id) {
  const std::string others = "others";
  return orm::Where("NOT EXISTS (SELECT 1 FROM " + orm::QuoteIdentifier(db.TableName<AIModel>()) +
                        " AS " + orm::QuoteIdentifier(others) + " WHERE NOT (" +
                        orm::Qualified(others, "isdefault") + " <=> (" +
                        orm::Qualified(others, AIModel::Columns().Key().name) + " = ?)))",
                    id);
}

// The model's provider and its flag, from the columns a joined read gave for them.
common::Error completeModel(AIModel& model, std::optional<AI> provider, const orm::Value& only) {
  if (provider && model.AIID != 0) model.AI = std::move(*provider);
  std::int64_t flag = 0;
  if (auto err = orm::FromValue(only, flag)) return err;
  model.OnlyDefault = flag != 0;
  return {};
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

SiteReads::Awaitable<std::shared_ptr<const PromptAndModel>> SiteReads::Lookup(
    std::string pname, std::int64_t model_id) {
  auto read = [this, pname, model_id]() -> Awaitable<common::Result<PromptAndModel>> {
    return lookup(pname, model_id);
  };
  std::shared_ptr<const common::Result<PromptAndModel>> got =
      co_await lookups_.Get(std::make_pair(std::move(pname), model_id), std::move(read));
  if (!*got)
    co_return std::make_shared<const PromptAndModel>(PromptAndModel{got->Err(), got->Err()});
  // The callers' one result, kept alive by the group's.
  co_return std::shared_ptr<const PromptAndModel>(got, &**got);
}

SiteReads::Awaitable<common::Result<PromptAndModel>> SiteReads::lookup(
    std::string pname, std::int64_t model_id) const {
  common::Result<std::optional<PromptAndModel>> both =
      co_await AIGetPromptAndModel(pname, model_id);
  if (!both) co_return PromptAndModel{both.Err(), both.Err()};
  if (*both) co_return std::move(**both);
  // One of them is missing: the reads on their own tell which.
  auto prompt_read = AIGetPromptByPName(std::move(pname));
  auto model_read = AIGetModelByID(model_id);
  auto [prompt, model] = co_await (std::move(prompt_read) && std::move(model_read));
  co_return PromptAndModel{std::move(prompt), std::move(model)};
}

SiteReads::Awaitable<common::Result<AIModel>> SiteReads::AIGetModelByID(std::int64_t id) const {
  auto db = session_.DB();
  if (!db) {
    co_return NoSession();
  }
  std::vector<orm::Cond> computed;
  computed.push_back(onlyDefault(*db, id));
  auto joined = co_await db->FirstJoinedOn<AIModel, AI>("aiid", idEquals<AIModel>(*db, id),
                                                        std::move(computed));
  if (!joined) {
    co_return joined.Err();
  }
  AIModel model = std::move(joined->record);
  if (auto err = completeModel(model, std::move(joined->related), joined->computed.front())) {
    co_return err;
  }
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

SiteReads::Awaitable<common::Result<std::optional<PromptAndModel>>> SiteReads::AIGetPromptAndModel(
    std::string pname, std::int64_t model_id) const {
  auto db = session_.DB();
  if (!db) {
    co_return NoSession();
  }
  const std::string prompts = db->TableName<AIPrompt>();
  const std::string models = db->TableName<AIModel>();
  const std::string providers = db->TableName<AI>();
  const orm::Cond only = onlyDefault(*db, model_id);
  // As the reads on their own would find them: the prompt first by its key, the model by its
  // id, its provider where there is one.
  std::string sql = "SELECT " + orm::QuoteIdentifier(prompts) + ".*," +
                    orm::QuoteIdentifier(models) + ".*," + orm::QuoteIdentifier(providers) +
                    ".*,(" + only.sql + ") FROM " + orm::QuoteIdentifier(prompts) + " CROSS JOIN " +
                    orm::QuoteIdentifier(models) + " LEFT JOIN " + orm::QuoteIdentifier(providers) +
                    " ON " + orm::Qualified(models, "aiid") + " = " +
                    orm::Qualified(providers, AI::Columns().Key().name) + " WHERE " +
                    orm::Qualified(prompts, "pname") + " = ? AND " +
                    orm::Qualified(models, AIModel::Columns().Key().name) + " = ? ORDER BY " +
                    orm::Qualified(prompts, AIPrompt::Columns().Key().name) + " LIMIT 1";
  std::vector<orm::Value> args = only.args;
  args.emplace_back(std::move(pname));
  args.emplace_back(model_id);
  auto rows = co_await db->QueryOn(std::move(sql), std::move(args));
  if (!rows) co_return rows.Err();
  if (rows->values.empty()) co_return std::optional<PromptAndModel>();
  auto prompt = db->RecordOf<AIPrompt>(*rows);
  auto model = db->RecordOf<AIModel>(*rows);
  auto provider = db->RecordOf<AI>(*rows);
  if (!prompt) co_return prompt.Err();
  if (!model) co_return model.Err();
  if (!provider) co_return provider.Err();
  if (!*prompt || !*model)
    co_return common::Error("a joined read of " + prompts + " lost its rows");
  if (auto err = completeModel(**model, std::move(*provider), rows->values.front().back())) {
    co_return err;
  }
  co_return std::optional<PromptAndModel>(PromptAndModel{std::move(**prompt), std::move(**model)});
}

}  // namespace models
