#pragma once
// The configuration's text form alone (toml++ and nothing of the process), so that the
// fuzz target builds it without the rest of the product.
#include <string_view>

#include "config/config.hpp"

namespace config {

// parseConfigString, with source naming the file in toml++'s errors.
common::Result<Config> parseConfigText(std::string_view text, std::string_view source);

}  // namespace config
