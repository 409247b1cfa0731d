#include "app/drive/upkeep.hpp"

#include "app/desktop/folders.hpp"
#include "app/desktop/registry_script.hpp"
#include "app/drive/coffer_folders.hpp"
#include "app/drive/pane.hpp"
#include "app/keys/keys.hpp"
#include "app/local_network/local_network.hpp"
#include "app/login/login.hpp"
#include "app/receiving/words/coffer_id_text.hpp"
#include "app/startup/waiting.hpp"
#include "lumbrel-core/download/saved_names/saved_names.hpp"
#include "lumbrel-core/locks/drive_marker.hpp"
#include "lumbrel-core/locks/lock_files.hpp"
#include "lumbrel-core/names/names.hpp"
#include "platform/desktop/reg_import.hpp"
#include "platform/desktop/registry.hpp"
#include "platform/log/log.hpp"

namespace lumbrel_app::drive {

namespace fs = std::filesystem;

namespace {

bool upkeep_exists_at(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

std::expected<void, state::AppError> import_pane_script(const PaneContext& context, const std::string& name,
                                                        const std::string& script) {
  auto places = platform::desktop::user_registry_places(platform::desktop::hive_name);
  if (!places) return std::unexpected(state::AppError::msg("cannot find your home folder"));
  return desktop::run_reg_import(*places, context.data_dir, "pane-" + name, script);
}

}  // namespace

void clear_unused_previews(const fs::path& data_dir) {
  const auto previews = data_dir / "previews";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(previews, ec)) {
    if (e.path().extension() == ".lock") continue;
    auto lock_path = e.path();
    lock_path += ".lock";
    // A live preview or waiting link holds its folder's lock.
    auto lock = lumbrel_core::locks::try_lock_file(lock_path);
    if (!lock || !*lock) continue;
    std::error_code gone;
    fs::remove_all(e.path(), gone);
    fs::remove(lock_path, gone);
  }
}

void clean_pane_list(const std::vector<lumbrel_core::store::OwnedCoffer>& owned) {
  auto context = pane_context();
  if (!context) return;
  const auto list_key = std::string(pane_list_key) + "\\" + context->folder_tag;
  auto output = login::reg_query(list_key);
  if (!output) return;
  std::vector<std::string> left_behind;
  std::vector<std::string> odd;
  for (const auto& entry : desktop::split_output_lines(*output, {"REG_SZ"})) {
    auto id = receiving::parse_coffer_id(entry.data);
    if (id && entry.name == pane_entry_class_id(*id)) {
      const bool kept = std::ranges::any_of(owned, [&](const auto& c) { return c.coffer_id == *id; });
      if (!kept) left_behind.push_back(entry.name);
    } else {
      odd.push_back(entry.name);
    }
  }
  for (const auto& name : left_behind) {
    if (auto r = import_pane_script(*context, name, pane_entry_reg_text(name, context->folder_tag)); r) {
      LOG_INFO(pane_log_target, "removed a File Explorer entry left behind", {});
    } else {
      LOG_WARN(pane_log_target, "cannot remove an entry left behind: " + r.error().full_text(), {});
    }
  }
  if (odd.empty()) return;
  LOG_WARN(pane_log_target,
           std::to_string(odd.size()) + " value(s) in the File Explorer list are not entries of ours; only they go", {});
  std::vector<std::string> blocks;
  for (const auto& name : odd) {
    auto quoted = desktop::reg_quote(name);
    // A name no script can hold stays; nothing else is touched for it.
    if (!quoted) continue;
    blocks.push_back("[" + list_key + "]\n" + *quoted + "=-");
  }
  if (blocks.empty()) return;
  if (auto r = import_pane_script(*context, "odd", desktop::reg_file_text(blocks)); !r) {
    LOG_WARN(pane_log_target, r.error().full_text(), {});
  }
}

void sync_sidebar_at_start() {
  auto places = platform::desktop::user_registry_places(platform::desktop::hive_name);
  if (!places) return;
  if (auto r = platform::desktop::sync_sidebar(*places); !r) {
    LOG_WARN(pane_log_target, "the file manager's sidebar is not in step", {{"error", r.error()}});
  }
}

std::string coffer_folder_name(std::string_view name) {
  std::string folder = lumbrel_core::names::normalize_name(name);
  for (auto& c : folder) {
    if (c == '\\' || c == '/') c = '_';
  }
  while (!folder.empty() && (folder.back() == '.' || folder.back() == ' ')) folder.pop_back();
  if (folder.empty()) return "Coffer";
  return lumbrel_core::download::saved_names::make_name_savable(folder, true).to_string();
}

fs::path first_free_place(const fs::path& folder, const std::string& name) {
  if (!upkeep_exists_at(folder / name)) return folder / name;
  auto dot = name.rfind('.');
  const bool has_extension = dot != std::string::npos && dot > 0;
  const std::string stem = has_extension ? name.substr(0, dot) : name;
  const std::string extension = has_extension ? name.substr(dot) : std::string();
  for (unsigned n = 2;; ++n) {
    auto candidate = folder / (stem + " (" + std::to_string(n) + ")" + extension);
    if (!upkeep_exists_at(candidate)) return candidate;
  }
}

std::expected<void, state::AppError> find_moved_folders(state::StateStore& store,
                                                        const std::vector<lumbrel_core::store::OwnedCoffer>& owned) {
  for (const auto& c : owned) {
    if (!c.has_own_folder) continue;
    auto home = desktop::home_folder();
    if (!home) return std::unexpected(state::AppError::msg(home.error()));
    const auto free = first_free_place(*home, coffer_folder_name(c.name));
    if (lumbrel_core::locks::drive_marker_matches(c.root_path, c.coffer_id)) continue;
    std::optional<fs::path> found;
    const auto staging = *home / staging_folder_name;
    if (lumbrel_core::locks::drive_marker_matches(staging, c.coffer_id)) {
      auto moved = move_coffer_folder_into(*home, staging, free.filename().string());
      if (!moved) return std::unexpected(moved.error());
      found = *moved;
    } else {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(*home, ec)) {
        if (lumbrel_core::locks::drive_marker_matches(e.path(), c.coffer_id)) {
          found = e.path();
          break;
        }
      }
    }
    if (!found) continue;
    if (auto r = store.set_root_path(c.coffer_id, *found); !r) return std::unexpected(state::AppError(r.error()));
  }
  return {};
}

std::expected<std::vector<std::string>, state::AppError> start_up_upkeep(state::AppState& app,
                                                                         state::Receivers& receivers) {
  clear_unused_previews(app.data_dir);
  auto owned = state::filter_owned_coffers(*app.store);
  if (!owned) return std::unexpected(owned.error());
  clean_pane_list(*owned);
  sync_sidebar_at_start();
  if (auto r = keys::check_key_store_at_start(*app.store, app.data_dir); !r) return std::unexpected(r.error());
  local_network::remember_local_network_step_blocking(app);
  keys::finish_key_move(app);
  if (auto r = find_moved_folders(*app.store, *owned); !r) return std::unexpected(r.error());
  return startup::finish_interrupted_changes(app, receivers);
}

}  // namespace lumbrel_app::drive
