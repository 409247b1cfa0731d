// Texts from other computers made safe to show or store: a coffer's names
// and paths, and messages that carry them, cannot hide or reorder what is
// around them once their control and direction-changing characters are
// written out.
//
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "lumbrel-core/errors/download_error.hpp"

namespace lumbrel_core::download {

// A copy of `text` in which every control character (U+0000 to U+001F,
// U+007F to U+009F) and every bidirectional control (U+202A to U+202E,
// U+2066 to U+2069) is written as "\u{" + lowercase hex + "}". Everything
// else, bytes that are not UTF-8 included, is copied unchanged.
std::string escape_controls_and_bidi(std::string_view text);

// The words of a failed download as the window keeps them: its display
// text, escaped as above.
std::string escaped_error_text(const errors::DownloadError& error);

// True for the characters `escape_controls_and_bidi` writes out.
bool is_control_or_bidi(char32_t c);

}  // namespace lumbrel_core::download
