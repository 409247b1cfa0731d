#include "platform/bao/io.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform::bao {

using platform::error::IoErrorKind;

std::expected<void, IoError> read_exact_at(ReadAt& source, std::uint64_t offset,
                                           std::span<std::uint8_t> buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    auto n = source.read_at(offset + done, buf.subspan(done));
    if (!n) {
      if (n.error().kind() == IoErrorKind::Interrupted) continue;
      return std::unexpected(n.error());
    }
    if (*n == 0) return std::unexpected(IoError(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
    done += *n;
  }
  return {};
}

std::expected<std::size_t, IoError> MemReader::read_at(std::uint64_t offset,
                                                       std::span<std::uint8_t> buf) {
  if (offset >= bytes_.size()) return 0;
  const std::size_t n = std::min<std::uint64_t>(buf.size(), bytes_.size() - offset);
  std::memcpy(buf.data(), bytes_.data() + offset, n);
  return n;
}

std::expected<void, IoError> VecWriter::write_at(std::uint64_t offset,
                                                 std::span<const std::uint8_t> data) {
  if (offset > SIZE_MAX - data.size())
    return std::unexpected(IoError(IoErrorKind::InvalidInput, "offset too large"));
  const std::size_t end = static_cast<std::size_t>(offset) + data.size();
  if (out_.size() < end) out_.resize(end);
  std::memcpy(out_.data() + offset, data.data(), data.size());
  return {};
}

std::expected<std::size_t, IoError> FileReader::read_at(std::uint64_t offset,
                                                        std::span<std::uint8_t> buf) {
  const ssize_t n = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(offset));
  if (n < 0) return std::unexpected(IoError::last_os_error());
  return static_cast<std::size_t>(n);
}

std::expected<void, IoError> FileWriter::write_at(std::uint64_t offset,
                                                  std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done,
                               static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    if (n == 0) return std::unexpected(IoError(IoErrorKind::Other, "failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace platform::bao
