#pragma once
#include <string>

#include "common/result.hpp"

namespace helpers {

// The absolute directory of the running executable, without a trailing separator.
common::Result<std::string> ExecPath();
// False only when the path's status says "does not exist"; any other outcome counts as
// existing (a denied permission, say).
bool Exists(const std::string& path);

}  // namespace helpers
