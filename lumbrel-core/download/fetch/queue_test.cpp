// The fetch queue with a stand-in owner: what it answers, when, and the
// clock the queue reads are the test's.
#include "lumbrel-core/download/fetch/queue.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "platform/runtime/notify.hpp"
#include "platform/runtime/runtime.hpp"
#include "quay-blobs/get/testing/link.hpp"

namespace lumbrel_core::download::fetch {
namespace {

using namespace std::chrono_literals;
namespace qf = transport::quay::fetcher;
using errors::FetchError;

// Fills all 32 bytes with `b`, so different values give different hashes and `blob_of` can read
// the value back from the first byte.
Hash hash_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(b);
  return Hash(bytes);
}

// One name serves as both saved path and coffer path, so a test can look for it in a landed entry
// as well as in an error's words.
FetchEntry entry_of(std::uint8_t b, std::string path = "f") {
  FetchEntry e;
  e.path = path;
  e.coffer_path = path;
  e.size = 10;
  e.blob_size = 10;
  e.hash = hash_of(b);
  return e;
}

// The stand-in: answers by hash from a script, on a clock the queue's
// sleeps move forward.
struct Owner {
  // Moves only through `io.sleep`, which the queue calls only when no fetch runs. Time between two
  // asks is therefore exactly what the queue chose to wait.
  Instant now = Instant(std::chrono::hours(1));
  // Has to be set before a fetch of a hash outside `held` runs, as calling an empty std::function
  // throws.
  std::function<FetchResult(const Hash&)> answer;
  Totals totals;
  std::function<void(const qf::OnProgress&)> report = [](const qf::OnProgress&) {};
  std::map<Hash, std::vector<Instant>> asked;  // written by fetches side by side: under asked_mu
  std::mutex asked_mu;
  std::set<Hash> held;  // answered only once the queue stops its fetches
  // Has to be set from the queue before a held fetch runs, since that fetch watches the stop flag
  // through it.
  std::shared_ptr<FetchShared> shared;
  std::vector<std::size_t> kinds;
  bool stop_first = false;

  // A blob's bytes as the stand-in sends them: its hash's first byte.
  static std::vector<std::uint8_t> blob_of(const Hash& h) { return {h.as_bytes()[0]}; }

  QueueIo io() {
    QueueIo io;
    io.fetch_small = [this](Hash h, std::uint64_t, qf::OnProgress on_progress) -> asio::awaitable<SmallFetchResult> {
      {
        // Released before the first suspension, so no fetch sleeps while holding it.
        std::lock_guard lock(asked_mu);
        asked[h].push_back(now);
      }
      // Progress is reported before the answer, so its bytes are counted by the time the result is
      // sent.
      report(on_progress);
      if (held.contains(h)) {
        while (!shared->stop) co_await platform::runtime::sleep(1ms);
        co_return std::unexpected(FetchError(FetchError::Cancelled{}));
      }
      const FetchResult r = answer(h);
      if (!r) co_return std::unexpected(r.error());
      SmallBlob blob{*r, blob_of(h)};
      co_return blob;
    };
    io.path.totals = [this] { return totals; };
    io.path.path_kind = [] { return std::uint8_t{0}; };
    io.sleep = [this](Nanos d) -> asio::awaitable<void> {
      // Returns without really waiting, which lets minutes of backoff pass in an instant.
      now += d;
      co_return;
    };
    return io;
  }
  fetch_decision::NowFn clock() {
    return [this] { return now; };
  }
};

// Member order matters: `sink` is built from `stop` and `callback`, and `tally` from `check`, so
// those come first. Tests declare the run before the queue, so the queue is destroyed first.
struct QueueRun {
  Owner owner;
  events::StopSignal stop;
  events::NoticeCallback callback = [this](events::ReceiverNotice n) {
    const auto& e = std::get<events::DownloadEvent>(n);
    owner.kinds.push_back(events::event_kind(e));
    return false;
  };
  events::DownloadEvents sink{stop, nullptr, callback};
  PathCheck check;
  PathTally tally{check};
  std::optional<RelayPacer> pacer = RelayPacer{};
  // Adds up over calls of `next`, as the queue only ever adds to it.
  std::uint64_t bytes = 0;

