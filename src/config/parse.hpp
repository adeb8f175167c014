#pragma once
// The configuration's text form alone (toml++ and nothing of the process), so that the
// fuzz target builds it without the rest of the product.
#include <string_view>
#include <vector>

#include "config/config.hpp"

namespace config {

// parseConfigString, with source naming the file in toml++'s errors. unknown, when given,
// receives the keys and sections that no setting reads, in file order.
common::Result<Config> parseConfigText(std::string_view text, std::string_view source,
                                       std::vector<UnknownKey>* unknown = nullptr);

}  // namespace config
