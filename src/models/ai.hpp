#pragma once
// The site's AI settings: providers, their models, the prompt of each writing task, and
// the log of AI calls. The service reads the first three, marks the model last used as
// the default, and appends to the log.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "models/records.hpp"

namespace models {

// The model with its provider in AI. A provider row that is missing, or an AIID of 0,
// leaves AI empty and is no error.
common::Result<AIModel> AIGetModelByID(std::int64_t id);

// Makes the model the only default one. The clearing and the setting run in one
// transaction, so concurrent calls end with exactly one default and no reader sees none.
// An id without a row still clears every flag and answers "record not found".
common::Error AISetModelIsDefault(std::int64_t id);

// AISetModelIsDefault on the write lane. At most one mark per model waits there: a mark for
// a model that already has one waiting adds none (it would end the same). False then.
bool AIMarkDefault(std::int64_t id);

// AIInsertLog on the write lane, done told the outcome there. Rows of streams that end
// together go in one statement; should it fail, each row goes again on its own, so that one
// bad row never takes the others with it.
void AIWriteLog(AILog row, std::function<void(common::Error)> done);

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
