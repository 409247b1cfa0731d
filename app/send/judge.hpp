// Judging the paths the user chooses to send: each gets a verdict ("fine",
// "ask" about a main folder or a whole disk, or "refuse" with its reason)
// against the sending rules (home, private and system folders, the
// program's own folders, what is listed already) and the names already
// chosen. The same judging runs again inside every step that links paths,
// so nothing refused reaches a coffer whatever the page did.
//
// Everything here reads the file system or the database and blocks: run it
// on the pool for blocking work. Judging never fails as a whole.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/error/app_error.hpp"
#include "lumbrel-core/share/send_checks/send_checks.hpp"
#include "lumbrel-core/store/state_store.hpp"
#include "platform/shell/shell.hpp"

namespace lumbrel_app::send {

using error::AppError;
using lumbrel_core::base::CofferId;
using lumbrel_core::store::LinkedEntry;
using lumbrel_core::store::StateStore;
using SendRules = lumbrel_core::share::send_checks::FolderCheckContext;

struct SendVerdict {
  std::string path;
  std::string name;
  bool is_dir = false;
  std::string kind;  // "fine", "ask" or "refuse"
  std::optional<std::string> why;
  std::optional<std::string> ask;  // "main" or "disk"
  std::optional<std::string> question;
  friend bool operator==(const SendVerdict&, const SendVerdict&) = default;
};

// (name, path) pairs of what is chosen already.
using ChosenNames = std::vector<std::pair<std::string, std::filesystem::path>>;

// What a coffer's linked entries bring to a judging.
struct CofferEntries {
  ChosenNames names;
  std::vector<std::filesystem::path> paths;
  std::optional<LinkedEntry> top;
};

// {"path", "name", "is_dir", "kind", "why", "ask", "question"}, in this order.
platform::shell::Json verdict_json(const SendVerdict& verdict);

// "Send all of “{}”?" for a main folder, "Send the whole disk “{}”?" for a disk.
std::string whole_disk_question(bool whole_disk, const std::string& name);

// The home folder and the main folders from the shell's path resolver, the
// program's own folders from the database, the private and system folders
// of this system; nothing listed yet.
std::expected<SendRules, AppError> gather_send_context(const platform::shell::AppHandle& app, StateStore& store,
                                                       const std::filesystem::path& data_folder);

// The coffer's linked entries by name; empty without a coffer.
std::expected<CofferEntries, AppError> gather_coffer_entries(StateStore& store, const std::optional<CofferId>& coffer);

// One verdict per path, in order. Each path not refused joins `rules.listed`
// and `names`, so later paths of the same call are judged against it.
std::vector<SendVerdict> check_chosen_path(const std::vector<std::string>& paths, SendRules& rules, ChosenNames& names,
                                           const std::optional<LinkedEntry>& top);

// The `why` of the first refused path (empty when it has none).
std::expected<void, AppError> check_paths_or_refuse(const std::vector<std::string>& paths, SendRules rules,
                                                    ChosenNames names, const std::optional<LinkedEntry>& top);

// The blocking step of check_send.
std::expected<std::vector<SendVerdict>, AppError> judge_paths_step(const platform::shell::AppHandle& app,
                                                                   const std::vector<std::string>& paths,
                                                                   const std::vector<std::string>& chosen,
                                                                   const std::optional<CofferId>& coffer,
                                                                   const std::filesystem::path& data_folder,
                                                                   StateStore& store);

}  // namespace lumbrel_app::send
