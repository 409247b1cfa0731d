/*
 * Reads a file while holding its disk's turn, taking the turn late and giving it back between
 * reads. Time and bytes of successful reads go into the entry's report. Reads at the limit bypass
 * all of this.
 */
#include "lumbrel-core/disk/turn_reader.hpp"

#include <unistd.h>

#include <cerrno>

#include "lumbrel-core/disk/disk_probe.hpp"

namespace lumbrel_core::disk {

using platform::error::IoError;

std::expected<std::size_t, IoError> DescriptorRead::read(std::span<std::uint8_t> buf) {
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    // A signal before any byte arrived is no failure, so the call is repeated.
    if (errno != EINTR) return std::unexpected(IoError::last_os_error());
  }
}

TurnReader::TurnReader(std::unique_ptr<FileRead> file, TurnTableEntry& entry, std::uint64_t limit, bool uncounted)
    : file_(std::move(file)), entry_(entry), limit_(limit), uncounted_(uncounted) {}

std::expected<std::size_t, IoError> TurnReader::read(std::span<std::uint8_t> buf) {
  if (buf.empty() || position_ >= limit_) {
    auto n = file_->read(buf);
    if (!n) return n;
    // The file is longer than its maker knew: from now on every read is work.
    if (*n > 0) limit_ = std::numeric_limits<std::uint64_t>::max();
    position_ += *n;
    return n;
  }

  TurnReport& r = entry_.report;
  const bool new_counted_file = !counted_file_ && !uncounted_;
  if (new_counted_file && entry_.holds_turn() && r.files >= hand_back_pieces) entry_.give_turn_back();
  if (!entry_.holds_turn()) {
    if (auto taken = entry_.take_turn(); !taken) return std::unexpected(std::move(taken.error()));
  }
  // Counted only once the turn is held, so a stopped wait leaves the file to be counted by a later
  // read.
  if (new_counted_file) {
    counted_file_ = true;
    ++r.files;
  }

  const SteadyClock& steady = entry_.turns->steady();
  // The clock starts after the turn is taken, so waiting and resting are not measured as work.
  const auto t0 = steady.elapsed();
  auto n = file_->read(buf);
  if (!n) return n;
  const auto t1 = steady.elapsed();
  const auto d = t1 > t0 ? t1 - t0 : std::chrono::nanoseconds(0);

  position_ += *n;
  r.held_time += d;
  r.own_bytes = saturating_add(r.own_bytes, *n);
  if (!uncounted_) {
    r.window += d;
    r.bytes = saturating_add(r.bytes, *n);
  }
  if (r.own_bytes >= hand_back_bytes) entry_.give_turn_back();
  return n;
}

}  // namespace lumbrel_core::disk
