// Received files on disk: what a file looked like when last seen, and the
// refusal of any place whose way passes through a symbolic link.
//
// A received file is only ever written below its receiving folder, so every
// way from that folder to a place is walked without following links: a link
// planted on the way could send a write anywhere.
//
// Blocking file-system work: call on the blocking pool. No state; thread-safe.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "lumbrel-core/base/file_stamp.hpp"
#include "lumbrel-core/errors/download_error.hpp"
#include "platform/fs/file.hpp"

namespace lumbrel_core::download::files {

using errors::DownloadError;

inline constexpr std::string_view through_link = "it would pass through a symbolic link";

// A file as last seen, stamped the same way as on the sending side.
using base::FileStamp;
using base::file_stamp_of;
using base::stamp_still_matches;

enum class LinkProbe { IsLink, NotLink, Missing };

// The path itself, links not followed: `Missing` when it is not found,
// `NotLink` also when it cannot be examined for another reason.
LinkProbe probe_link(const std::filesystem::path& path);
// The same for `rel` beneath the opened folder `dirfd` (the pieces before
// the last are followed: the walk probes each of them first).
LinkProbe probe_link_at(int dirfd, const std::string& rel);

// The place of `coffer_path` below `folder`, each piece of the way and the
// place itself probed (nothing past a missing piece), or `RefusedWrite`
// {escaped coffer path, "it would pass through a symbolic link"}. The
// folder itself is not probed; the pieces are probed beneath it as
// `open_folder` opens it.
std::expected<std::filesystem::path, DownloadError> place_below_folder(const std::filesystem::path& folder,
                                                                       std::string_view coffer_path);

// Places of many coffer paths below one folder, as `place_below_folder`
// finds each, with every folder of the way probed once for the walk's life
// and the places themselves every time. The folder is opened (the held one
// during a round) when the walk starts. One thread at a time; a walk lives
// as long as one group of checks, since what it learnt of a folder ages.
class PlaceWalk {
 public:
  explicit PlaceWalk(const std::filesystem::path& folder);

  // As `place_below_folder` gives it.
  std::expected<std::filesystem::path, DownloadError> place(std::string_view coffer_path);
  // The same for the folders of the way alone, the place itself not probed.
  std::expected<void, DownloadError> folders_of(std::string_view coffer_path);

 private:
  std::expected<std::filesystem::path, DownloadError> walk(std::string_view coffer_path, bool probe_place);

  std::filesystem::path folder_;
  std::optional<platform::fs::File> dir_;  // none: the folder did not open, nothing below it is probed
  std::map<std::string, LinkProbe, std::less<>> probed_;  // the folders of the way, by coffer-path prefix
};

// The folder a landing below `folder` was not allowed to write in (made
// read-only, or not the receiver's), shown relative to `folder` and escaped
// ("" for `folder` itself), when `error` is such a refusal: it costs that
// file alone. Refusals in the partial folder are not: they stop the round.
std::optional<std::string> not_writable_place(const DownloadError& error, const std::filesystem::path& folder);

// The refusal `place_below_folder` gives.
DownloadError refused_through_link(std::string_view coffer_path);

}  // namespace lumbrel_core::download::files
