// SqliteError: a failure reported by the SQLite library, with its result codes
// and its own message.
#pragma once

#include <string>

#include "platform/error/error.hpp"

namespace platform::sqlite {

class SqliteError final : public platform::error::Error {
 public:
  SqliteError(int code, int extended_code, std::string text)
      : code_(code), extended_code_(extended_code), text_(std::move(text)) {}

  // The primary result code (SQLITE_BUSY, SQLITE_CONSTRAINT, ...).
  int code() const { return code_; }
  int extended_code() const { return extended_code_; }

  std::string message() const override { return text_; }
  std::string debug() const override;

 private:
  int code_;
  int extended_code_;
  std::string text_;
};

}  // namespace platform::sqlite
