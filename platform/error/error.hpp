// The error base shared by every library of the system.
//
// An error is a value with three faces: its message (the display form, a
// sentence fragment a user may read), its debug form (for logs), and its
// source (the error it wraps, or none). Error types are small classes over a
// std::variant of their variants; they implement `Error` so that callers can
// walk a source chain without knowing the concrete types along it.
//
// Thread-compatible: values, no shared state.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::error {

class Error {
 public:
  virtual ~Error() = default;
  // The display form.
  virtual std::string message() const = 0;
  // The debug form: variant name and fields, for logs.
  virtual std::string debug() const = 0;
  // The wrapped error, or nullptr. The pointee lives as long as `*this`.
  virtual const Error* source() const { return nullptr; }

 protected:
  Error() = default;
  Error(const Error&) = default;
  Error& operator=(const Error&) = default;
  Error(Error&&) = default;
  Error& operator=(Error&&) = default;
};

// The message of `e` followed by the message of every source, joined by ": ".
std::string chain_text(const Error& e);

// The first error along the chain (starting with `e` itself) that is a `T`.
template <class T>
const T* find_in_chain(const Error& e) {
  for (const Error* cur = &e; cur != nullptr; cur = cur->source()) {
    if (const auto* hit = dynamic_cast<const T*>(cur)) return hit;
  }
  return nullptr;
}

// Text helpers for messages and debug forms.

// `bytes` as UTF-8, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// A path as shown in messages: plain, invalid parts replaced by U+FFFD.
std::string display_path(const std::filesystem::path& path);
// A quoted, escaped string as debug forms show text: "a\"b\n".
std::string debug_str(std::string_view text);
// A path in debug form: its (lossy) text quoted.
std::string debug_path(const std::filesystem::path& path);
// An optional value in debug form: None or Some(...).
std::string debug_optional(const std::optional<std::string>& inner_debug);

// Builds debug forms: `Name`, `Name(a, b)` or `Name { x: a, y: b }`.
class DebugBuilder {
 public:
  explicit DebugBuilder(std::string_view name) : out_(name) {}
  // Named field; its value is already in debug form.
  DebugBuilder& field(std::string_view name, std::string_view value_debug);
  // Positional field; its value is already in debug form.
  DebugBuilder& item(std::string_view value_debug);
  std::string finish() const;

 private:
  std::string out_;
  std::vector<std::string> named_;
  std::vector<std::string> items_;
};

}  // namespace platform::error
