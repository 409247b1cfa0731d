// Each mounted owned coffer as an entry of the file manager's side pane: a
// per-user shell folder class in both registry views, placed in the
// desktop's namespace (on this desktop a sidebar bookmark of its folder), and
// the program's own list of the entries it made, per data folder, so a later
// start can find entries whose coffers are gone.
//
// Blocking (registry scripts); thread-safe.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/error/app_error.hpp"
#include "lumbrel-core/base/coffer_id.hpp"
#include "lumbrel-core/store/rows.hpp"

namespace lumbrel_app::drive {

using error::AppError;
using lumbrel_core::base::CofferId;

inline constexpr std::string_view pane_log_target = "lumbrel_app::drive::pane::platform";
inline constexpr std::string_view cannot_show_in_sidebar = "cannot show the coffer in the file manager's sidebar";
inline constexpr std::string_view cannot_take_out_of_sidebar = "cannot take the coffer out of the file manager's sidebar";
inline constexpr std::string_view pane_list_key = "HKEY_CURRENT_USER\\Software\\Lumbrel\\NavigationPane";

struct PaneContext {
  std::filesystem::path data_dir;
  // 16 lowercase hexadecimal digits naming the data folder.
  std::string folder_tag;
};

std::string folder_tag_of(const std::filesystem::path& data_dir);
std::expected<PaneContext, AppError> pane_context();
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", the same for a coffer everywhere.
std::string pane_entry_class_id(const CofferId& coffer_id);

// The 15 blocks that write the entry, for `program` as its icon.
std::expected<std::string, AppError> pane_entry_script(const PaneContext& context, const CofferId& coffer_id,
                                                       std::string_view name, const std::filesystem::path& folder,
                                                       const std::filesystem::path& program);
std::expected<void, AppError> add_pane_entry(const CofferId& coffer_id, std::string_view name,
                                             const std::filesystem::path& folder);
// The script that deletes one entry.
std::string pane_entry_reg_text(std::string_view class_id, std::string_view folder_tag);
std::expected<void, AppError> remove_pane_entry(const CofferId& coffer_id);
// `add_pane_entry`, a failure only logged.
void show_coffer_in_pane(const lumbrel_core::store::OwnedCoffer& row);

}  // namespace lumbrel_app::drive
