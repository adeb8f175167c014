#pragma once
// What escaped a handler, a stream or a connection, where nobody waits for an answer: told as
// text to the settings' error log. Private to the library.
#include <exception>
#include <string>
#include <string_view>

#include "web/app.hpp"

namespace web {

inline std::string ExceptionText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

inline void LogError(const AppSettings& settings, std::string_view text) {
  if (settings.error_log) settings.error_log(text);
}

}  // namespace web
