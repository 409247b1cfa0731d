// The UDP port a coffer was served on, kept in its cache folder so that its
// next start listens on it again: links carry the sender's direct addresses,
// so a reader holding a link made before a restart finds the coffer again.
//
// Threading: both calls block (file system); run them on the pool for
// blocking work.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/error/io_error.hpp"

namespace lumbrel_app::serving {

inline constexpr std::string_view kept_port_name = "serving-port";

// The port kept in `cache`; none when the file is missing or unreadable, or
// holds anything but a port from 1 to 65535 in decimal digits.
std::optional<std::uint16_t> read_kept_port(const std::filesystem::path& cache);

// Keeps `port` in `cache`, replacing the file in one step (written under
// ".new", then renamed).
std::expected<void, platform::error::IoError> keep_port(const std::filesystem::path& cache, std::uint16_t port);

}  // namespace lumbrel_app::serving
