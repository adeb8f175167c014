#include <ctime>
#include <mutex>

#include "global/log.hpp"
#include "models/lanes.hpp"
#include "models/models.hpp"

namespace models {
namespace {

template <orm::Record R>
orm::Cond idEquals(const orm::Executor& db, std::int64_t id) {
  return orm::Where(orm::Qualified(db.TableName<R>(), "id") + " = ?", id);
}

}  // namespace

Store::Awaitable<common::Result<AIModel>> Store::AIGetModelByID(std::int64_t id) const {
  auto db = DB();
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

Store::Awaitable<common::Result<AIModel>> Store::AIGetModelByIDShared(std::int64_t id) {
  auto read = [this, id] { return AIGetModelByID(id); };
  co_return co_await lanes_->lookups.models.Get(id, std::move(read));
}

common::Error Store::AISetModelIsDefault(std::int64_t id) const {
  auto db = DB();
  if (!db) {
    return NoSession();
  }
  // Only rows whose flag is not what it should be are written: none when the model already
  // is the only default, and then nothing is committed. The flag alone is written, so an
  // administrator's edit of the row's other columns stays whatever its timing. One statement
  // scans the table in key order, so concurrent marks queue behind one another's row locks
  // and never deadlock among themselves, and no reader sees none or two defaults.
  const std::string table = db->TableName<AIModel>();
  const std::string flag = orm::Qualified(table, "isdefault");
  const std::string is_model = "(" + orm::Qualified(table, AIModel::Columns().Key().name) + " = ?)";
  const std::string sql = "UPDATE " + orm::QuoteIdentifier(table) + " SET " + flag + " = " +
                          is_model + " WHERE NOT (" + flag + " <=> " + is_model + ")";
  // An administrator's transaction may hold rows in another order; the server then gives one
  // side up, and the mark is worth running again.
  constexpr int kTries = 3;
  common::Error err;
  for (int attempt = 1; attempt <= kTries; ++attempt) {
    auto changed = db->Exec(sql, {orm::Value(id), orm::Value(id)});
    if (changed) return {};
    err = changed.Err();
    if (!orm::IsDeadlock(err)) break;
  }
  return err;
}

bool Store::AIMarkDefault(std::int64_t id) {
  WaitingMarks& waiting = lanes_->marks;
  {
    std::lock_guard lock(waiting.mu);
    if (!waiting.ids.insert(id).second) return false;
  }
  PostWrite([this, id, &waiting] {
    {
      // From here on a new request's mark is worth its own run: another model may have
      // been marked in between.
      std::lock_guard lock(waiting.mu);
      waiting.ids.erase(id);
    }
    // Stopping, a database known to be away is not asked again: the mark would only wait
    // out its limit. The last default stays in place.
    auto db = db_.Get();
    if (lanes_->stopping && db && !db->Answering()) {
      global::ErrorLog("服务停止时数据库无响应，未能标记默认模型", "modelid=" + std::to_string(id));
      return;
    }
    // A failed mark leaves the last default in place, and the statement log has the
    // failure; no stream waits on it.
    (void)AISetModelIsDefault(id);
  });
  return true;
}

Store::Awaitable<common::Result<AIPrompt>> Store::AIGetPromptByPName(std::string pname) const {
  auto db = DB();
  if (!db) {
    co_return NoSession();
  }
  co_return co_await db->FirstOn<AIPrompt>(orm::Where("pname = ?", std::move(pname)));
}

Store::Awaitable<common::Result<AIPrompt>> Store::AIGetPromptByPNameShared(std::string pname) {
  auto read = [this, pname] { return AIGetPromptByPName(pname); };
  co_return co_await lanes_->lookups.prompts.Get(std::move(pname), std::move(read));
}

}  // namespace models
