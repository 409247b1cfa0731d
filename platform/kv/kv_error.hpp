// KvError: a failure of the key-value store, sorted by the step that failed.
//
// The five kinds match the steps a caller takes: opening the database file,
// beginning a transaction, opening a table, reading or writing rows, and
// committing. Callers that keep their own error per step convert by kind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/error/error.hpp"

namespace platform::kv {

enum class KvErrorKind { Database, Transaction, Table, Storage, Commit };

class KvError final : public platform::error::Error {
 public:
  KvError(KvErrorKind kind, std::string text, std::optional<int> code = std::nullopt)
      : kind_(kind), text_(std::move(text)), code_(code) {}
  // From an LMDB (or errno) return code, with the words of the library.
  static KvError from_code(KvErrorKind kind, int code, std::string_view context = {});

  KvErrorKind kind() const { return kind_; }
  // The LMDB or errno code, when the library reported one.
  std::optional<int> code() const { return code_; }
  // For a database file in an older on-disk format: the format version it has.
  std::optional<std::uint32_t> old_format_version() const { return old_format_version_; }
  KvError&& with_old_format_version(std::uint32_t v) && {
    old_format_version_ = v;
    return std::move(*this);
  }

  std::string message() const override { return text_; }
  std::string debug() const override;

 private:
  KvErrorKind kind_;
  std::string text_;
  std::optional<int> code_;
  std::optional<std::uint32_t> old_format_version_;
};

std::string_view kv_error_kind_name(KvErrorKind kind);

}  // namespace platform::kv
