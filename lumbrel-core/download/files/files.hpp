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
#include <string_view>

#include "lumbrel-core/base/file_stamp.hpp"
#include "lumbrel-core/errors/download_error.hpp"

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

// The place of `coffer_path` below `folder`, each piece of the way and the
// place itself probed (nothing past a missing piece), or `RefusedWrite`
// {escaped coffer path, "it would pass through a symbolic link"}. The
// folder itself is not probed.
std::expected<std::filesystem::path, DownloadError> place_below_folder(const std::filesystem::path& folder,
                                                                       std::string_view coffer_path);

// The refusal `place_below_folder` gives.
DownloadError refused_through_link(std::string_view coffer_path);

}  // namespace lumbrel_core::download::files
