// The byte sources and sinks that verified streaming reads and writes: data
// and outboards held in memory or in files, read and written at offsets, so
// that nothing needs a whole blob in memory.
//
// Implementations are used from one thread at a time unless they say more.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "platform/error/io_error.hpp"

namespace platform::bao {

using platform::error::IoError;

class ReadAt {
 public:
  virtual ~ReadAt() = default;
  // Reads up to buf.size() bytes at `offset`; returns how many were read,
  // 0 at or past the end.
  virtual std::expected<std::size_t, IoError> read_at(std::uint64_t offset,
                                                      std::span<std::uint8_t> buf) = 0;
};

// A source that lends its bytes instead of copying them out.
class ViewAt {
 public:
  virtual ~ViewAt() = default;
  // Exactly `len` bytes at `offset`, valid at least until the next call;
  // a range past the end is an error.
  virtual std::expected<std::span<const std::uint8_t>, IoError> view_at(std::uint64_t offset,
                                                                       std::size_t len) = 0;

  // A whole chunk group [offset, offset + len) that this source holds as
  // already checked against the tree of the walk it serves (a group it was
  // told of by `group_checked` in a walk of the same tree), lent as `view_at`
  // lends; the walk hands it out without hashing it again. Nothing when the
  // source holds none: the walk then views the group and checks it.
  virtual std::optional<std::span<const std::uint8_t>> checked_view_at(std::uint64_t /*offset*/,
                                                                       std::size_t /*len*/) {
    return std::nullopt;
  }
  // Told once the whole group [offset, offset + view.size()), as the last
  // `view_at` lent it, matched the tree.
  virtual void group_checked(std::uint64_t /*offset*/, std::span<const std::uint8_t> /*view*/) {}
};

class WriteAt {
 public:
  virtual ~WriteAt() = default;
  // Writes all of `data` at `offset`.
  virtual std::expected<void, IoError> write_at(std::uint64_t offset,
                                                std::span<const std::uint8_t> data) = 0;
};

// Fills `buf` from `offset`, repeating short reads and retrying interrupted
// ones; an end before it is full fails with kind UnexpectedEof, "failed to
// fill whole buffer".
std::expected<void, IoError> read_exact_at(ReadAt& source, std::uint64_t offset,
                                           std::span<std::uint8_t> buf);

// Bytes in memory, borrowed.
class MemReader final : public ReadAt {
 public:
  explicit MemReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::expected<std::size_t, IoError> read_at(std::uint64_t offset,
                                              std::span<std::uint8_t> buf) override;

 private:
  std::span<const std::uint8_t> bytes_;
};

// A growable buffer, borrowed; writes past its end extend it with zeros
// in between.
class VecWriter final : public WriteAt {
 public:
  explicit VecWriter(std::vector<std::uint8_t>& out) : out_(out) {}
  std::expected<void, IoError> write_at(std::uint64_t offset,
                                        std::span<const std::uint8_t> data) override;

 private:
  std::vector<std::uint8_t>& out_;
};

// An open file descriptor, borrowed (the caller closes it). Positioned reads
// and writes only, so several readers may share one descriptor.
class FileReader final : public ReadAt {
 public:
  explicit FileReader(int fd) : fd_(fd) {}
  std::expected<std::size_t, IoError> read_at(std::uint64_t offset,
                                              std::span<std::uint8_t> buf) override;

 private:
  int fd_;
};

class FileWriter final : public WriteAt {
 public:
  explicit FileWriter(int fd) : fd_(fd) {}
  // Repeats partial writes and retries interrupted ones; a write that writes
  // nothing fails with kind Other, "failed to write whole buffer".
  std::expected<void, IoError> write_at(std::uint64_t offset,
                                        std::span<const std::uint8_t> data) override;

 private:
  int fd_;
};

// Gathers small writes (an outboard's 64-byte records, which arrive out of
// order) and hands them to `inner` as few large writes: neighbouring pieces
// are joined, and everything pending goes out once `limit` bytes wait or on
// `flush`. Call `flush` before the file is closed; dropping the writer
// loses what is pending.
class CoalescingWriter final : public WriteAt {
 public:
  explicit CoalescingWriter(WriteAt& inner, std::size_t limit = 1 << 20)
      : inner_(inner), limit_(limit) {}
  std::expected<void, IoError> write_at(std::uint64_t offset,
                                        std::span<const std::uint8_t> data) override;
  std::expected<void, IoError> flush();

 private:
  WriteAt& inner_;
  std::size_t limit_;
  std::size_t pending_bytes_ = 0;
  // Runs of pending bytes by their offset; runs never overlap or touch.
  std::map<std::uint64_t, std::vector<std::uint8_t>> runs_;
};

}  // namespace platform::bao
