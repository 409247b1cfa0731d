/*
 * Feeds made-up byte totals and clock steps through `count_for_path_check` and compares the
 * answers and the events sent, without a connection or any real waiting. The first test follows
 * one relay stretch from its start to the reconnect answer and then back to direct paths, each
 * step building on the totals and time of those before. The second calls `patience_ran_out` alone.
 */
#include "lumbrel-core/download/fetch/path.hpp"

#include <gtest/gtest.h>

namespace lumbrel_core::download::fetch {
namespace {

using namespace std::chrono_literals;
namespace ev = events::event;

// A fake connection with its check. The lambdas hold `this` and the tally refers to `check`, so an
// object of this type must stay where it was built.
struct Check {
  Totals totals;
  std::uint8_t kind = 0;
  events::StopSignal stop;
  std::vector<events::DownloadEvent> seen;
  events::NoticeCallback callback = [this](events::ReceiverNotice n) {
    seen.push_back(std::get<events::DownloadEvent>(n));
    return false;
  };
  events::DownloadEvents sink{stop, nullptr, callback};
  PathSource source{[this] { return totals; }, [this] { return kind; }};
  PathCheck check;
  PathTally tally{check};
  Instant now = Instant(std::chrono::hours(5));

  // Raises the totals and the clock before counting, so the check already sees the bytes of this
  // call.
  PathAnswer receive(std::uint64_t direct, std::uint64_t relay, Nanos later, fetch_decision::RelayPacer* pacer = nullptr) {
    totals.direct += direct;
    totals.relay += relay;
    now += later;
    return count_for_path_check(tally, direct + relay, source, pacer, sink, now);
  }
};

TEST(PathCheck, RelayCarryingMostForItsPatienceAsksForADirectPath) {
  Check c;
  auto pacer = fetch_decision::make_relay_pacer(8'000'000, 0, c.now);
  EXPECT_EQ(c.receive(1'000'000, 1'000'000, 1s, &pacer), PathAnswer::GoOn);  // below 4 MiB: no check
  EXPECT_TRUE(c.seen.empty());
  c.kind = 1;
  // The count reaches 6,000,000 and the first check runs, over everything so far: 5,000,000
  // relayed against 1,000,000 direct. The relay stretch starts at this moment.
  EXPECT_EQ(c.receive(0, 4'000'000, 1s, &pacer), PathAnswer::GoOn);
  ASSERT_EQ(c.seen.size(), 3u);
  EXPECT_TRUE(std::get<ev::MostlyRelayChanged>(c.seen[0]).relay);
  EXPECT_EQ(std::get<ev::PathKindChanged>(c.seen[1]).path_kind, 1);
  EXPECT_EQ(std::get<ev::RelayPaced>(c.seen[2]).bits_per_second, 8'000'000u);
  // 59 s into the stretch is still below the patience of 60 s.
  EXPECT_EQ(c.receive(0, small_file_limit, 59s, &pacer), PathAnswer::GoOn);
  EXPECT_EQ(c.seen.size(), 3u);  // paced once per relay stretch
  // At exactly 60 s the patience is used up.
  EXPECT_EQ(c.receive(0, small_file_limit, 1s, &pacer), PathAnswer::Reconnect);
  EXPECT_TRUE(std::holds_alternative<ev::LookingForDirectPath>(c.seen.back()));

  // Equal shares change nothing; direct ahead ends the stretch and the patience doubling.
  c.check.patience = 480s;
  // 2 MiB each way add up to 4 MiB, so a check does run; it returns before touching the stretch or
  // the patience.
  EXPECT_EQ(c.receive(small_file_limit / 2, small_file_limit / 2, 1s), PathAnswer::GoOn);
  EXPECT_TRUE(c.check.relay_since);
  EXPECT_EQ(c.check.patience, 480s);
  EXPECT_EQ(c.receive(small_file_limit, 0, 1s), PathAnswer::GoOn);
  EXPECT_FALSE(c.check.relay_since);
  EXPECT_EQ(c.check.patience, 60s);
  // The path kind was reported earlier and no pacer is passed, so the change back to direct is the
  // last event.
  EXPECT_FALSE(std::get<ev::MostlyRelayChanged>(c.seen.back()).relay);
}

TEST(PathCheck, PatienceDoublesUpToHalfAnHour) {
  PathCheck check;
  // Set beforehand so that the final expectation shows it being cleared.
  check.relay_since = Instant(std::chrono::hours(1));
  std::vector<Nanos> seen;
  for (int i = 0; i < 6; ++i) {
    patience_ran_out(check);
    seen.push_back(check.patience);
  }
  // The fifth step would be 1920 s and is held at 1800 s; the sixth shows that it stays there.
  EXPECT_EQ(seen, (std::vector<Nanos>{120s, 240s, 480s, 960s, 1800s, 1800s}));
  EXPECT_FALSE(check.relay_since);
}

}  // namespace
}  // namespace lumbrel_core::download::fetch
