#include "lumbrel-core/locks/drive_marker.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "platform/fs/file.hpp"

namespace lumbrel_core::locks {

using platform::fs::Access;
using platform::fs::Create;
using platform::fs::open_no_follow;
using share::error::ShareError;

namespace {

// A marker is 64 bytes; anything far longer cannot be one worth reading.
constexpr std::size_t marker_read_limit = 64 * 1024;

// Decodes the UTF-8 scalar at `s[i]`, advancing `i`; nullopt when invalid.
std::optional<char32_t> next_scalar(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len;
  char32_t cp;
  char32_t min;
  if (b0 < 0x80) {
    ++i;
    return b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (i + len > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += len;
  return cp;
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The text with white space cut from both ends; empty when it is not UTF-8.
std::string_view trimmed_utf8(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool seen_content = false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const auto c = next_scalar(text, i);
    if (!c) return {};
    if (!is_white_space(*c)) {
      if (!seen_content) begin = at;
      seen_content = true;
      end = i;
    }
  }
  return seen_content ? text.substr(begin, end - begin) : std::string_view();
}

}  // namespace

std::expected<void, ShareError> write_drive_marker(const std::filesystem::path& folder, const CofferId& coffer_id) {
  const std::filesystem::path marker = folder / drive_marker_name;
  const std::string content = coffer_id.to_hex();
  const auto io_error = [&](platform::error::IoError e) {
    return std::unexpected(ShareError(ShareError::Io{marker, std::move(e)}));
  };
  auto file = open_no_follow(marker, {.access = Access::Write, .create = Create::Never});
  if (!file && file.error().kind() == platform::error::IoErrorKind::NotFound) {
    file = open_no_follow(marker, {.access = Access::ReadWrite, .create = Create::New});
  }
  if (!file) return io_error(std::move(file.error()));
  if (auto ok = file->write_all_at(content, 0); !ok) return io_error(std::move(ok.error()));
  if (auto ok = file->set_len(content.size()); !ok) return io_error(std::move(ok.error()));
  if (auto ok = file->sync_all(); !ok) return io_error(std::move(ok.error()));
  return {};
}

bool drive_marker_matches(const std::filesystem::path& folder, const CofferId& coffer_id) {
  auto file = open_no_follow(folder / drive_marker_name, {.access = Access::Read});
  if (!file) return false;
  const auto text = file->read_from_start(marker_read_limit + 1);
  if (!text || text->size() > marker_read_limit) return false;
  return trimmed_utf8(*text) == coffer_id.to_hex();
}

}  // namespace lumbrel_core::locks
