// Named fields of log events and spans.
//
// A field's value is turned into text when the field is made, which happens
// only after the event passed the filter (the logging macros see to that).
#pragma once

#include <concepts>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/error/error.hpp"

namespace platform::log {

class Value {
 public:
  Value(const char* text) : text_(text) {}
  Value(std::string_view text) : text_(text) {}
  Value(const std::string& text) : text_(text) {}
  Value(std::string&& text) : text_(std::move(text)) {}
  // Shown as plain text, invalid parts replaced by U+FFFD.
  Value(const std::filesystem::path& path) : text_(platform::error::display_path(path)) {}
  // An error shows its message.
  Value(const platform::error::Error& error) : text_(error.message()) {}
  template <class T>
    requires std::is_arithmetic_v<T>
  Value(T number) {
    if constexpr (std::is_same_v<T, bool>) {
      text_ = number ? "true" : "false";
    } else {
      text_ = std::to_string(number);
    }
  }

  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// `name` must outlive the call it is passed to (a literal, in practice).
struct Field {
  std::string_view name;
  Value value;
};

// A field as a span keeps it.
struct OwnedField {
  std::string name;
  std::string value;
};

}  // namespace platform::log
