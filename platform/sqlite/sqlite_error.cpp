/*
 * Builds the debug text of a SqliteError, labelled SqliteFailure, from both result codes and the
 * message passed through debug_str.
 */
#include "platform/sqlite/sqlite_error.hpp"

namespace platform::sqlite {

std::string SqliteError::debug() const {
  return platform::error::DebugBuilder("SqliteFailure")
      .field("code", std::to_string(code_))
      .field("extended_code", std::to_string(extended_code_))
      .field("message", platform::error::debug_str(text_))
      .finish();
}

}  // namespace platform::sqlite
