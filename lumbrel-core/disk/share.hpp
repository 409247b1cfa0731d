// DiskShare: judges from the program's own disk work whether a disk is
// shared with another program, and how long the disk must rest after a turn
// so that the other program gets it.
//
// Each kind of work (0: hashing reads, 1: serving reads) keeps its own
// histories of seconds per file and per byte, so different sorts of work are
// never compared. Work much slower than usual twice in a row (or, with the
// kernel's counters, others' heavy traffic twice in a row) starts giving
// way: after each turn the disk rests nine times the turn's working time,
// between 1 s and 30 s. Work back near its usual speed stops it.
//
// Not thread-safe: a `DiskShareState` belongs to one `DiskTurns` record and
// is only called under that record's lock. `giving_way` reads one flag.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

namespace lumbrel_core::disk {

// What the kernel's counters saw over one turn: the differences of the
// three `DiskCounts` totals, and the bytes the program's own turn moved.
struct TurnCounters {
  std::uint64_t ops = 0;
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  std::uint64_t own = 0;
};

class DiskShare {
 public:
  virtual ~DiskShare() = default;
  // Accounts one finished piece of work and returns the pause the disk now
  // keeps after it (what `pause_after(window)` gives with the new state).
  virtual std::chrono::nanoseconds observe(std::uint8_t kind, std::uint64_t files, std::uint64_t bytes,
                                           std::chrono::nanoseconds window,
                                           const std::optional<TurnCounters>& counters) = 0;
  // While giving way: held × 9 within [1 s, 30 s]; otherwise zero.
  virtual std::chrono::nanoseconds pause_after(std::chrono::nanoseconds held) const = 0;
  virtual bool giving_way() const = 0;
};

// At most 16 samples, oldest first.
class SampleHistory {
 public:
  static constexpr std::size_t capacity = 16;
  void record(double sample);
  // None below 3 samples; else the sample at n / 2 of the sorted copy (the
  // upper middle one for an even count).
  std::optional<double> median() const;
  const std::deque<double>& samples() const { return samples_; }

 private:
  std::deque<double> samples_;
};

class DiskShareState final : public DiskShare {
 public:
  std::chrono::nanoseconds observe(std::uint8_t kind, std::uint64_t files, std::uint64_t bytes,
                                   std::chrono::nanoseconds window,
                                   const std::optional<TurnCounters>& counters) override;
  std::chrono::nanoseconds pause_after(std::chrono::nanoseconds held) const override;
  bool giving_way() const override { return giving_way_; }

  const SampleHistory& per_file(std::uint8_t kind) const { return histories_[kind & 1].per_file; }
  const SampleHistory& per_byte(std::uint8_t kind) const { return histories_[kind & 1].per_byte; }

 private:
  struct Histories {
    SampleHistory per_file;
    SampleHistory per_byte;
  };
  struct Measure {
    SampleHistory* history;
    double sample;
    std::optional<double> expected;  // seconds
  };
  std::optional<Measure> measure(std::uint8_t kind, std::uint64_t files, std::uint64_t bytes, double window_s);
  void decide(std::uint8_t kind, std::uint64_t files, std::uint64_t bytes, std::chrono::nanoseconds window);
  void decide_by_counters(std::uint8_t kind, std::uint64_t files, std::uint64_t bytes,
                          std::chrono::nanoseconds window, const TurnCounters& counters);

  std::array<Histories, 2> histories_;
  std::uint32_t slow_count_ = 0;
  std::uint32_t shared_count_ = 0;
  std::uint32_t long_count_ = 0;
  bool giving_way_ = false;
};

}  // namespace lumbrel_core::disk
