#include "lumbrel-core/disk/table.hpp"

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "lumbrel-core/disk/testing/fakes.hpp"
#include "lumbrel-core/disk/turn_reader.hpp"
#include "platform/fs/file.hpp"
#include "platform/fs/testing/temp_dir.hpp"

namespace lumbrel_core::disk {
namespace {

using namespace std::chrono_literals;
using platform::error::IoError;

const DiskId disk_a = DiskId::Dev{1};
const DiskId disk_b = DiskId::Dev{2};

// A file of `size` bytes whose every read takes `per_read` on the fake clock;
// it fills nothing, so huge reads cost no memory traffic.
class TimedFile final : public FileRead {
 public:
  TimedFile(std::uint64_t size, std::chrono::nanoseconds per_read, testing::FakeSteadyClock& clock)
      : left_(size), per_read_(per_read), clock_(clock) {}
  std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buf) override {
    clock_.advance(per_read_);
    if (fail_) return std::unexpected(IoError::from_errno(EIO));
    const std::size_t n = std::min<std::uint64_t>(left_, buf.size());
    left_ -= n;
    return n;
  }
  bool fail_ = false;

 private:
  std::uint64_t left_;
  std::chrono::nanoseconds per_read_;
  testing::FakeSteadyClock& clock_;
};

struct Task {
  std::shared_ptr<testing::FakeSteadyClock> clock = std::make_shared<testing::FakeSteadyClock>();
  std::shared_ptr<testing::FakeDiskCounters> counters = std::make_shared<testing::FakeDiskCounters>();
  DiskRegistry registry{clock, counters};
  std::atomic<bool> stopped{false};
  TurnTable table{registry, [this]() -> std::optional<IoError> {
                    if (stopped) return IoError::from_errno(ECANCELED);
                    return std::nullopt;
                  },
                  TurnClass::Background};

