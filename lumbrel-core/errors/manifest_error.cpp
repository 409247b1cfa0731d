/*
 * Describes what went wrong while a manifest was read, checked or built, and leads to the nested
 * error where one exists. message() and debug() visit v_ with a handler for each alternative, so a
 * missing one stops the build, whereas source() has a catch-all. Io, Blob and Malformed nest
 * another error: its text is appended to the message, and source() returns that error itself.
 */
#include "lumbrel-core/errors/manifest_error.hpp"

#include "lumbrel-core/errors/path_debug.hpp"
#include "platform/error/overloaded.hpp"

namespace lumbrel_core::errors {

using platform::error::debug_path;
using platform::error::debug_str;
using platform::error::display_path;
using platform::error::Error;
using platform::error::overloaded;
using B = platform::error::DebugBuilder;
using std::to_string;

std::string ManifestError::message() const {
  // Filesystem paths go through display_path and stay unquoted. Strings taken from a manifest go
  // through debug_str, which quotes and escapes them, so an entry with a line break cannot split
  // the message. The I/O wording says "at" and is built here, unlike the shared io_error_on, which
  // says "on"; the tests compare the exact text.
  return std::visit(
      overloaded{
          [](const NotADirectory& v) { return "coffer root is not a directory: " + display_path(v.path); },
          [](const NonUtf8Path& v) { return "path is not valid UTF-8: " + display_path(v.path); },
          [](const Io& v) { return "I/O error at " + display_path(v.path) + ": " + v.source.message(); },
          [](const Blob& v) { return "cannot encrypt " + display_path(v.path) + ": " + v.source.message(); },
          [](const InvalidPath& v) { return "invalid path in manifest: " + debug_str(v.path); },
          [](const NotSorted& v) { return "manifest entries are not strictly sorted by path at " + debug_str(v.path); },
          [](const InvalidName& v) { return "invalid coffer name in manifest: " + debug_str(v.name); },
          [](const UnsupportedVersion& v) { return "unsupported manifest format version " + to_string(v.version); },
          [](const TrailingBytes& v) { return "manifest has " + to_string(v.count) + " trailing bytes"; },
          [](const EmptyInput&) -> std::string { return "manifest is empty input"; },
          [](const Malformed& v) { return "malformed manifest: " + v.error.message(); },
      },
      v_);
}

std::string ManifestError::debug() const {
  // Io and Blob share one helper because both nested errors can be passed as the common Error
  // base. Malformed has no path and wraps the decoder's debug text, as in Malformed(BadUtf8).
  return std::visit(
      overloaded{
          [](const NotADirectory& v) { return B("NotADirectory").item(debug_path(v.path)).finish(); },
          [](const NonUtf8Path& v) { return B("NonUtf8Path").item(debug_path(v.path)).finish(); },
          [](const Io& v) { return path_source_debug("Io", v.path, v.source); },
          [](const Blob& v) { return path_source_debug("Blob", v.path, v.source); },
          [](const InvalidPath& v) { return B("InvalidPath").item(debug_str(v.path)).finish(); },
          [](const NotSorted& v) { return B("NotSorted").item(debug_str(v.path)).finish(); },
          [](const InvalidName& v) { return B("InvalidName").item(debug_str(v.name)).finish(); },
          [](const UnsupportedVersion& v) { return B("UnsupportedVersion").item(to_string(v.version)).finish(); },
          [](const TrailingBytes& v) { return B("TrailingBytes").item(to_string(v.count)).finish(); },
          [](const EmptyInput&) { return B("EmptyInput").finish(); },
          [](const Malformed& v) { return B("Malformed").item(v.error.debug()).finish(); },
      },
      v_);
}

const Error* ManifestError::source() const {
  // The three named handlers win over the generic one because a non-template match is preferred. A
  // new alternative that nests an error therefore needs its own handler, or it silently reports
  // null. The explicit return type joins three different pointer types, and the handlers must take
  // references, since the address of a copy would dangle.
  return std::visit(overloaded{
                        [](const Io& v) -> const Error* { return &v.source; },
                        [](const Blob& v) -> const Error* { return &v.source; },
                        [](const Malformed& v) -> const Error* { return &v.error; },
                        [](const auto&) -> const Error* { return nullptr; },
                    },
                    v_);
}

}  // namespace lumbrel_core::errors
