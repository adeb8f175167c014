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

common::Result<AIModel> Store::AIGetModelByID(std::int64_t id) const {
  auto db = DB();
  if (!db) {
    return NoSession();
  }
  auto model = db->First<AIModel>(idEquals<AIModel>(*db, id));
  if (!model) {
    return model.Err();
  }
  if (model->AIID != 0) {
    auto providers = db->Find<AI>(idEquals<AI>(*db, model->AIID));
    if (!providers) {
      return providers.Err();
    }
    if (!providers->empty()) {
      model->AI = std::move(providers->front());
    }
  }
  return model;
}

common::Error Store::AISetModelIsDefault(std::int64_t id) const {
  auto db = DB();
  if (!db) {
    return NoSession();
  }
  common::Error not_found;
  common::Error err = db->Transaction([&](orm::Tx& tx) -> common::Error {
    not_found = common::Error();
    // Clearing every flag first takes the row locks in key order, so concurrent calls
    // queue up behind one another instead of deadlocking.
    auto cleared =
        tx.Update<AIModel>({{"isdefault", orm::Value(std::int64_t{0})}}, orm::Where("id > ?", 0));
    if (!cleared) {
      return cleared.Err();
    }
    auto model = tx.First<AIModel>(idEquals<AIModel>(tx, id));
    if (!model) {
      if (orm::IsRecordNotFound(model.Err())) {
        not_found = model.Err();  // an unknown id leaves no model as the default
        return {};
      }
      return model.Err();
    }
    model->Isdefault = 1;
    auto saved = tx.Save(*model);
    return saved ? common::Error() : saved.Err();
  });
  return err ? err : not_found;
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

common::Result<AIPrompt> Store::AIGetPromptByPName(const std::string& pname) const {
  auto db = DB();
  if (!db) {
    return NoSession();
  }
  return db->First<AIPrompt>(orm::Where("pname = ?", pname));
}

}  // namespace models
