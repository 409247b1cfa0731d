// Making a new coffer from chosen paths, and linking more paths to one that
// exists: the steps that run on the pool for blocking work.
//
// Making is serialised by "setup.lock", taken without waiting: of two sends
// at once (in this program or another on the same data folder) the second
// fails at once. A coffer whose entries could not be made is removed again.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "app/error/app_error.hpp"
#include "app/state/seams.hpp"
#include "lumbrel-core/names/coffer_name_error.hpp"
#include "lumbrel-core/store/state_store.hpp"
#include "platform/shell/shell.hpp"

namespace lumbrel_app::send {

using error::AppError;
using lumbrel_core::store::OwnedCoffer;
using lumbrel_core::store::StateStore;

inline constexpr std::string_view kChooseFirst = "Choose something to send first.";
inline constexpr std::string_view kBeingChanged = "The coffer is being changed; share it as it is once that is done.";

// The words of a refused new coffer name.
AppError name_problem_error(const lumbrel_core::names::CofferNameError& problem);

// Milliseconds since the Unix epoch by the system clock; 0 before 1970.
std::uint64_t now_ms();

// The WARN of the sending module (target lumbrel_app::send).
void log_warn_send(std::string_view message, const AppError& error);

// One linked entry per path (none stored when one is refused); a single
// folder becomes the coffer's top entry. Entries stored before a failed
// store stay: the caller removes the half-made coffer.
std::expected<void, AppError> add_send_entries(const std::vector<std::string>& paths, StateStore& store,
                                               const OwnedCoffer& coffer, const std::filesystem::path& data_folder);

// The whole making of a new coffer; answers its row.
std::expected<OwnedCoffer, AppError> make_coffer(const platform::shell::AppHandle& app,
                                                 const std::vector<std::string>& paths,
                                                 const std::filesystem::path& data_folder, const std::string& name,
                                                 StateStore& store, state::Desktop& desktop);

// Judges the paths against the coffer's entries and links them, in order;
// none is ever at the top.
std::expected<void, AppError> link_paths_step(const platform::shell::AppHandle& app, const OwnedCoffer& coffer,
                                              const std::vector<std::string>& paths, StateStore& store,
                                              const std::filesystem::path& data_folder);

}  // namespace lumbrel_app::send
