#include "models/ai.hpp"

#include <ctime>

#include "models/models.hpp"

namespace models {
namespace {

common::Error noSession() { return common::Error(std::string(kNoSessionText)); }

orm::Cond idEquals(const std::string& table, std::int64_t id) {
  return orm::Where(orm::Qualified(table, "id") + " = ?", id);
}

}  // namespace

std::string AI::TableName() { return PrefixedName(kAIBase); }
std::string AIModel::TableName() { return PrefixedName(kAIModelBase); }
std::string AIPrompt::TableName() { return PrefixedName(kAIPromptBase); }
std::string AILog::TableName() { return PrefixedName(kAILogBase); }

const orm::ColumnTable<AI>& AI::Columns() {
  static const orm::ColumnTable<AI> table{
      orm::Col("id", &AI::ID, orm::kPrimaryKey), orm::Col("title", &AI::Title),
      orm::Col("apikey", &AI::APIKey),           orm::Col("baseurl", &AI::BaseURL),
      orm::Col("description", &AI::Description), orm::Col("company", &AI::Company),
      orm::Col("website", &AI::Website)};
  return table;
}

const orm::ColumnTable<AIModel>& AIModel::Columns() {
  static const orm::ColumnTable<AIModel> table{orm::Col("id", &AIModel::ID, orm::kPrimaryKey),
                                               orm::Col("aiid", &AIModel::AIID),
                                               orm::Col("model", &AIModel::Model),
                                               orm::Col("title", &AIModel::Title),
                                               orm::Col("description", &AIModel::Description),
                                               orm::Col("isdefault", &AIModel::Isdefault)};
  return table;
}

const orm::ColumnTable<AIPrompt>& AIPrompt::Columns() {
  static const orm::ColumnTable<AIPrompt> table{orm::Col("id", &AIPrompt::ID, orm::kPrimaryKey),
                                                orm::Col("pname", &AIPrompt::PName),
                                                orm::Col("title", &AIPrompt::Title),
                                                orm::Col("issystem", &AIPrompt::IsSystem),
                                                orm::Col("description", &AIPrompt::Description),
                                                orm::Col("info", &AIPrompt::Info),
                                                orm::Col("prompt", &AIPrompt::Prompt),
                                                orm::Col("dfprompt", &AIPrompt::DFPrompt)};
  return table;
}

const orm::ColumnTable<AILog>& AILog::Columns() {
  static const orm::ColumnTable<AILog> table{
      orm::Col("lid", &AILog::Lid, orm::kPrimaryKey),
      orm::Col("adminid", &AILog::AdminID),
      orm::Col("aimid", &AILog::AIMid),
      orm::Col("model", &AILog::Model),
      orm::Col("pname", &AILog::PName),
      orm::Col("prompt", &AILog::Prompt),
      orm::Col("cip", &AILog::CIP),
      orm::Col("dtime", &AILog::DTime),
      orm::Col("prompt_tokens", &AILog::PromptTokens),
      orm::Col("completion_tokens", &AILog::CompletionTokens),
      orm::Col("total_tokens", &AILog::TotalTokens)};
  return table;
}

common::Result<AIModel> AIGetModelByID(std::int64_t id) {
  auto db = DB();
  if (!db) {
    return noSession();
  }
  const std::string table = AIModel::TableName();
  auto model = db->First<AIModel>(table, idEquals(table, id));
  if (!model) {
    return model.Err();
  }
  if (model->AIID != 0) {
    const std::string providers_table = AI::TableName();
    auto providers = db->Find<AI>(providers_table, idEquals(providers_table, model->AIID));
    if (!providers) {
      return providers.Err();
    }
    if (!providers->empty()) {
      model->AI = std::move(providers->front());
    }
  }
  return model;
}

common::Error AISetModelIsDefault(std::int64_t id) {
  auto db = DB();
  if (!db) {
    return noSession();
  }
  const std::string table = AIModel::TableName();
  common::Error not_found;
  common::Error err = db->Transaction([&](orm::Tx& tx) -> common::Error {
    not_found = common::Error();
    // Clearing every flag first takes the row locks in key order, so concurrent calls
    // queue up behind one another instead of deadlocking.
    auto cleared =
        tx.Update(table, {{"isdefault", orm::Value(std::int64_t{0})}}, orm::Where("id > ?", 0));
    if (!cleared) {
      return cleared.Err();
    }
    auto model = tx.First<AIModel>(table, idEquals(table, id));
    if (!model) {
      if (orm::IsRecordNotFound(model.Err())) {
        not_found = model.Err();  // an unknown id leaves no model as the default
        return {};
      }
      return model.Err();
    }
    model->Isdefault = 1;
    auto saved = tx.Save(table, *model);
    return saved ? common::Error() : saved.Err();
  });
  return err ? err : not_found;
}

common::Result<AIPrompt> AIGetPromptByPName(const std::string& pname) {
  auto db = DB();
  if (!db) {
    return noSession();
  }
  return db->First<AIPrompt>(AIPrompt::TableName(), orm::Where("pname = ?", pname));
}

}  // namespace models
