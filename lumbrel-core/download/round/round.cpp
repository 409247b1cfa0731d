/*
 * Carries one version from the owner's listing to files in the folder, as one coroutine that
 * awaits each step before the next. The listing gives the sequence number, hash, manifest and
 * cipher; these and the store's rows make the plan, and the plan drives the row changes, the
 * events and the fetch. The first error or stop ends the round at once, and what was written to
 * the store until then stays for the next round to build on. `RoundState` belongs to the caller
 * and carries the current version, the path check and the received bytes from round to round.
 */
#include "lumbrel-core/download/round/round.hpp"

#include <algorithm>

#include "lumbrel-core/blocking/blocking.hpp"
#include "lumbrel-core/disk/disk_probe.hpp"
#include "lumbrel-core/download/fetch/fetch_files.hpp"
#include "lumbrel-core/download/fetch/queue.hpp"
#include "lumbrel-core/download/files/held.hpp"
#include "lumbrel-core/download/files/marks.hpp"
#include "lumbrel-core/download/files/partial.hpp"
#include "lumbrel-core/download/folder/folder.hpp"
#include "lumbrel-core/download/listing/fetch.hpp"
#include "lumbrel-core/download/rows/rows.hpp"
#include "platform/runtime/time.hpp"

namespace lumbrel_core::download::round {

namespace fs = std::filesystem;
namespace ev = events::event;
using disk::saturating_add;
using errors::StoreError;
using Kind = folder::EntryPlan::Kind;

namespace {

// `emit` answers true when the receiver wants to stop; the callers below turn that answer into
// this error.
std::unexpected<DownloadError> cancelled() { return std::unexpected(DownloadError(DownloadError::DownloadCancelled{})); }

// Saturating, because the sizes come from the owner's manifest: a sum past 64 bits stays at the
// maximum instead of wrapping to a small number.
std::uint64_t total_bytes(const manifest::Manifest& manifest) {
  std::uint64_t sum = 0;
  for (const auto& e : manifest.entries) sum = saturating_add(sum, e.size);
  return sum;
}

// What the store knows before planning: the files recorded so far and the paths left out. Both are
// read in one blocking step.
struct PlanInputs {
  std::vector<store::DownloadedFile> rows;
  std::vector<std::string> left_out;
};

}  // namespace

// Plan entry i belongs to manifest entry i, and the walk ends with the shorter of the two. With
// sizes 5, 7 and 9, where the first is `Fetch`, the last `Replace` and the middle one neither, the
// sum is 14.
std::uint64_t bytes_to_fetch(const manifest::Manifest& manifest, std::span<const folder::EntryPlan> plan) {
  std::uint64_t sum = 0;
  const std::size_t n = std::min(plan.size(), manifest.entries.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (plan[i].kind == Kind::Fetch || plan[i].kind == Kind::Replace) sum = saturating_add(sum, manifest.entries[i].size);
  }
  return sum;
}

// `in` is moved into the coroutine, but several of its members are references. The caller must
// keep the ticket, the joined row, the state and the event sink alive until the round has
// finished.
asio::awaitable<std::expected<RoundOutcome, DownloadError>> download_round(RoundInputs in) {
  using Result = std::expected<RoundOutcome, DownloadError>;
  const auto& conn = *in.connection;
  const CofferId coffer_id = in.ticket.coffer_id;

  // 1. Start.
  const std::uint8_t path_kind = *conn.relay_path.borrow();
  // Read before the listing is fetched, because the path tally of step 11 starts from these
  // figures and so covers the whole round.
  const auto start_totals = transport::quay::fetcher::owner_path_totals(conn);
  if (co_await in.events.emit(ev::RoundStarted{path_kind})) co_return cancelled();

  // 2. Listing.
  auto listed = co_await listing::fetch_listing(in.known, in.fetcher, conn, in.store, in.ticket);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  const std::uint64_t seq = listed->seq;
  const manifest::Hash manifest_hash = listed->manifest_hash;
  const std::shared_ptr<const blob::BlobCipher> cipher = listed->cipher;
  // Shared and constant from here on: the top-level rows event and the planning closure hold the
  // same manifest without copying its entries.
  const auto manifest = std::make_shared<const manifest::Manifest>(std::move(listed->manifest));

  // 3. Name.
  if (!in.joined.name || *in.joined.name != manifest->name) {
    // Closures for the blocking pool capture by value, so they own what they use on the other
    // thread.
    auto rename = [store = in.store, coffer_id, name = manifest->name] {
      return store->update_joined_coffer(coffer_id, store::JoinedChange{store::JoinedChange::Name{name}});
    };
    if (auto named = co_await blocking::run_blocking(std::move(rename)); !named) {
      co_return std::unexpected(DownloadError(std::move(named.error())));
    }
  }

  // 4. Carried failure.
  if (auto carried = std::exchange(in.state.carried, std::nullopt); carried && carried->current) {
    // The failure still holds unless the owner now lists something newer. A failure on version 7
    // is returned again for a listing of 7 or less and dropped for 8. It has already been taken
    // out of the state, so it is looked at once; one without a version is dropped silently.
    if (*carried->current >= seq) co_return std::unexpected(std::move(carried->error));
    if (co_await in.events.emit(ev::FailureSuperseded{seq})) co_return cancelled();
  }

  // 5, 6. Announce.
  in.state.current = seq;
  // Number and hash must both match: the same number with another manifest is not the completed
  // version. The flag only goes into the event, and the round still plans and fetches, so a file
  // missing from the folder can be noticed.
  const bool already_complete = in.joined.completed && in.joined.completed->seq == seq &&
                                in.joined.completed->manifest_hash == manifest_hash;
  const std::uint64_t all_bytes = total_bytes(*manifest);
  const ev::VersionListed listed_event{already_complete, manifest->partial, seq, manifest->entries.size(), all_bytes};
  if (co_await in.events.emit(listed_event)) co_return cancelled();
  ev::TopLevelRows top(rows::list_folder_rows(*manifest), manifest);
  if (co_await in.events.emit(std::move(top))) co_return cancelled();

  // The folder the round lands in, held from here on: its mark is read
  // through the descriptor every file of the round is then placed beneath.
  std::optional<CofferId> marked;
  // Only a coffer of the `App` kind is tied to a marked folder; for other kinds no mark is passed
  // on. The same value is used again when the partial folder is prepared.
  if (in.joined.kind == store::CofferKind::App) marked = in.joined.coffer_id;
  auto hold = [folder = in.folder, marked] { return files::HeldFolder::hold(folder, marked); };
  auto held = co_await blocking::run_blocking(std::move(hold));
  if (!held) co_return std::unexpected(std::move(held.error()));

  // Files a cut-off round was placing are settled first, by their content.
  auto settle = [store = in.store, coffer_id, folder = in.folder, cipher]() -> std::expected<void, DownloadError> {
    auto placing = store->list_placing_files(coffer_id);
    if (!placing) return std::unexpected(DownloadError(std::move(placing.error())));
    if (placing->empty()) return {};
    auto placed = folder::files_placed_before(folder, *placing, cipher);
    std::vector<std::string_view> saved;
    // These are views into `placed`, which must stay unchanged until the flush is done.
    for (const auto& row : placed) saved.push_back(row.saved_as);
    // The folders are flushed before the store calls the files settled. The other way round, a
    // power cut could leave rows for files whose names never reached the disk.
    if (auto flushed = files::flush_folders_of(folder, saved); !flushed) return flushed;
    // Called also when no file was found in place, so that the open placing rows are still dealt
    // with.
    if (auto settled = store->settle_placing_files(coffer_id, placed); !settled) {
      return std::unexpected(DownloadError(std::move(settled.error())));
    }
    return {};
  };
  if (auto settled = co_await blocking::run_blocking(std::move(settle)); !settled) {
    co_return std::unexpected(std::move(settled.error()));
  }

  // 7. Plan.
  auto read_inputs = [store = in.store, coffer_id]() -> std::expected<PlanInputs, StoreError> {
    auto rows = store->list_downloaded_files(coffer_id);
    if (!rows) return std::unexpected(std::move(rows.error()));
    auto left_out = store->list_left_out(coffer_id);
    if (!left_out) return std::unexpected(std::move(left_out.error()));
    return PlanInputs{std::move(*rows), std::move(*left_out)};
  };
  // Must come after the settling, so that the plan sees the rows as the settling left them.
  auto inputs = co_await blocking::run_blocking(std::move(read_inputs));
  if (!inputs) co_return std::unexpected(DownloadError(std::move(inputs.error())));
  auto make_plan = [folder = in.folder, manifest, inputs = std::move(*inputs), cipher] {
    return folder::plan_version_for_folder(folder, *manifest, inputs.rows, inputs.left_out, cipher);
  };
  auto planned = co_await blocking::run_blocking(std::move(make_plan));
  if (!planned) co_return std::unexpected(std::move(planned.error()));
  // Refers into `planned`, which lives until the round returns; the fetch phase uses the plan
  // through it.
  const folder::FolderPlan& plan = *planned;

  // 8. The database in line with the plan.
  if (!plan.forget.empty()) {
    // Runs before the rows of found files are written. In the other order, a path in both lists
    // would lose its new row.
    auto forget = [store = in.store, coffer_id, paths = plan.forget] {
      return store->delete_downloaded_file(coffer_id, paths);
    };
    if (auto deleted = co_await blocking::run_blocking(std::move(forget)); !deleted) {
      co_return std::unexpected(DownloadError(std::move(deleted.error())));
    }
  }
  if (co_await in.events.emit(ev::BytesToFetch{bytes_to_fetch(*manifest, plan.entries)})) co_return cancelled();
  for (const auto& line : plan.renamings) {
    if (co_await in.events.emit(ev::SavedUnderOtherName(line))) co_return cancelled();
  }
  for (const auto& total : plan.left_out_totals) {
    if (co_await in.events.emit(ev::LeftOutCounted(total))) co_return cancelled();
  }
  // Writes the found files in slices of at most `rows_per_write`. Five rows with a limit of two
  // would go as 0 to 2, 2 to 4 and 4 to 5; an empty list writes nothing.
  for (std::size_t at = 0; at < plan.found_in_place.size(); at += fetch::rows_per_write) {
    const auto from = plan.found_in_place.begin() + static_cast<std::ptrdiff_t>(at);
    const auto to = plan.found_in_place.begin() +
                    static_cast<std::ptrdiff_t>(std::min(at + fetch::rows_per_write, plan.found_in_place.size()));
    auto recorded = co_await fetch::record_landed_rows(std::vector<store::DownloadedFile>(from, to), in.store, coffer_id);
    if (!recorded) co_return std::unexpected(std::move(recorded.error()));
  }

  // 9.
  if (plan.kept_from_earlier != 0 && co_await in.events.emit(ev::KeptFromEarlier{plan.kept_from_earlier})) {
    co_return cancelled();
  }

  // 10. Preparation.
  std::optional<fetch::RelayPacer> pacer = fetch_decision::make_relay_pacer(
      in.relay_rate, transport::quay::fetcher::owner_path_totals(conn).relay, platform::runtime::Clock::now());
  auto prepare = [folder = in.folder, marked] { return files::prepare_partial_folder(folder, marked); };
  auto prepared = co_await blocking::run_blocking(std::move(prepare));
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  const fs::path partial = *prepared;

  // 11. Fetch and land. The removal of the ended batches' folders starts
  // once the round has returned, not before its last writes.
  const auto removals_held = transport::quay::batches::hold_removals(in.fetcher.batch);
  // Starts at zero for this round and is read back in step 13, where `cannot_place` decides
  // whether the version is recorded.
  fetch::FetchCounts counts;
  fetch::PathTally tally{in.state.path_check};
  // The tally continues from the totals at the start of the round, while the pacer was given the
  // relay total read just now.
  tally.last_direct = start_totals.direct;
  tally.last_relay = start_totals.relay;
  tally.last_third = start_totals.other;
  fetch::LandingState landing{{}, in.store, coffer_id, in.folder, {}, counts, {}};
  fetch::Placements placements;
  fetch::FetchQueue queue(fetch::connection_queue_io(in.connection, partial));
  // Ties together locals of this coroutine, which stay alive because the phase is awaited here to
  // its end.
  fetch::FetchFiles phase{*manifest, plan,  in.folder, partial, in.fetcher.batch, cipher, in.events,
                          in.state.bytes_received, tally, pacer, landing, placements, queue};
  if (auto fetched = co_await fetch::fetch_files(phase); !fetched) co_return std::unexpected(std::move(fetched.error()));

  // 12. Clean up.
  auto remove = [folder = in.folder] { return files::remove_partial_folder(folder); };
  // Reached only after a fetch without error; a failed one returns above and leaves the partial
  // folder where it is.
  if (auto removed = co_await blocking::run_blocking(std::move(remove)); !removed) {
    co_return std::unexpected(std::move(removed.error()));
  }

  // 13. Completion.
  if (manifest->partial) co_return Result(Partial{seq});
  // A partial manifest has already returned, so it is never recorded as completed. The 0 stands in
  // the place of `saved_elsewhere_files`, which the loop below adds up.
  RoundSummary summary{seq,           manifest->entries.size(), all_bytes, counts.already_there, counts.occupied, 0,
                       counts.cannot_place, counts.chosen_left_out};
  for (const auto& line : plan.renamings) summary.saved_elsewhere_files = saturating_add(summary.saved_elsewhere_files, line.files);
  bool recorded = false;
  // Files of the user's kept at their places leave the version complete.
  if (counts.cannot_place == 0) {
    // Stores the same pair that `already_complete` compares in a later round.
    auto complete = [store = in.store, coffer_id, version = store::CompletedVersion{seq, manifest_hash}] {
      return store->set_completed(coffer_id, version);
    };
    if (auto done = co_await blocking::run_blocking(std::move(complete)); !done) {
      co_return std::unexpected(DownloadError(std::move(done.error())));
    }
    // Set only after the store has accepted the version. With files that cannot be placed the
    // outcome is still `Complete`, so the caller has to look at `recorded`.
    recorded = true;
  }
  co_return Result(Complete{summary, recorded});
}

}  // namespace lumbrel_core::download::round
