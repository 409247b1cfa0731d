// The data folder is the user's alone: coffer names, folder paths,
// receivers' names and records are nobody else's business on a shared
// computer. The folder is made 0700; a folder made by an earlier version
// (under the usual umask: 0755, its files 0644) is tightened at start.
//
// Blocking (file system); called by the state database's opener only.
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

namespace lumbrel_core::store::sqlite {

// Makes `folder` (and missing parents) with mode 0700, or takes group and
// other bits off an existing one and off the entries directly in it
// (links are left alone; what lies deeper is behind the folder). True when
// an existing folder had to be tightened. Fails when the folder cannot be
// made; a mode that cannot be changed is no failure (nothing else here
// needs it).
std::expected<bool, std::error_code> make_private_folder(const std::filesystem::path& folder);

// Creates an empty `file` with mode 0600 when it is missing, so the database
// and the companions SQLite makes beside it (with its mode) start private.
// A failure is left for the database's own open to report.
void create_private_file(const std::filesystem::path& file);

}  // namespace lumbrel_core::store::sqlite
