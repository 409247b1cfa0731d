// The one written form of a path that the user chose or that was stored:
// judging and walking the same text that is stored keeps a "not a link"
// check true. "link/" and "link/." name what the link points to (the
// kernel follows a link before a trailing separator), while "link" names
// the link itself.
//
// Pure text work, no system call; thread-safe.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

namespace platform::fs {

enum class PathFlaw {
  Nul,           // a NUL byte: every system call would see a shorter path
  DotComponent,  // a "." or ".." component other than a trailing "/."
};

// `text` with repeated separators collapsed and trailing "/" and "/."
// dropped ("/" and "/." give "/"); the flaw when it holds a NUL or a "." or
// ".." component anywhere else. Relative paths keep being relative; the
// empty text stays empty.
std::expected<std::filesystem::path, PathFlaw> normal_path(std::string_view text);

// True when `text` holds a C0 control character (U+0000 to U+001F).
bool holds_c0_control(std::string_view text);

}  // namespace platform::fs
