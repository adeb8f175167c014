#pragma once
// The site's AI settings: providers, their models, the prompt of each writing task, and
// the log of AI calls. The service reads the first three, marks the model last used as
// the default, and appends to the log.
#include <cstdint>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "orm/columns.hpp"

namespace models {

struct AIModel;

// One provider: an OpenAI-compatible endpoint and its key.
struct AI {
  std::int64_t ID = 0;
  std::string Title;
  std::string APIKey;
  std::string BaseURL;  // empty: the client's default endpoint
  std::string Description;
  std::string Company;
  std::string Website;
  std::vector<AIModel> Models;  // related through AIModel::AIID; never loaded here

  static std::string TableName();
  static const orm::ColumnTable<AI>& Columns();
};

struct AIModel {
  std::int64_t ID = 0;
  std::int64_t AIID = 0;
  std::string Model;
  std::string Title;
  std::string Description;
  std::int64_t Isdefault = 0;
  models::AI AI;  // filled by AIGetModelByID

  static std::string TableName();
  static const orm::ColumnTable<AIModel>& Columns();
};

struct AIPrompt {
  std::int64_t ID = 0;
  std::string PName;
  std::string Title;
  std::uint8_t IsSystem = 0;
  std::string Description;
  std::string Info;
  std::string Prompt;
  std::string DFPrompt;

  static std::string TableName();
  static const orm::ColumnTable<AIPrompt>& Columns();
};

struct AILog {
  std::uint32_t Lid = 0;
  std::int64_t AdminID = 0;
  std::int64_t AIMid = 0;
  std::string Model;
  std::string PName;
  std::string Prompt;
  std::string CIP;
  std::uint32_t DTime = 0;
  std::int64_t PromptTokens = 0;
  std::int64_t CompletionTokens = 0;
  std::int64_t TotalTokens = 0;

  static std::string TableName();
  static const orm::ColumnTable<AILog>& Columns();
};

// The model with its provider in AI. A provider row that is missing, or an AIID of 0,
// leaves AI empty and is no error.
common::Result<AIModel> AIGetModelByID(std::int64_t id);

// Makes the model the only default one. The clearing and the setting run in one
// transaction, so concurrent calls end with exactly one default and no reader sees none.
// An id without a row still clears every flag and answers "record not found".
common::Error AISetModelIsDefault(std::int64_t id);

// Stamps DTime with the current time, inserts the row and stores the new lid in Lid.
// Texts are made to fit their columns first: invalid UTF-8 becomes U+FFFD and an over-long
// text is cut at a character boundary. A row that fails because the database cannot be
// reached is kept in memory (a bounded queue) and written once it answers again; the error
// is still returned. A row that is finally lost is logged with its model, task and caller.
common::Error AIInsertLog(AILog& log);
// Rows waiting for the database to come back.
std::size_t AIPendingLogs();

common::Result<AIPrompt> AIGetPromptByPName(const std::string& pname);

}  // namespace models
