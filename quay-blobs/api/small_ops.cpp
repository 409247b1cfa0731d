/*
 * Turns bytes into a short printable mark, and reads the last recorded size out of an open sizes
 * file. Neither keeps state, and the file's own read position is left alone.
 */
#include "quay-blobs/api/small_ops.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/blake3/blake3.hpp"
#include "platform/unicode/utf8.hpp"

namespace quay_blobs::api {

using platform::error::IoError;
using platform::error::IoErrorKind;

namespace {

// The order fixes what a given digest prints as; moving or adding an entry changes existing
// fingerprints.
constexpr std::array<char32_t, 63> emoji = {
    0x1F600, 0x1F602, 0x1F60D, 0x1F60E, 0x1F622, 0x1F621, 0x1F631, 0x1F634,  //
    0x1F913, 0x1F914, 0x1F917, 0x1F922, 0x1F921, 0x1F916, 0x1F47D, 0x1F47E,  //
    0x1F47B, 0x1F480, 0x1F4A9, 0x2665,  0x1F4A5, 0x1F4A6, 0x1F4A8, 0x1F4AB,  //
    0x1F4AC, 0x1F4AD, 0x1F4B0, 0x1F4B3, 0x1F4BC, 0x1F4C8, 0x1F4C9, 0x1F4CD,  //
    0x1F4E2, 0x1F4E6, 0x1F4F1, 0x1F4F7, 0x1F4FA, 0x1F383, 0x1F384, 0x1F389,  //
    0x1F38B, 0x1F38D, 0x1F392, 0x1F393, 0x1F396, 0x1F3A4, 0x1F3A7, 0x1F3AE,  //
    0x1F3B0, 0x1F3B2, 0x1F3B3, 0x1F3B4, 0x1F3B5, 0x1F3B7, 0x1F3B8, 0x1F3B9,  //
    0x1F3BA, 0x1F3BB, 0x1F3BC, 0x1F3C0, 0x1F3C1, 0x1F3C6, 0x1F3C8,
};

}  // namespace

std::string path_emoji_fingerprint(std::span<const std::uint8_t> bytes) {
  const auto digest = platform::blake3::hash(bytes);
  std::string out;
  // A digest byte of 175 picks entry 175 % 63 = 49.
  for (std::size_t i = 0; i < 3; ++i) platform::unicode::append_utf8(out, emoji[digest[i] % emoji.size()]);
  return out;
}

std::expected<std::uint64_t, IoError> file_read_exact_at(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::last_os_error());
  const auto len = static_cast<std::uint64_t>(st.st_size);
  // Also keeps the subtraction below from wrapping.
  if (len < 8) return 0;
  // Skips an incomplete tail: 17 bytes give 17 - 1 - 8 = 8, the start of the second slot.
  const std::uint64_t at = len - len % 8 - 8;
  std::array<std::uint8_t, 8> buf{};
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(at + got));
    if (n < 0) {
      // Interrupted before reading anything; try the same range again.
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    // The file became shorter after fstat measured it.
    if (n == 0) return std::unexpected(IoError(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
    got += static_cast<std::size_t>(n);
  }
  std::uint64_t size = 0;
  // Shifts fix the byte order whatever the host's.
  for (std::size_t i = 0; i < 8; ++i) size |= static_cast<std::uint64_t>(buf[i]) << (8 * i);
  return size;
}

}  // namespace quay_blobs::api