  DiskTurns::State disk(const DiskId& id) {
    auto turns = registry.disk_turns_for(id);
    std::lock_guard lock(turns->mutex);
    return turns->state;
  }
  TurnReader reader(const DiskId& id, std::uint64_t size, std::uint64_t limit = UINT64_MAX, bool uncounted = false) {
    return TurnReader(std::make_unique<TimedFile>(size, 10ms, *clock), turn_table_enter(table, id), limit, uncounted);
  }
  const TurnReport& report(const DiskId& id) { return table.entries().at(id).report; }
};

std::size_t read_all(TurnReader& reader, std::size_t chunk) {
  std::vector<std::uint8_t> buf(chunk);
  std::size_t total = 0;
  for (;;) {
    auto n = reader.read(buf);
    EXPECT_TRUE(n.has_value());
    if (!n || *n == 0) return total;
    total += *n;
  }
}

TEST(TurnTable, ReadsShareOneTurnPerDiskAndMovingOnGivesItBack) {
  Task t;
  t.counters->set(disk_a, DiskCounts{10, 100, 0});
  TurnReader first = t.reader(disk_a, 300);
  EXPECT_EQ(read_all(first, 100), 300u);
  TurnReader second = t.reader(disk_a, 50, UINT64_MAX, /*uncounted=*/true);
  EXPECT_EQ(read_all(second, 100), 50u);

  const TurnReport& a = t.report(disk_a);
  EXPECT_EQ(a.snapshot_state, 1u);
  EXPECT_EQ(a.snapshot, (DiskCounts{10, 100, 0}));
  EXPECT_EQ(a.files, 1u);          // the uncounted reader adds no file,
  EXPECT_EQ(a.bytes, 300u);        // no bytes
  EXPECT_EQ(a.window, 40ms);       // and no working time (4 reads counted, the last one at the end),
  EXPECT_EQ(a.own_bytes, 350u);    // but holds the turn all the same
  EXPECT_EQ(a.held_time, 60ms);
  EXPECT_EQ(a.kind, 0u);
  EXPECT_EQ(t.disk(disk_a).grants, 1u);
  EXPECT_TRUE(t.disk(disk_a).held);

  // Moving to disk B gives A's turn back first, its counters finished.
  t.counters->set(disk_a, DiskCounts{15, 400, 30});
  TurnReader on_b = t.reader(disk_b, 10);
  EXPECT_FALSE(t.disk(disk_a).held);
  EXPECT_FALSE(t.table.entries().at(disk_a).holds_turn());
  EXPECT_EQ(a.differences, (DiskCounts{5, 300, 30}));
  EXPECT_EQ(a.readings, 1u);
  EXPECT_EQ(t.disk(disk_a).observations, 1u);

  // B has no counters: its turn is taken without a snapshot.
  EXPECT_EQ(read_all(on_b, 10), 10u);
  EXPECT_EQ(t.report(disk_b).snapshot_state, 0u);
  EXPECT_TRUE(t.report(disk_b).counters_broken);
  EXPECT_TRUE(t.disk(disk_b).held);
  drop_turn_table(t.table);
  EXPECT_FALSE(t.disk(disk_b).held);
  // Judged without counters from its counted work: 1 file in two reads.
  EXPECT_EQ(t.disk(disk_b).share.per_file(0).samples(), (std::deque<double>{0.02}));
  EXPECT_TRUE(t.table.entries().empty());
  EXPECT_EQ(t.table.current_disk(), std::nullopt);
}

TEST(TurnTable, HandsTheTurnBackAtTheSixtyFifthFileOrAtSixtyFourMebibytes) {
  Task t;
  for (std::uint64_t i = 0; i < hand_back_pieces; ++i) {
    TurnReader r = t.reader(disk_a, 10);
    EXPECT_EQ(read_all(r, 10), 10u);
  }
  TurnReader again = t.reader(disk_a, 10, UINT64_MAX, /*uncounted=*/true);
  EXPECT_EQ(read_all(again, 10), 10u);  // not a new counted file: keeps the turn
  EXPECT_EQ(t.disk(disk_a).grants, 1u);
  TurnReader sixty_fifth = t.reader(disk_a, 10);
  std::vector<std::uint8_t> buf(10);
  ASSERT_TRUE(sixty_fifth.read(buf).has_value());
  EXPECT_EQ(t.disk(disk_a).grants, 2u);
  EXPECT_EQ(t.report(disk_a).files, 1u);

  Task big;
  TurnReader r = big.reader(disk_a, 2 * hand_back_bytes);
  std::vector<std::uint8_t> mib(1 << 20);
  for (std::uint64_t read = mib.size(); read < hand_back_bytes; read += mib.size()) {
    ASSERT_TRUE(r.read(mib).has_value());
    EXPECT_TRUE(big.disk(disk_a).held);
  }
  ASSERT_TRUE(r.read(mib).has_value());
  EXPECT_FALSE(big.disk(disk_a).held);  // given back right after the read that reached 64 MiB
  ASSERT_TRUE(r.read(mib).has_value());
  EXPECT_EQ(big.disk(disk_a).grants, 2u);
  EXPECT_EQ(big.report(disk_a).own_bytes, mib.size());
  EXPECT_EQ(big.report(disk_a).files, 0u);  // the same file is not counted twice
}

TEST(TurnTable, ReadsAtOrPastTheLimitTakeNoTurnUntilTheFileProvesLonger) {
  Task t;
  TurnReader r = t.reader(disk_a, 30, /*limit=*/10);
  std::vector<std::uint8_t> buf(10);
  ASSERT_EQ(r.read(std::span<std::uint8_t>()), 0u);
  EXPECT_EQ(t.disk(disk_a).grants, 0u);  // an empty buffer takes no turn
  ASSERT_EQ(r.read(buf), 10u);
  EXPECT_EQ(t.report(disk_a).own_bytes, 10u);
  ASSERT_EQ(r.read(buf), 10u);  // past the limit: no turn, not counted
  EXPECT_EQ(t.report(disk_a).own_bytes, 10u);
  EXPECT_EQ(r.limit(), UINT64_MAX);  // it returned data: the limit is lifted
  ASSERT_EQ(r.read(buf), 10u);
  EXPECT_EQ(t.report(disk_a).own_bytes, 20u);
  EXPECT_EQ(r.position(), 30u);
}

TEST(TurnTable, StopsAndReadErrors) {
  Task t;
  auto turns = t.registry.disk_turns_for(disk_a);
  auto other = take_disk_turn(*turns, TurnClass::Foreground, [] { return std::optional<IoError>(); });
  ASSERT_TRUE(other.has_value());
  t.stopped = true;
  TurnReader r = t.reader(disk_a, 10);
  std::vector<std::uint8_t> buf(10);
  auto stopped = r.read(buf);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), IoError::from_errno(ECANCELED));
  EXPECT_TRUE(t.disk(disk_a).queue.empty());  // the ticket was withdrawn
  return_disk_turn(*turns, std::nullopt);

  // A failing read keeps the turn until the table ends.
  t.stopped = false;
  auto file = std::make_unique<TimedFile>(10, 1ms, *t.clock);
  file->fail_ = true;
  TurnReader failing(std::move(file), turn_table_enter(t.table, disk_a));
  ASSERT_FALSE(failing.read(buf).has_value());
  EXPECT_TRUE(t.disk(disk_a).held);
  EXPECT_EQ(t.report(disk_a).own_bytes, 0u);
}

TEST(TurnTable, DroppingTheTableGivesBackItsTurn) {
  auto clock = std::make_shared<testing::FakeSteadyClock>();
  DiskRegistry registry(clock, std::make_shared<testing::FakeDiskCounters>());
  platform::fs::testing::TempDir dir;
  {
    std::ofstream(dir / "f") << "hello, disk";
  }
  {
    TurnTable table(registry, [] { return std::optional<IoError>(); }, TurnClass::Foreground);
    platform::fs::File file(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file.is_open());
    TurnReader r(std::make_unique<DescriptorRead>(file.fd()), turn_table_enter(table, disk_a));
    std::vector<std::uint8_t> buf(64);
    auto n = r.read(buf);
    ASSERT_EQ(n, 11u);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + 11), "hello, disk");
    EXPECT_EQ(table.entries().at(disk_a).report.own_bytes, 11u);
    std::lock_guard lock(registry.disk_turns_for(disk_a)->mutex);
    EXPECT_EQ(registry.disk_turns_for(disk_a)->state.holder_class, TurnClass::Foreground);
  }
  auto turns = registry.disk_turns_for(disk_a);
  std::lock_guard lock(turns->mutex);
  EXPECT_FALSE(turns->state.held);
}

}  // namespace
}  // namespace lumbrel_core::disk
