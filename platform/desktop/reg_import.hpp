// A stand-in for "reg import <file> /reg:64" on this desktop: the script (a
// registry editor file, UTF-16LE with its byte-order mark) is applied to the
// places `reg_query` reads. The Run key's values are autostart entries
// ("<name lowercased>.desktop", its Exec line the value's data), the
// approval list switches an existing entry on (first byte even: "Hidden"
// and "X-GNOME-Autostart-enabled=false" go) or off ("Hidden=true"); every
// other key's values live in the hive file, keys compared without case,
// which is replaced whole under its lock so readers never see half of it.
// A script that does not parse changes nothing. Pane entries (a namespace
// entry beside its class's target folder) show as the file manager's sidebar
// bookmarks: every import that touches the hive brings the sidebar in step
// with it, and a sidebar that cannot be written fails the import.
//
// Blocking (reads and writes files); thread-safe across processes for the
// hive, one import at a time per autostart entry left to the caller.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "platform/desktop/registry.hpp"

namespace platform::desktop {

// What the tool ends with: its exit status and its two outputs.
struct ToolOutcome {
  int status = 0;
  std::string out;
  std::string err;
};

inline constexpr std::string_view import_done = "The operation completed successfully.";
inline constexpr std::string_view import_refused = "ERROR: Error accessing the registry.";

ToolOutcome reg_import(const RegistryPlaces& places, const std::filesystem::path& script);

// Brings the sidebar in step with the hive's pane entries, the user's own
// lines kept; what could not be written, in words.
std::expected<void, std::string> sync_sidebar(const RegistryPlaces& places);

}  // namespace platform::desktop
