// Judging and measuring what the user chooses to send, before a coffer is
// made of it: the whole home folder, the program's own folders, private
// settings, the system's folders, links, missing paths and paths already
// listed are refused with a sentence for the window; a main folder (such as
// Music) or a whole disk is asked about; anything else is fine.
//
// On this system: home is $HOME; private settings are the XDG base folders
// (config, data, state, cache) and any folder of home whose name begins
// with "."; the system's folders are /boot, /dev, /etc, /opt, /proc, /run,
// /sys, /usr and /var; hidden means a name beginning with "."; a link is a
// symbolic link; a whole disk is "/" or a mount point.
//
// Everything here only reads the file system, and blocks: run it on the
// blocking pool. Nothing fails: every problem is a sentence.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lumbrel-core/readers/readers.hpp"

namespace lumbrel_core::share::send_checks {

using readers::ProtectedPlace;

struct FolderCheckContext {
  std::filesystem::path home;
  std::vector<std::filesystem::path> private_settings;
  std::vector<std::filesystem::path> system_roots;
  std::vector<std::filesystem::path> extra_protected;  // empty when sending
  std::vector<std::filesystem::path> main_folders;
  std::vector<ProtectedPlace> own_folders;
  std::vector<std::filesystem::path> listed;  // accepted so far, as the user chose them
};

// Reads an environment variable; none when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
EnvLookup process_environment();

// The XDG base folders (each from its variable when that is an absolute
// path, else its default under `home`) and the system's folders.
FolderCheckContext protected_roots(const std::filesystem::path& home, std::vector<std::filesystem::path> main_folders,
                                   std::vector<ProtectedPlace> own_folders,
                                   const EnvLookup& env = process_environment());

struct SendableCheck {
  struct AskMain {
    std::string name;
  };
  struct AskDisk {
    std::string name;
  };
  struct Fine {};
  struct Refuse {
    std::string sentence;
  };
  std::variant<AskMain, AskDisk, Fine, Refuse> verdict;
};

// The refusal of a path with a NUL in it; it does not name the path, whose
// name holds the character.
inline constexpr std::string_view nul_in_path_sentence = "This path holds a character that no path can hold.";

// Judges `chosen` in its normal form (platform/fs/normal_path.hpp): a
// trailing "/" after a link is the link. A FIFO, socket or device is
// refused like a link, never opened.
SendableCheck check_folder_sendable(const std::filesystem::path& chosen, const FolderCheckContext& context);

// The last component as text (invalid bytes as U+FFFD); a path without one
// ("/") is shown whole.
std::string path_display_name(const std::filesystem::path& path);

// "/" or the top of a mounted file system.
bool is_root_folder(const std::filesystem::path& path);

// The nearest of `path` and the folders above it whose name is hidden: at
// most `depth` of them when `inside_home` (the levels below home), else up
// to the folder just below "/".
std::optional<std::string> hidden_folder_above(const std::filesystem::path& path, bool inside_home,
                                               std::size_t depth);

// The display name of a system folder that the canonical `path` is, holds or
// lies in (extra protected folders: is or lies in), or a component named
// "System Volume Information" or "$RECYCLE.BIN" in any case.
std::optional<std::string> check_not_protected_folder(const std::filesystem::path& canonical,
                                                      const FolderCheckContext& context);

struct Totals {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  friend bool operator==(const Totals&, const Totals&) = default;
};

// The files and bytes a pass would share under `path` (a file counts as
// one), links not followed, system names skipped, unreadable parts left
// out; after every `step`-th file (0: never) `progress` gets the running
// totals.
Totals walk_folder_totals(const std::filesystem::path& path, std::uint64_t step,
                          const std::function<void(const Totals&)>& progress);

}  // namespace lumbrel_core::share::send_checks
