/*
 * Judges each finished turn and turns the verdict into a rest for the disk. observe takes one of
 * two ways: decide compares the working time with the median of earlier work, while
 * decide_by_counters looks at the traffic of others first. Both get their sample and expected time
 * from measure, and both need two signs in a row to set giving_way_. pause_after runs last, so the
 * returned pause follows the new state.
 */
#include "lumbrel-core/disk/share.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

#include "lumbrel-core/disk/disk_probe.hpp"
#include "platform/log/log.hpp"

namespace lumbrel_core::disk {

namespace {

constexpr std::string_view log_target = "lumbrel_core::disk::share";
constexpr std::string_view seen_target = "lumbrel_core::disk::share::seen";

constexpr std::uint64_t big_file = 1'048'576;
constexpr double smallest_per_file = 0.0002;
constexpr double fastest_bytes_per_second = 1e9;
constexpr std::uint64_t heavy_bytes = 4'194'304;
constexpr std::uint64_t slow_others_ops = 64;
constexpr std::uint32_t lasting_slowness = 64;

double seconds(std::chrono::nanoseconds d) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  return static_cast<double>(whole.count()) + static_cast<double>((d - whole).count()) / 1e9;
}

std::uint64_t whole_ms(std::chrono::nanoseconds d) {
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count()) / 1'000'000;
}

