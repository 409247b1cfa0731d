// A stand-in for the registry queries the program makes: `reg_query` answers
// what the system's "reg query <key>" prints, read from this desktop's own
// places. The user's Run key is the XDG autostart folder (one value per
// ".desktop" file: its name without the suffix, type REG_SZ, its Exec line as
// data); its approval list says a file's start is switched off ("Hidden=true"
// or "X-GNOME-Autostart-enabled=false") as a REG_BINARY whose first byte is
// odd. The theme's key answers "SystemUsesLightTheme" as a REG_DWORD, 0x1
// when the desktop prefers light colours. Every other key comes from a hive file of lines
// "<key>\t<name>\t<type>\t<data>".
//
// Blocking (reads files); thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::desktop {

inline constexpr std::string_view run_key = "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view run_approval_key =
    "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

struct RegistryPlaces {
  std::filesystem::path autostart_folder;
  std::filesystem::path hive_file;
  // The file manager's sidebar, where pane entries show; empty: none.
  std::filesystem::path bookmarks_file = {};
};

// The program's hive, under the configuration folder.
inline constexpr std::string_view hive_name = "Lumbrel/registry";

// The places of this user: ~/.config/autostart, ~/.config/<hive_name> and
// ~/.config/gtk-3.0/bookmarks.
std::optional<RegistryPlaces> user_registry_places(std::string_view hive_name);

// The tool's text for `key`: a blank line, the key, one line per value
// ("    <name>    <type>    <data>"), a blank line. Nullopt when the key
// has no values (the tool ends with an error then).
std::optional<std::string> reg_query(const RegistryPlaces& places, std::string_view key);

}  // namespace platform::desktop
