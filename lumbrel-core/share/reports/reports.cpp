/*
 * Takes sealed reports from readers into the store and turns the stored ones into rows for the
 * window. The loop opens a report, works out whether its sender fetched, and passes the store a
 * callback that charges the sending address only if the store calls it; the write itself runs on
 * the blocking pool. Listing is separate: it loads the facts of the latest version once, then
 * judges each stored report against them. The two sides meet only in the store.
 */
#include "lumbrel-core/share/reports/reports.hpp"

#include <chrono>
#include <utility>

#include "lumbrel-core/blocking/blocking.hpp"
#include "lumbrel-core/download/shown.hpp"
#include "lumbrel-core/report/sealed_report.hpp"
#include "lumbrel-core/share/latest/latest.hpp"
#include "platform/log/log.hpp"

namespace lumbrel_core::share::reports {

using store::ReportState;

store::StoreResult<store::ReportOutcome> keep_reader_report(store::StateStore& store, const CofferId& coffer_id,
                                                            const store::ReaderId& reader,
                                                            const store::ReaderReport& report,
                                                            std::uint64_t received_ms,
                                                            const store::ReaderAdmission& admission) {
  return store.save_reader_report(coffer_id, reader, report, received_ms, admission);
}

bool NewReaderBudget::take(const std::string& from, std::uint64_t now_ms) {
  // Stops at 0, as the unsigned subtraction would wrap for an early clock. At 10,000,000 the cut
  // is 6,400,000.
  const std::uint64_t cut = now_ms < new_reader_window_ms ? 0 : now_ms - new_reader_window_ms;
  // Times are added in call order, so with a clock that does not go back the last one is the
  // newest and speaks for the whole queue.
  const auto aged_out = [cut](const std::deque<std::uint64_t>& times) { return times.empty() || times.back() <= cut; };
  std::lock_guard lock(mutex_);
  // Only an address not yet followed can be turned away here, and the sweep over the whole map
  // runs only when it is full.
  if (!added_.contains(from) && added_.size() >= new_reader_addresses) {
    std::erase_if(added_, [&](const auto& entry) { return aged_out(entry.second); });
    if (added_.size() >= new_reader_addresses) return false;
  }
  // Creates the entry for a new address, so it has to follow the room check or the map could
  // outgrow its limit.
  auto& times = added_[from];
  while (!times.empty() && times.front() <= cut) times.pop_front();
  // A refusal is not recorded, so repeated tries do not put off the time when the address may add
  // again.
  if (times.size() >= new_readers_per_address) return false;
  times.push_back(now_ms);
  return true;
}

namespace {

using Latest = latest::LatestVersionFacts;

std::optional<ReaderRow> row_of(const store::StoredReaderReport& kept, const std::optional<Latest>& latest) {
  ReaderRow row;
  row.reader = kept.reader_id;
  row.kind = kept.kind;
  if (kept.name) row.name = download::escape_controls_and_bidi(*kept.name);
  row.everything = kept.everything;
  row.first_ms = kept.first_ms;
  row.received_ms = kept.received_ms;
  const auto& state = kept.state.value;
  if (std::holds_alternative<ReportState::Forgotten>(state)) return std::nullopt;
  // What the reader is doing comes before which version it has: one that is downloading shows so
  // even when its seq is behind.
  if (const auto* d = std::get_if<ReportState::Downloading>(&state)) {
    row.has = "downloading";
    row.percent = d->percent;
  } else if (const auto* w = std::get_if<ReportState::Waiting>(&state)) {
    row.has = "waiting";
    row.reason = w->reason;
  } else if (std::holds_alternative<ReportState::Paused>(state)) {
    row.has = "paused";
  } else if (!latest || kept.seq != latest->seq) {
    row.has = "older";
  } else if (latest->partial) {
    // Tested before `everything`: a reader that holds all of a partial version shows "so_far", not
    // "all".
    row.has = "so_far";
  } else {
    row.has = kept.everything ? "all" : "what_it_chose";
  }
  return row;
}

}  // namespace

std::expected<std::vector<ReaderRow>, ShareError> readers_step(store::StateStore& store, const CofferId& coffer_id,
                                                               std::uint64_t now_ms) {
  auto latest = latest::latest_version_facts(store, coffer_id);
  if (!latest) return std::unexpected(ShareError(std::move(latest.error())));
  auto kept = store.list_reader_reports(coffer_id, now_ms);
  if (!kept) return std::unexpected(ShareError(std::move(kept.error())));
  std::vector<ReaderRow> rows;
  rows.reserve(kept->size());
  for (const auto& k : *kept) {
    if (auto row = row_of(k, *latest)) rows.push_back(std::move(*row));
  }
  return rows;
}

store::StoreResult<void> hide_readers_step(store::StateStore& store, const CofferId& coffer_id,
                                           const std::optional<store::ReaderId>& reader) {
  return reader ? store.hide_reader(coffer_id, *reader) : store.hide_all_readers(coffer_id);
}

std::uint64_t system_now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // Without this a time before 1970 would become a huge number: -1 would turn into 2^64 - 1.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

asio::awaitable<void> keep_reader_reports(SealedReports reports, std::shared_ptr<store::StateStore> store,
                                          CofferId coffer_id, platform::crypto::SecretKey32 coffer_key,
                                          std::shared_ptr<PeersThatRead> readers,
                                          std::function<std::uint64_t()> now_ms, std::function<void()> on_kept) {
  // Shared with the callbacks, which go to the pool and may outlive this coroutine's frame; the
  // counts start afresh with each call of the loop.
  auto budget = std::make_shared<NewReaderBudget>();
  while (auto arrived = co_await reports.recv()) {
    auto opened = report::open_reader_report(arrived->sealed, coffer_id, coffer_key);
    if (!opened) {
      LOG_DEBUG(log_target, "a reader's report was not kept", {{"error", opened.error().message()}});
      continue;
    }
    const std::uint64_t received = now_ms();
    // Comes after the opening because the signer is known only then. With no `readers`, no report
    // counts as fetched.
    store::ReaderAdmission admission{readers != nullptr && readers->speaks_for(arrived->peer, opened->reader),
                                     [budget, from = std::move(arrived->from), received] {
                                       return budget->take(from, received);
                                     }};
    auto work = [store, coffer_id, opened = std::move(*opened), received, admission = std::move(admission)] {
      return keep_reader_report(*store, coffer_id, opened.reader, opened.report, received, admission);
    };
    auto outcome = co_await blocking::run_blocking(std::move(work));
    if (!outcome) {
      LOG_DEBUG(log_target, "a reader's report was not kept", {{"error", outcome.error().message()}});
      continue;
    }
    if (*outcome == store::ReportOutcome::Kept) on_kept();
  }
}

}  // namespace lumbrel_core::share::reports
