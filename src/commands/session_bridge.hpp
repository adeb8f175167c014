#pragma once
// The database session as the start-up and the pages see it.
#include <string>

#include "common/result.hpp"

namespace models {
common::Error InitModels(const std::string& dsn);
common::Error CloseModel();
bool HasSession();
}  // namespace models
