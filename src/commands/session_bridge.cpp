/*
 * Reports a database session as never present: opening one fails, closing one succeeds.
 */
#include "commands/session_bridge.hpp"

namespace models {
common::Error InitModels(const std::string&) {
  return common::Error("database sessions are not available in this build");
}
common::Error CloseModel() { return {}; }
bool HasSession() { return false; }
}  // namespace models
