#pragma once
#include "common/result.hpp"

namespace controllers {

// Builds the HTTP application, announces the address and serves; returns (with no
// error) only when listening fails, after logging and printing the failure.
common::Error InitControllers();

}  // namespace controllers
