/*
 * Writes and checks the file that ties a folder to one coffer. Both directions open the file
 * without following a link and compare or store the same to_hex() text, so a marker written here
 * matches for the same id.
 */
#include "lumbrel-core/locks/drive_marker.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "platform/fs/file.hpp"
#include "platform/unicode/text.hpp"
#include "platform/unicode/utf8.hpp"

namespace lumbrel_core::locks {

using platform::fs::Access;
using platform::fs::Create;
using platform::fs::open_no_follow;
using share::error::ShareError;

namespace {

// A marker is 64 bytes; anything far longer cannot be one worth reading.
constexpr std::size_t marker_read_limit = 64 * 1024;

// The text with white space cut from both ends; empty when it is not UTF-8.
std::string_view trimmed_utf8(std::string_view text) {
  if (!platform::unicode::is_valid_utf8(text)) return {};
  return platform::unicode::trim_white_space(text);
}

}  // namespace

std::expected<void, ShareError> write_drive_marker(const std::filesystem::path& folder, const CofferId& coffer_id) {
  const std::filesystem::path marker = folder / drive_marker_name;
  const std::string content = coffer_id.to_hex();
  const auto io_error = [&](platform::error::IoError e) {
    return std::unexpected(ShareError(ShareError::Io{marker, std::move(e)}));
  };
  // An existing marker is opened first and reused, which keeps its attributes. Only NotFound leads
  // to creating one; any other error, such as a link at the name, is returned.
  auto file = open_no_follow(marker, {.access = Access::Write, .create = Create::Never});
  if (!file && file.error().kind() == platform::error::IoErrorKind::NotFound) {
    file = open_no_follow(marker, {.access = Access::ReadWrite, .create = Create::New});
  }
  if (!file) return io_error(std::move(file.error()));
  if (auto ok = file->write_all_at(content, 0); !ok) return io_error(std::move(ok.error()));
  // Overwriting alone would leave the tail of a longer file behind: 94 old bytes would stay 94,
  // and the marker would not match.
  if (auto ok = file->set_len(content.size()); !ok) return io_error(std::move(ok.error()));
  if (auto ok = file->sync_all(); !ok) return io_error(std::move(ok.error()));
  return {};
}

bool drive_marker_matches(const std::filesystem::path& folder, const CofferId& coffer_id) {
  auto file = open_no_follow(folder / drive_marker_name, {.access = Access::Read});
  if (!file) return false;
  // The one extra byte tells a file of exactly the limit from a longer one, which is refused.
  const auto text = file->read_from_start(marker_read_limit + 1);
  if (!text || text->size() > marker_read_limit) return false;
  return trimmed_utf8(*text) == coffer_id.to_hex();
}

}  // namespace lumbrel_core::locks
