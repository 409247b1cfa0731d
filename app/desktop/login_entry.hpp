// Start at login on this desktop: the entry that starts the program when
// the user logs in (an autostart entry, through the registry stand-in), the
// stored choice it follows, and the page's three commands about it.
//
// Blocking except the commands; thread-safe.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "app/commands/table.hpp"
#include "app/error/app_error.hpp"
#include "lumbrel-core/store/state_store.hpp"
#include "platform/desktop/registry.hpp"
#include "platform/desktop/user_dirs.hpp"

namespace lumbrel_app::desktop {

inline constexpr std::string_view no_login_entry_here =
    "Lumbrel cannot start at login from where it runs now (a build folder or a data folder of its own); "
    "install it to switch this on.";

enum class LoginChange { write, write_approved, keep, remove };

// Where this run registers itself: the bundle named by $APPIMAGE when set,
// else the running program; none with $LUMBREL_DATA_DIR set, or when the
// program runs from inside a build tree.
std::optional<std::filesystem::path> login_command_line(
    const platform::desktop::EnvLookup& env = platform::desktop::process_env,
    std::optional<std::filesystem::path> program = std::nullopt);

std::expected<void, error::AppError> write_login_entry(const platform::desktop::RegistryPlaces& places,
                                                       const std::filesystem::path& data_dir, LoginChange change,
                                                       const std::filesystem::path& program);

// The same into this user's places, the scripts written into the data folder.
std::expected<void, error::AppError> write_login_entry(LoginChange change, const std::filesystem::path& program);

}  // namespace lumbrel_app::desktop

namespace lumbrel_app::desktop {

// Stores the choice, then makes the entry follow it. Where no entry can be
// made here, the choice is stored and the words say why nothing started.
std::expected<void, error::AppError> set_login_entry(lumbrel_core::store::StateStore& store, bool on);

// Whether the program starts at login, as the page and the tray show it:
// the stored choice, unless the desktop's settings switched the entry off
// or no entry can be made from where it runs.
bool login_entry_present(lumbrel_core::store::StateStore& store);

void add_login_commands(commands::CommandTable& table);

}  // namespace lumbrel_app::desktop