std::uint64_t saturating_ms(double secs) {
  const double ms = secs * 1000.0;
  // Negated so that NaN gives 0 too; the bound below keeps the cast in range, as it would be
  // undefined beyond it.
  if (!(ms > 0)) return 0;
  if (ms >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

std::uint64_t floor_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

void SampleHistory::record(double sample) {
  if (samples_.size() == capacity) samples_.pop_front();
  samples_.push_back(sample);
}

std::optional<double> SampleHistory::median() const {
  if (samples_.size() < 3) return std::nullopt;
  std::vector<double> sorted(samples_.begin(), samples_.end());
  // The floating-point total order, so a stray NaN sorts to one end.
  std::sort(sorted.begin(), sorted.end(), [](double a, double b) {
    // Positive values already order by their bits. For a negative one every bit but the sign is
    // flipped, so -2 sorts before -1. With a NaN present, plain < would break the ordering
    // std::sort requires.
    auto key = [](double v) {
      std::int64_t bits = 0;
      static_assert(sizeof bits == sizeof v);
      __builtin_memcpy(&bits, &v, sizeof bits);
      return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
    };
    return key(a) < key(b);
  });
  return sorted[sorted.size() / 2];
}

std::chrono::nanoseconds DiskShareState::pause_after(std::chrono::nanoseconds held) const {
  using namespace std::chrono_literals;
  if (!giving_way_) return 0ns;
  // Nine parts of rest to one of work leave this program about a tenth of the disk's time. Turns
  // under about 112 ms rest longer in proportion, turns over about 3.3 s shorter.
  const std::chrono::nanoseconds nine = held * 9;
  if (nine < 1s) return 1s;
  if (nine > 30s) return 30s;
  return nine;
}

std::optional<DiskShareState::Measure> DiskShareState::measure(std::uint8_t kind, std::uint64_t files,
                                                               std::uint64_t bytes, double v) {
  Histories& h = histories_[kind & 1];
  double t = 0;
  Measure m{};
  if (files > 0 && bytes / files < big_file) {
    t = static_cast<double>(files);
    m.sample = v / t;
    if (m.sample < smallest_per_file) return std::nullopt;
    m.history = &h.per_file;
  } else if (bytes > 0) {
    t = static_cast<double>(bytes);
    // A product instead of a quotient, so a window of zero is turned away without dividing by it.
    if (t > fastest_bytes_per_second * v) return std::nullopt;
    m.sample = v / t;
    m.history = &h.per_byte;
  } else {
    return std::nullopt;
  }
  if (auto median = m.history->median()) m.expected = *median * t;
  return m;
}

std::chrono::nanoseconds DiskShareState::observe(std::uint8_t kind, std::uint64_t files, std::uint64_t bytes,
                                                 std::chrono::nanoseconds window,
                                                 const std::optional<TurnCounters>& counters) {
  if (counters) {
    decide_by_counters(kind, files, bytes, window, *counters);
  } else {
    decide(kind, files, bytes, window);
  }
  return pause_after(window);
}

void DiskShareState::decide(std::uint8_t kind, std::uint64_t files, std::uint64_t bytes,
                            std::chrono::nanoseconds window) {
  const double v = seconds(window);
  auto m = measure(kind, files, bytes, v);
  if (!m) return;
  const bool before = giving_way_;
  if (m->expected && *m->expected > 0) {
    const double ratio = v / *m->expected;
    long_count_ = giving_way_ && ratio >= 2.5 ? long_count_ + 1 : 0;
    // giving_way_ is still the old flag here. Slow turns stay out of the history so that they do
    // not raise the median they are judged by. Only from the 64th in a row while giving way are
    // they learned.
    if ((!giving_way_ && ratio <= 3) || (giving_way_ && ratio >= 2.5 && long_count_ >= lasting_slowness)) {
      m->history->record(m->sample);
    }
    // Between 2.5 and 3 the flag keeps its value, so it does not flap: with 100 ms expected, 310
    // ms twice sets it, 260 ms keeps it and 240 ms clears it.
    if (ratio > 3) {
      ++slow_count_;
      if (slow_count_ >= 2) giving_way_ = true;
    } else {
      slow_count_ = 0;
      if (ratio < 2.5) giving_way_ = false;
    }
  } else if (!giving_way_) {
    m->history->record(m->sample);
  } else {
    // Without a median there is no ratio to clear the turn, so it is only counted until the count
    // reaches 64.
    ++long_count_;
    if (long_count_ >= lasting_slowness) m->history->record(m->sample);
  }
  if (giving_way_ != before) {
    LOG_DEBUG(log_target, "the disk is shared differently",
              {{"giving_way", giving_way_},
               {"window_ms", whole_ms(window)},
               {"expected_ms", saturating_ms(m->expected.value_or(0))},
               {"files", files},
               {"bytes", bytes}});
  }
}

void DiskShareState::decide_by_counters(std::uint8_t kind, std::uint64_t files, std::uint64_t bytes,
                                        std::chrono::nanoseconds window, const TurnCounters& c) {
  // Own bytes count only as far as c.first covers them. With first 10 MiB, second 5 MiB and own 10
  // MiB, others get 5 MiB, which is heavy: at least 4 MiB and at least a quarter of ours.
  const std::uint64_t ours = std::min(c.first, c.own);
  const std::uint64_t others = floor_sub(saturating_add(c.first, c.second), ours);
  // Estimates the own operations as one per 64 KiB and two per file: 10 MiB without files gives
  // 160, so 200 seen leave 40 to others, under the 64 that count.
  const std::uint64_t ours_ops = saturating_add(ours / 65'536, saturating_mul(2, files));
  const std::uint64_t others_ops = floor_sub(c.ops, ours_ops);
  const bool heavy = others >= heavy_bytes && saturating_mul(others, 4) >= ours;

  const double v = seconds(window);
  std::optional<Measure> m;
  std::optional<double> ratio;
  if (ours >= heavy_bytes) {
    m = measure(kind, files, bytes, v);
    if (m && m->expected && *m->expected > 0) ratio = v / *m->expected;
  }
  const bool before = giving_way_;
  if (heavy) {
    ++shared_count_;
    if (shared_count_ >= 2) giving_way_ = true;
  } else {
    const bool slow_with_others = ratio && *ratio > 3 && others_ops >= slow_others_ops;
    // Slow work with few foreign operations is still recorded, since others do not explain it.
    if (ours >= heavy_bytes && !slow_with_others && m) m->history->record(m->sample);
    if (slow_with_others) {
      ++shared_count_;
      if (shared_count_ >= 2) giving_way_ = true;
    } else {
      shared_count_ = 0;
      giving_way_ = false;
    }
  }
  if (giving_way_ != before) {
    LOG_DEBUG(seen_target, "the disk is shared differently (kernel's counters)",
              {{"giving_way", giving_way_},
               {"window_ms", whole_ms(window)},
               {"ratio", ratio.value_or(0.0)},
               {"ours", ours},
               {"others", others},
               {"disk_ops", c.ops},
               {"ours_ops", ours_ops},
               {"files", files}});
  }
}

}  // namespace lumbrel_core::disk
