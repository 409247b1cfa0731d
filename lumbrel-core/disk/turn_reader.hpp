// TurnReader: a file read inside the disk turns of its table entry. Each
// read up to `limit` takes the entry's turn when it has none and adds its
// duration and bytes to the entry's report; the turn is given back before
// the first read of a 65th counted file and after the read that brings it
// to 64 MiB.
//
// `uncounted` reads (a second pass over a file already counted) still hold
// the turn and add to `held_time` and `own_bytes`, but are not counted as
// work: the disk's speed is judged from counted work only.
//
// Thread-compatible, like its table; its reads block (turns wait and rest).
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <span>

#include "lumbrel-core/disk/table.hpp"
#include "platform/error/io_error.hpp"

namespace lumbrel_core::disk {

// What a `TurnReader` reads: up to buf.size() bytes at the file's position,
// 0 at its end.
class FileRead {
 public:
  virtual ~FileRead() = default;
  virtual std::expected<std::size_t, platform::error::IoError> read(std::span<std::uint8_t> buf) = 0;
};

// An open file descriptor, borrowed (its owner keeps it open while it is
// read), read from its current position; interrupted reads are retried.
class DescriptorRead final : public FileRead {
 public:
  explicit DescriptorRead(int fd) : fd_(fd) {}
  std::expected<std::size_t, platform::error::IoError> read(std::span<std::uint8_t> buf) override;

 private:
  int fd_;
};

class TurnReader {
 public:
  // `entry` (of the file's disk, from `turn_table_enter`) must outlive the
  // reader; reads at or past `limit` take no turn.
  TurnReader(std::unique_ptr<FileRead> file, TurnTableEntry& entry,
             std::uint64_t limit = std::numeric_limits<std::uint64_t>::max(), bool uncounted = false);

  // Bytes read into `buf` (0 at the end), or the stop's error while waiting
  // for a turn, or the read's error (the turn is kept).
  std::expected<std::size_t, platform::error::IoError> read(std::span<std::uint8_t> buf);

  FileRead& file() { return *file_; }
  std::uint64_t position() const { return position_; }
  std::uint64_t limit() const { return limit_; }

 private:
  std::unique_ptr<FileRead> file_;
  TurnTableEntry& entry_;
  std::uint64_t limit_;
  std::uint64_t position_ = 0;
  bool counted_file_ = false;
  bool uncounted_;
};

}  // namespace lumbrel_core::disk
