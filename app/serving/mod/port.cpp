/*
 * Reads and replaces the small text file that holds a coffer's port. Reading answers none for
 * whatever is not a plain port number, so a caller need not tell a missing file from a damaged
 * one.
 */
#include "app/serving/mod/port.hpp"

#include <fcntl.h>

#include <cerrno>
#include <charconv>
#include <string>

#include "platform/fs/beneath.hpp"
#include "platform/fs/file.hpp"

namespace lumbrel_app::serving {

namespace {

// Longer than any port with its line end: such a file is not ours.
constexpr std::size_t read_limit = 8;

}  // namespace

std::optional<std::uint16_t> read_kept_port(const std::filesystem::path& cache) {
  auto file = platform::fs::open_no_follow(cache / kept_port_name, {});
  if (!file) return std::nullopt;
  auto text = file->read_from_start(read_limit);
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  // One line end is dropped; in "80\n\n" the second stays and is refused below.
  if (digits.ends_with('\n')) digits.remove_suffix(1);
  // Five digits give at most 99999, so the value cannot overflow.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars stops at the first character that is no digit: "8o" parses as 8, but `end` falls
  // short of the text.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::expected<void, platform::error::IoError> keep_port(const std::filesystem::path& cache, std::uint16_t port) {
  int fd;
  do {
    fd = ::open(cache.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(platform::error::IoError::last_os_error());
  const platform::fs::File folder(fd);
  return platform::fs::replace_durably_beneath(folder.fd(), std::string(kept_port_name), std::to_string(port) + "\n");
}

}  // namespace lumbrel_app::serving
