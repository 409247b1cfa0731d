// The folder walk behind the catalogue: every regular file under a folder,
// without following links, leaving out system names and the program's marks.
//
// Entries that are not regular files or folders (links, FIFOs, sockets,
// devices) are skipped: opening one could block or read forever. Blocking
// file work: run on the blocking pool.
#pragma once

#include <expected>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumbrel-core/errors/manifest_error.hpp"
#include "platform/error/io_error.hpp"

namespace lumbrel_core::manifest {

using errors::ManifestError;

// True for the operating systems' own names and the program's marks.
bool is_system_name(std::string_view name);

// The '/'-joined path of `walked` below `folder`, checked as a manifest path.
std::expected<std::string, ManifestError> coffer_path_of(const std::filesystem::path& folder,
                                                         const std::filesystem::path& walked);

// A folder by its device and inode: the same folder whatever path reaches it.
struct FolderIdentity {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  friend bool operator==(const FolderIdentity&, const FolderIdentity&) = default;
};
// The identity of the folder at `path` (links followed); none when it cannot be read.
std::optional<FolderIdentity> folder_identity(const std::filesystem::path& path);

// An entry below the walked folder that cannot be shared as it stands: a
// folder that cannot be listed, a name that is not UTF-8 text, a path over
// the system's length limit, a file that cannot be read.
struct Unshareable {
  std::filesystem::path path;  // in full
  std::string cause;           // plain words: "Lumbrel may not read it"
  friend bool operator==(const Unshareable&, const Unshareable&) = default;
};
using UnshareableSink = std::function<void(Unshareable)>;

// The plain words for why an entry could not be read, listed or named.
std::string unshareable_cause(const platform::error::IoError& error);
inline constexpr std::string_view not_utf8_cause = "its name is not valid UTF-8 text";
inline constexpr std::string_view too_long_cause = "its path is longer than this system allows";

// `text` as the window shows a name it cannot trust: valid UTF-8 as it
// stands, each byte that is not written "\x{e9}", control and direction
// characters written "\u{202e}".
std::string shown_name(std::string_view text);

// Whether `name` may be shared as it stands; the cause when not. A path
// `path_len` bytes long in full is checked against the system's limit.
std::optional<std::string_view> name_unshareable(std::string_view name, std::size_t path_len);

// Calls `visit` with the full path of each file under `folder`, in the order
// the file system lists them; the first error, the visitor's included, ends
// the walk with it. Folders in `left_out` (the program's own data folder
// inside a shared one) are skipped with everything under them. With
// `unshareable`, an entry below `folder` that cannot be listed or named is
// told to it and left out, and the walk goes on; `folder` itself failing
// still ends it.
using WalkVisitor = std::function<std::expected<void, ManifestError>(const std::filesystem::path&)>;
std::expected<void, ManifestError> walk_folder(const std::filesystem::path& folder, const WalkVisitor& visit,
                                               std::span<const FolderIdentity> left_out = {},
                                               const UnshareableSink& unshareable = {});

// `walk_folder` of `folder`'s own entries: each file to `visit`, the full
// path of each folder in it (the left-out ones not) to `folder_seen`,
// nothing below them.
using FolderSeen = std::function<void(const std::filesystem::path&)>;
std::expected<void, ManifestError> list_folder(const std::filesystem::path& folder, const WalkVisitor& visit,
                                               const FolderSeen& folder_seen,
                                               std::span<const FolderIdentity> left_out = {},
                                               const UnshareableSink& unshareable = {});

// The full paths of the files under `folder`, in the order the file system
// lists them.
std::expected<std::vector<std::filesystem::path>, ManifestError> collect_catalogue_walk(
    const std::filesystem::path& folder);

}  // namespace lumbrel_core::manifest
