// Registry scripts as the system's registry editor writes them, and their
// import through the `reg` tool's stand-in.
//
// Blocking (writes and imports files); thread-safe: imports of one name
// run one at a time, so two changes never import each other's script.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/error/app_error.hpp"
#include "platform/desktop/registry.hpp"

namespace lumbrel_app::desktop {

inline constexpr std::string_view control_character_refused =
    "it holds a line break or another control character, which cannot be written into the system's settings";

// Backslashes doubled, double quotes escaped, the whole quoted. Refuses a
// text holding U+0000-U+001F or U+007F, whose line breaks would write lines
// of their own into the script.
std::expected<std::string, std::string> reg_quote(std::string_view text);

// The header line, then each block after a blank line, every line ended by
// CR LF.
std::string reg_file_text(const std::vector<std::string>& blocks);

// Writes `<folder>/<name>.reg` (UTF-16LE with its byte-order mark), imports
// it into `places` and deletes it again.
std::expected<void, error::AppError> run_reg_import(const platform::desktop::RegistryPlaces& places,
                                                    const std::filesystem::path& folder, const std::string& name,
                                                    std::string_view script);

// One value line of a query's output.
struct QueryEntry {
  std::string name;
  std::string type;
  std::string data;
  friend bool operator==(const QueryEntry&, const QueryEntry&) = default;
};

// The value lines (four spaces in) whose type is one of `types`, in the
// output's order; for each line the first wanted type found decides.
std::vector<QueryEntry> split_output_lines(std::string_view output, const std::vector<std::string>& types);

// The script's bytes. A byte that is not part of UTF-8 (a folder name that
// is not text) becomes the lone surrogate U+DC80-U+DCFF, which the import
// turns back into that byte.
std::string utf16le_with_bom(std::string_view text);

}  // namespace lumbrel_app::desktop