  asio::awaitable<QueueOutcome> next(FetchQueue& q) { return next_fetch_outcome(q, tally, pacer, bytes, sink); }
};

// `body` lives in this function's frame until `block_on` returns, which keeps the captures of a
// coroutine lambda alive while it runs. Without `workers` the runtime picks its own number of
// threads.
template <class F>
void on_queue_runtime(F body, std::optional<std::size_t> workers = std::nullopt) {
  platform::runtime::RuntimeOptions options;
  options.worker_threads = workers;
  platform::runtime::Runtime rt(options);
  rt.block_on(body());
}

// Answers with fixed words when there is no failure, so a wrong outcome shows up as a failed
// comparison and not as a null read.
std::string failure(const QueueOutcome& o) {
  const auto* f = std::get_if<QueueFailed>(&o);
  return f ? f->error.message() : "(no failure)";
}

TEST(FetchQueue, EmptyIsDoneAtOnceAndTheSlotKeepsItsPacer) {
  on_queue_runtime([]() -> asio::awaitable<void> {
    QueueRun run;
    run.pacer->rate = 123;
    FetchQueue q(run.owner.io(), run.owner.clock());
    EXPECT_TRUE(std::holds_alternative<QueueDone>(co_await run.next(q)));
    // The loan ends when the coroutine's locals are destroyed, before the caller resumes, so the
    // slot is already filled again here.
    EXPECT_EQ(run.pacer->rate, 123);
  });
}

TEST(FetchQueue, OwnerStillPreparingIsAskedAgainThenGivenUpAfter300Seconds) {
  on_queue_runtime([]() -> asio::awaitable<void> {
    QueueRun run;
    run.owner.answer = [](const Hash&) { return FetchResult(std::unexpected(FetchError(FetchError::NotReady{}))); };
    FetchQueue q(run.owner.io(), run.owner.clock());
    q.add(entry_of(1, "slow"));
    const auto outcome = co_await run.next(q);
    EXPECT_EQ(failure(outcome), "the owner is still preparing this data; asking again shortly");
    EXPECT_EQ(q.len(), 0u);
    EXPECT_EQ(std::count(run.owner.kinds.begin(), run.owner.kinds.end(), 25u), 1);  // OwnerPreparing once
    const auto& at = run.owner.asked[hash_of(1)];
    std::vector<Nanos> waits;
    for (std::size_t i = 1; i < at.size(); ++i) waits.push_back(at[i] - at[i - 1]);
    // Eight doubling waits add up to 63.75 s. Four of 60 s bring the last ask to 303.75 s, the
    // first at or past the limit; the ask before it came at 243.75 s and was still within it.
    const std::vector<Nanos> expected{250ms, 500ms, 1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s, 60s};
    EXPECT_EQ(waits, expected);
    EXPECT_GE(at.back() - at.front(), 300s);
    EXPECT_LT(at[at.size() - 2] - at.front(), 300s);
  });
}

TEST(FetchQueue, PreparedWithinTheLimitLands) {
  on_queue_runtime([]() -> asio::awaitable<void> {
    QueueRun run;
    const Instant start = run.owner.now;
    run.owner.answer = [&](const Hash&) {
      // The ask at 243.75 s is still turned down and the next, at 303.75 s, gets the blob. It
      // lands because the queue tests its limit only on a NotReady answer.
      if (run.owner.now - start < 299s) return FetchResult(std::unexpected(FetchError(FetchError::NotReady{})));
      return FetchResult(TransferFigures(0, 10));
    };
    FetchQueue q(run.owner.io(), run.owner.clock());
    q.add(entry_of(2, "late"));
    const auto outcome = co_await run.next(q);
    const auto* landed = std::get_if<LandedFile>(&outcome);
    CO_ASSERT(landed);
    EXPECT_EQ(landed->entry.path, "late");
    EXPECT_EQ(landed->blob, Owner::blob_of(hash_of(2)));
    EXPECT_TRUE(std::holds_alternative<QueueDone>(co_await run.next(q)));
  });
}

TEST(FetchQueue, FailuresStopTheQueue) {
  struct Case {
    std::function<FetchResult(const Hash&)> answer;
    // Sets the stop before the fetch is even added: the fetch succeeds, yet the cancel is what
    // comes out, because the loop checks for a stop before it looks at a result.
    bool stop_first;
    std::string words;
  };
  const std::vector<Case> cases{
      {[](const Hash&) { return FetchResult(TransferFigures(0, 10)); }, true,
       "the download was cancelled; run the same command again to resume"},
      {[](const Hash&) { return FetchResult(std::unexpected(FetchError(FetchError::Cancelled{}))); }, false,
       "the download was cancelled; run the same command again to resume"},
      {[](const Hash&) {
         // The word "size" is not in the expected text, since an error with sizes becomes
         // `WrongSize`. The path's `\a` is character 7 and comes out escaped.
         return FetchResult(std::unexpected(FetchError(FetchError::Protocol{"size", FetchError::SizeMismatch{45, 9000}})));
       },
       false, "dir/f\\u{7}: expected 45 bytes, got 9000"},
      {[](const Hash&) { return FetchResult(std::unexpected(FetchError(FetchError::Refused{}))); }, false,
       "the owner refused to send this data"},
  };
  for (const auto& c : cases) {
    // A queue that failed is stopped for good, so every case gets a runtime, a run and a queue of
    // its own.
    on_queue_runtime([&]() -> asio::awaitable<void> {
      QueueRun run;
      run.owner.answer = c.answer;
      if (c.stop_first) run.stop.stop();
      FetchQueue q(run.owner.io(), run.owner.clock());
      q.add(entry_of(3, "dir/f\a"));
      EXPECT_EQ(failure(co_await run.next(q)), c.words);
      EXPECT_EQ(q.len(), 0u);
    });
  }
}

TEST(FetchQueue, AFetchLandingForNoFileIsTheOwnersFault) {
  on_queue_runtime([]() -> asio::awaitable<void> {
    QueueRun run;
    run.owner.answer = [](const Hash&) { return FetchResult(TransferFigures(0, 10)); };
    // Keeps an entry in the queue after hash 4 has landed. Without it the second await could find
    // no entries and answer `QueueDone` before it read the extra result.
    run.owner.held.insert(hash_of(5));
    FetchQueue q(run.owner.io(), run.owner.clock());
    run.owner.shared = q.shared();
    // Three fetches now run for two entries. The first result for hash 4 takes the entry away and
    // the second finds none; the stop that follows lets the held fetch end.
    q.add(entry_of(4));
    q.add(entry_of(4));  // a second fetch of the same content
    q.add(entry_of(5));
    CO_ASSERT(std::holds_alternative<LandedFile>(co_await run.next(q)));
    EXPECT_EQ(failure(co_await run.next(q)), "the peer sent an invalid response: a fetch landed for no file");
  });
}

// Fetches end in any order: while one still runs, another started after it
// lands. Were they awaited in the order they were added, this would never end.
TEST(FetchQueue, AFetchStillRunningHoldsBackNoneAfterIt) {
  on_queue_runtime([]() -> asio::awaitable<void> {
    QueueRun run;
    platform::runtime::Notify slow_may_end;
    run.owner.answer = [](const Hash&) { return FetchResult(TransferFigures(0, 10)); };
    // A copy of the plain fetch, kept because `io.fetch_small` is replaced by a wrapper that calls
    // it.
    auto fetch = run.owner.io().fetch_small;
    auto io = run.owner.io();
    io.fetch_small = [&, fetch](Hash h, std::uint64_t size, qf::OnProgress p) -> asio::awaitable<SmallFetchResult> {
      // Holds back only the first entry, until the test has seen the second one land.
      if (h == hash_of(1)) co_await slow_may_end.notified();
      co_return co_await fetch(h, size, std::move(p));
    };
    FetchQueue q(io, run.owner.clock());
    q.add(entry_of(1, "slow"));
    q.add(entry_of(2, "quick"));
    const auto first = co_await run.next(q);
    const auto* quick = std::get_if<LandedFile>(&first);
    CO_ASSERT(quick);
    EXPECT_EQ(quick->entry.path, "quick");
    slow_may_end.notify_one();
    const auto second = co_await run.next(q);
    const auto* slow = std::get_if<LandedFile>(&second);
    CO_ASSERT(slow);
    EXPECT_EQ(slow->entry.path, "slow");
    EXPECT_TRUE(std::holds_alternative<QueueDone>(co_await run.next(q)));
  });
}

// Blobs are held in memory from their fetch until they are taken: the queue
// takes at most 32 entries and 32 MiB, though always one entry, however large.
TEST(FetchQueue, RoomIsBoundByEntriesAndBytes) {
  on_queue_runtime([]() -> asio::awaitable<void> {
    QueueRun run;
    run.owner.answer = [](const Hash&) { return FetchResult(std::unexpected(FetchError(FetchError::Cancelled{}))); };
    // Held fetches do not end by themselves, so the entries stay while room is measured. The sizes
    // are only declared; no blob that large is made.
    run.owner.held = {hash_of(1), hash_of(2)};
    FetchQueue q(run.owner.io(), run.owner.clock());
    run.owner.shared = q.shared();
    // Twice the byte limit still fits, because an empty queue takes an entry of whatever size.
    EXPECT_TRUE(q.room_for(most_queued_bytes * 2));
    FetchEntry big = entry_of(1);
    // Leaves exactly 100 bytes: a blob of 100 fits and one of 101 does not.
    big.blob_size = most_queued_bytes - 100;
    q.add(big);
    EXPECT_TRUE(q.room_for(100));
    EXPECT_FALSE(q.room_for(101));
    q.add(big);  // the same content again replaces it
    // Had the old size not been taken off, the sum would be far over the limit and even 100 bytes
    // would be turned away.
    EXPECT_TRUE(q.room_for(100));
    FetchEntry rest = entry_of(2);
    rest.blob_size = 100;
    q.add(rest);
    EXPECT_FALSE(q.room_for(1));
    // Raises the stop flag the held fetches wait for, so they end well within the grace time.
    co_await stop_fetch_queue(q);
    FetchQueue many(run.owner.io(), run.owner.clock());
    // 32 entries of 10 bytes make 320 bytes, far from the byte limit, so what refuses the next one
    // is the entry count.
    for (std::size_t i = 0; i < most_queued; ++i) {
      CO_ASSERT(many.room_for(10));
      many.add(entry_of(static_cast<std::uint8_t>(i + 10)));
    }
    EXPECT_FALSE(many.room_for(10));
    co_await stop_fetch_queue(many);
  });
}

// The queue owns every fetch it starts until it is taken: what it holds
// must not grow with the files that went through it, however many.
TEST(FetchQueue, FetchesThatEndedAreNotHeldWithManyFiles) {
  on_queue_runtime([]() -> asio::awaitable<void> {
    QueueRun run;
    run.owner.answer = [](const Hash&) { return FetchResult(TransferFigures(0, 10)); };
    // Each fetch's frame holds a copy of the stand-in's fetch, and with it this token.
    const auto token = std::make_shared<int>(0);
    QueueIo io = run.owner.io();
    io.fetch_small = [token, inner = io.fetch_small](Hash h, std::uint64_t size, qf::OnProgress on_progress) {
      return inner(h, size, std::move(on_progress));
    };
    FetchQueue q(std::move(io), run.owner.clock());
    constexpr std::uint32_t files = 3000;
    std::size_t landed = 0;
    std::size_t most_tasks = 0;
    std::size_t most_frames = 0;
    for (std::uint32_t i = 0; i < files; ++i) {
      // Awaits only when the queue is full, so up to 32 entries are queued while files keep going
      // through.
      while (!q.room_for(10)) {
        const auto outcome = co_await run.next(q);
        CO_ASSERT(std::holds_alternative<LandedFile>(outcome));
        ++landed;
      }
      std::array<std::uint8_t, 32> bytes{};
      // The counter goes into the hash's first four bytes, giving 3000 different hashes; `hash_of`
      // has only 256 and would start replacing entries.
      std::memcpy(bytes.data(), &i, sizeof i);
      FetchEntry e = entry_of(0);
      e.hash = Hash(bytes);
      q.add(std::move(e));
      most_tasks = std::max(most_tasks, q.fetch_tasks());
      most_frames = std::max(most_frames, static_cast<std::size_t>(token.use_count()));
    }
    while (true) {
      const auto outcome = co_await run.next(q);
      if (std::holds_alternative<QueueDone>(outcome)) break;
      CO_ASSERT(std::holds_alternative<LandedFile>(outcome));
      ++landed;
      most_tasks = std::max(most_tasks, q.fetch_tasks());
    }
    EXPECT_EQ(landed, files);
    // Twice the entry limit leaves space for tasks that have ended but are not reaped yet, while
    // still being far below 3000.
    EXPECT_LE(most_tasks, 2 * most_queued);
    // The 2 are the test's own token and the copy in the queue's fetch function; the others belong
    // to fetch tasks.
    EXPECT_LE(most_frames, 2 + 2 * most_queued);
  });
}

// The queue holds the pacer only while it is awaited: on one worker the
// added fetch starts, and reports, only once the test awaits the queue.
TEST(FetchQueue, RelayBytesPauseEveryFetchAndThePacerComesBack) {
  on_queue_runtime([]() -> asio::awaitable<void> {
    QueueRun run;
    run.pacer = fetch_decision::make_relay_pacer(8'000'000, 0, run.owner.now);
    std::vector<qf::FetchPace> paces;
    run.owner.report = [&](const qf::OnProgress& on_progress) {
      // Set before progress is reported, because the decision reads the relay total while
      // `on_progress` runs.
      run.owner.totals.relay = 2'500'000;
      paces.push_back(on_progress(70'000));  // past a 64 KiB step: a decision
      // One byte more is no new step, yet the answer is still a pause.
      paces.push_back(on_progress(70'001));
    };
    run.owner.answer = [](const Hash&) { return FetchResult(TransferFigures(0, 10)); };
    FetchQueue q(run.owner.io(), run.owner.clock());
    q.add(entry_of(6));
    CO_ASSERT(std::holds_alternative<LandedFile>(co_await run.next(q)));
    CO_ASSERT(paces.size() == 2u);
    const auto* first = std::get_if<qf::Pause>(&paces[0]);
    CO_ASSERT(first);
    EXPECT_EQ(first->duration, 2s);
    EXPECT_TRUE(std::holds_alternative<qf::Pause>(paces[1]));  // the same instant holds every fetch
    CO_ASSERT(run.pacer);
    // Read from the slot after the await, so what the fetch's task took from the lent pacer has
    // come back to the caller.
    EXPECT_EQ(run.pacer->tokens, -2'000'000.0);
    // Progress reports give the running total, so 70,000 and then 70,001 count as 70,001 bytes and
    // not as their sum.
    EXPECT_EQ(run.bytes, 70'001u);
  }, 1);
}

}  // namespace
}  // namespace lumbrel_core::download::fetch
