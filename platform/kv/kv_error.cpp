/*
 * Builds the text of store errors: library codes become messages with an optional context prefix,
 * and the debug form adds the kind and any code.
 */
#include "platform/kv/kv_error.hpp"

#include <lmdb.h>

namespace platform::kv {

std::string_view kv_error_kind_name(KvErrorKind kind) {
  switch (kind) {
    case KvErrorKind::Database: return "Database";
    case KvErrorKind::Transaction: return "Transaction";
    case KvErrorKind::Table: return "Table";
    case KvErrorKind::Storage: return "Storage";
    case KvErrorKind::Commit: return "Commit";
  }
  // Reached only by a value outside the enumerators.
  return "Unknown";
}

KvError KvError::from_code(KvErrorKind kind, int code, std::string_view context) {
  std::string text;
  if (!context.empty()) {
    text.append(context);
    text += ": ";
  }
  // `mdb_strerror` also words errno values, so both sorts of code work here.
  text += mdb_strerror(code);
  return KvError(kind, std::move(text), code);
}

std::string KvError::debug() const {
  platform::error::DebugBuilder b("KvError");
  b.field("kind", kv_error_kind_name(kind_));
  b.field("text", platform::error::debug_str(text_));
  if (code_) b.field("code", std::to_string(*code_));
  return b.finish();
}

}  // namespace platform::kv
