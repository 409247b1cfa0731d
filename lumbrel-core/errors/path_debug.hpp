// What the error types share for a variant that holds a path and the error met
// there: its debug form `Name { path: "…", source: … }` and, for an I/O error,
// its message.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"

namespace lumbrel_core::errors {

inline std::string path_source_debug(std::string_view variant, const std::filesystem::path& path,
                                     const platform::error::Error& source) {
  return platform::error::DebugBuilder(variant)
      .field("path", platform::error::debug_path(path))
      .field("source", source.debug())
      .finish();
}

inline std::string io_error_on(const std::filesystem::path& path, const platform::error::Error& source) {
  return "I/O error on " + platform::error::display_path(path) + ": " + source.message();
}

}  // namespace lumbrel_core::errors
