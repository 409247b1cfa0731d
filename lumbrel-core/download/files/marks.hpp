// The two things the program keeps inside a receiving folder: the received
// mark ".lumbrel-received" (the coffer's id, 64 lowercase hex digits, nothing
// else) and the partial folder ".lumbrel-partial" with its empty here mark
// ".lumbrel-here", where received files are written before they move to
// their places.
//
// On Linux a name that begins with "." is hidden, as all of these are, so
// nothing is done to hide them. Every write goes through a descriptor of the
// receiving folder with names resolved beneath it and no link followed, and
// marks are read without following a link or blocking on a FIFO.
//
// Blocking file-system work: call on the blocking pool. No state.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "lumbrel-core/base/coffer_id.hpp"
#include "lumbrel-core/errors/download_error.hpp"
#include "platform/error/io_error.hpp"
#include "platform/fs/file.hpp"

namespace lumbrel_core::download::files {

using errors::DownloadError;
using platform::error::IoError;

inline constexpr std::string_view received_mark_name = ".lumbrel-received";
inline constexpr std::string_view partial_folder_name = ".lumbrel-partial";
inline constexpr std::string_view here_mark_name = ".lumbrel-here";
inline constexpr std::string_view is_a_link = "it is a symbolic link";

// The folder itself as an O_PATH descriptor to resolve names beneath (a link
// at the folder's own path is followed: the user chose that path). While
// the folder is held for a round (held.hpp), a copy of the held descriptor,
// or not-found once the path names another folder or none.
std::expected<platform::fs::File, IoError> open_folder(const std::filesystem::path& folder);

// Makes `rel` below `folder` hold exactly `bytes`: the old file or the
// complete new one is there, also after a crash. Its temporary file is `rel`
// with ".new" appended, created exclusive and no-follow.
std::expected<void, IoError> write_hidden_file_durably(const std::filesystem::path& folder, std::string_view rel,
                                                       std::string_view bytes);

std::expected<void, IoError> write_received_mark(const std::filesystem::path& folder, const CofferId& coffer);

// True only when the mark is a regular file holding exactly this coffer's
// id; any failure answers false.
bool received_mark_matches(const std::filesystem::path& folder, const CofferId& coffer);
// The same in the opened folder `dir`.
bool received_mark_matches_in(const platform::fs::File& dir, const CofferId& coffer);

// Removes the mark when it names this coffer; a mark of another one stays.
void remove_received_mark(const std::filesystem::path& folder, const CofferId& coffer);

// Makes ".lumbrel-partial" and its here mark for a round and returns the
// partial folder's path. With a coffer id the folder must carry its mark
// (else `Io` {folder, not found}, nothing made). A link at the partial
// folder is `RefusedWrite` {".lumbrel-partial", "it is a symbolic link"},
// before and after it is made; a failure to make it or its mark is `Io` on
// the partial folder.
std::expected<std::filesystem::path, DownloadError> prepare_partial_folder(const std::filesystem::path& folder,
                                                                           std::optional<CofferId> coffer);

// Removes ".lumbrel-partial" and what it holds, beneath the folder (a link
// there is removed itself, never followed). Gone already is fine; a folder
// not there is `Io` on it.
std::expected<void, DownloadError> remove_partial_folder(const std::filesystem::path& folder);

}  // namespace lumbrel_core::download::files
