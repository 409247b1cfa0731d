/*
 * Implements positioned reads and writes over memory, a growable vector and file descriptors;
 * every call brings its own offset, so no reader or writer keeps a position. `read_exact_at` turns
 * the possibly short reads of a source into all or an error. `CoalescingWriter` sits in front of
 * another writer and holds pieces back as sorted runs, so an error from the inner writer can
 * surface in a later call than the one that brought the bytes.
 */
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
      // `done` has not moved, so the same range is asked for again. FileReader does not retry by
      // itself and relies on this.
      if (n.error().kind() == IoErrorKind::Interrupted) continue;
      return std::unexpected(n.error());
    }
    // Zero bytes means the end of the source; going on would loop forever.
    if (*n == 0) return std::unexpected(IoError(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
    done += *n;
  }
  return {};
}

std::expected<std::size_t, IoError> MemReader::read_at(std::uint64_t offset,
                                                       std::span<std::uint8_t> buf) {
  // Tested first so that the subtraction below cannot wrap.
  if (offset >= bytes_.size()) return 0;
  const std::size_t n = std::min<std::uint64_t>(buf.size(), bytes_.size() - offset);
  std::memcpy(buf.data(), bytes_.data() + offset, n);
  return n;
}

std::expected<void, IoError> VecWriter::write_at(std::uint64_t offset,
                                                 std::span<const std::uint8_t> data) {
  // Written as a subtraction because `offset + data.size()` could itself overflow and pass the
  // test.
  if (offset > SIZE_MAX - data.size())
    return std::unexpected(IoError(IoErrorKind::InvalidInput, "offset too large"));
  const std::size_t end = static_cast<std::size_t>(offset) + data.size();
  // Only ever grows, so a write inside the buffer keeps the bytes after it.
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
    // Some data is still left here, so without this exit a write that makes no progress would
    // repeat endlessly.
    if (n == 0) return std::unexpected(IoError(IoErrorKind::Other, "failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, IoError> CoalescingWriter::write_at(std::uint64_t offset,
                                                        std::span<const std::uint8_t> data) {
  if (data.empty()) return {};
  const std::uint64_t end = offset + data.size();
  // `next` is the first run at or after `offset` and `prev` the one before it. Runs are sorted and
  // disjoint, so checking these two is enough. With runs [0, 64) and [128, 192) pending, 64 bytes
  // at 64 touch both, and all three become one run of 192 bytes at 0.
  auto next = runs_.lower_bound(offset);
  auto prev = next == runs_.begin() ? runs_.end() : std::prev(next);
  const bool overlaps_prev = prev != runs_.end() && prev->first + prev->second.size() > offset;
  const bool overlaps_next = next != runs_.end() && next->first < end;
  if (overlaps_prev || overlaps_next) {
    // A rewrite of pending bytes: send everything in order.
    if (auto r = flush(); !r) return r;
    // Written after the flush so that the newer bytes win over the pending ones they overlap.
    return inner_.write_at(offset, data);
  }
  pending_bytes_ += data.size();
  const bool joins_prev = prev != runs_.end() && prev->first + prev->second.size() == offset;
  const bool joins_next = next != runs_.end() && next->first == end;
  if (joins_prev) {
    prev->second.insert(prev->second.end(), data.begin(), data.end());
  } else {
    // From here `prev` is the run that ends with the new data in either case, which the join below
    // relies on. Inserting into a map leaves `next` valid.
    prev = runs_.emplace_hint(next, offset, std::vector<std::uint8_t>(data.begin(), data.end()));
  }
  if (joins_next) {
    prev->second.insert(prev->second.end(), next->second.begin(), next->second.end());
    runs_.erase(next);
  }
  if (pending_bytes_ >= limit_) return flush();
  return {};
}

std::expected<void, IoError> CoalescingWriter::flush() {
  while (!runs_.empty()) {
    auto first = runs_.begin();
    // A run is removed only after its write succeeded, so after a failure it and the later runs
    // stay pending and another flush starts with it again.
    if (auto r = inner_.write_at(first->first, first->second); !r) return r;
    pending_bytes_ -= first->second.size();
    runs_.erase(first);
  }
  return {};
}

}  // namespace platform::bao
