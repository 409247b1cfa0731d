// Preview choices: while the window shows a link preview, the user opens its
// folders and ticks what to get. These answer from memory only (the last
// preview kept in `Receivers`, or the left-out list the page sends), so the
// dispatcher calls them on its own thread.
//
// Threading: any thread; the only lock taken is the preview slot's, for a
// copy of two shared references.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/table.hpp"
#include "app/receiving/holder/holder.hpp"
#include "app/receiving/tree/tree.hpp"

namespace lumbrel_app::receiving::preview {

inline constexpr std::string_view no_preview = "Look at the sharing link again.";
inline constexpr std::string_view choice_unusable = "That choice cannot be used. Choose again.";

// Bytes the coffer needs with `left_out` not got: everything at the top
// less what is left out, each path counted once even when its folder is
// left out too; 0 when the left-out bytes are larger.
std::expected<std::uint64_t, std::string> preview_needs(const holder::Receivers& receivers,
                                                        std::span<const std::string> left_out);
// The rows directly inside `folder` of the previewed coffer.
std::expected<std::vector<tree::PreviewEntry>, std::string> preview_inside(const holder::Receivers& receivers,
                                                                          std::string_view folder);
// "on", "off" or "part" for each path, in order.
std::vector<std::string> choice_ticks(std::span<const std::string> left_out, std::span<const std::string> paths);
// The left-out list after ticking `path` on or off, sorted.
std::vector<std::string> choice_tick(std::span<const std::string> left_out, std::string_view path, bool on,
                                     std::span<const std::string> siblings);

void add_preview_choice_commands(lumbrel_app::commands::CommandTable& table);

}  // namespace lumbrel_app::receiving::preview
