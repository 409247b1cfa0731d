// Reading the arguments every receiving command shares.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "lumbrel-core/base/coffer_id.hpp"
#include "platform/shell/shell.hpp"

namespace lumbrel_app::receiving::commands {

using lumbrel_core::base::CofferId;

// `cofferId` through `parse_coffer_id`; on failure the invocation is
// answered (the shell's argument error, or "not a coffer id") and none is
// given back.
std::optional<CofferId> coffer_id_arg(platform::shell::Invocation& inv);

// A folder the page gives (`parent`, `folder`, `into`) in its normal form
// (no trailing "/" or "/."), or the sentence that refuses it: a relative
// one, or one with "." or "..", would not name the folder the user saw; a
// NUL would make every system call see a shorter path, and a control
// character is no part of a folder the user chose.
std::expected<std::filesystem::path, std::string_view> folder_arg(std::string_view text);

}  // namespace lumbrel_app::receiving::commands
