/*
 * Puts fetched files in their final places on blocking tasks and records the landed ones in the
 * state store. `land_queued_files` turns fetch outcomes into placements: small files held in
 * memory are gathered into groups, others get a task each. `finish_placement` takes the oldest
 * task from `Placements`, emits events and adds rows to `LandingState`, which go out in batches.
 * After the last file a caller still has to run `finish_all_placements` and then
 * `flush_landed_rows`, in that order, because finishing adds rows.
 */
#include "lumbrel-core/download/fetch/landing.hpp"

#include <algorithm>
#include <limits>

#include "lumbrel-core/blocking/blocking.hpp"
#include "lumbrel-core/download/files/files.hpp"
#include "lumbrel-core/download/files/marks.hpp"
#include "lumbrel-core/download/saved_paths/saved_paths.hpp"
#include "platform/log/log.hpp"
#include "quay-blobs/get/memory.hpp"

namespace lumbrel_core::download::fetch {

namespace {

namespace ev = events::event;

constexpr std::string_view landing_log_target = "lumbrel_core::download::fetch";

// Caps at the largest value instead of wrapping: 2^64-3 plus 5 gives 2^64-1, where plain addition
// would give 2 and make a full byte budget look empty.
std::uint64_t landing_saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

// Moves the paths out of `landed` but copies `e.hash`, which is still needed to derive the partial
// names.
PlacedFile placed_file_of(LandedFile landed, const std::filesystem::path& partial_folder) {
  FetchEntry& e = landed.entry;
  PlacedFile file{std::move(e.path), e.size,     e.time,           e.hash, std::move(e.coffer_path),
                  e.expected,        landed.figures, partial_names(partial_folder, e.hash), std::nullopt};
  file.blob = std::move(landed.blob);
  return file;
}

// Counts gathered files too, so a loop on `files() > 0` also covers files whose task has not
// started.
std::size_t Placements::files() const {
  std::size_t n = gathering.size();
  for (const auto& p : queue) n += p.files.size();
  return n;
}

// Sees unfinished files only: `finish_placement` takes its entry off the queue before awaiting the
// task, and from then on those hashes are not found here.
bool Placements::holds(const Hash& hash) const {
  const auto same = [&](const PlacedFile& f) { return f.hash == hash; };
  if (std::any_of(gathering.begin(), gathering.end(), same)) return true;
  return std::any_of(queue.begin(), queue.end(),
                     [&](const Placement& p) { return std::any_of(p.files.begin(), p.files.end(), same); });
}

Placement spawn_placement(const std::shared_ptr<const blob::BlobCipher>& cipher, PlacedFile file,
                          const std::filesystem::path& folder) {
  auto work = [cipher, saved = file.saved_path, size = file.size, time = file.time, paths = file.paths, folder,
               expected = file.expected, hash = file.hash] {
    const files::EntryFile entry{saved, size, time};
    if (!paths.in_store) {
      return files::land_received_blob(entry, paths.blob_path, paths.plain_path, folder, cipher, expected);
    }
    // `paths.blob_path` is the store's own file here, so the partial folder's name for the blob is
    // derived again from the hash, and the list holds only names in that folder.
    const std::filesystem::path stale_blob = partial_names(paths.plain_path.parent_path(), hash).blob_path;
    return files::land_stored_blob(entry, paths.blob_path, paths.plain_path, {stale_blob, paths.plain_path}, folder,
                                   cipher, expected);
  };
  auto task = platform::runtime::spawn_blocking(std::move(work));
  std::vector<PlacedFile> files;
  files.push_back(std::move(file));
  return Placement{std::move(files), std::move(task)};
}

// Turns the gathered files into one task and one queue entry, in the same order, since
// `finish_placement` matches outcomes to files by index. Each gathered file must hold its blob;
// `start_placing` adds no other. Returning early on an empty group keeps empty entries out of the
// queue, where `make_room` reads `files.front()`.
void start_gathered(Placements& placements, const std::filesystem::path& folder) {
  if (placements.gathering.empty()) return;
  std::vector<files::BlobInMemory> blobs;
  blobs.reserve(placements.gathering.size());
  for (PlacedFile& f : placements.gathering) {
    blobs.push_back(files::BlobInMemory{f.saved_path, f.size, f.time, std::move(*f.blob), f.paths.plain_path,
                                        f.paths.blob_path, f.expected});
    f.blob.reset();
  }
  auto work = [blobs = std::move(blobs), folder, cipher = placements.gathering_cipher]() mutable {
    return files::land_blobs_in_memory(blobs, folder, cipher, quay_blobs::get::give_back_blob_buffer);
  };
  auto task = platform::runtime::spawn_blocking(std::move(work));
  placements.queue.push_back(Placement{std::exchange(placements.gathering, {}), std::move(task)});
}

namespace {

// Finishes older placements until one of `size` bytes may start.
asio::awaitable<std::expected<void, DownloadError>> make_room(std::uint64_t size, Placements& placements,
                                                              LandingState& landing, events::DownloadEvents& events) {
  // Each turn finishes at least one file, so the loop ends. With nothing in flight a file may
  // start whatever its size, even above `most_placed_bytes`.
  while (placements.files() > 0) {
    bool large_queued = false;
    for (const auto& p : placements.queue) large_queued = large_queued || p.files.front().size > small_file_limit;
    // A large file waits until nothing else is in flight, and small ones wait while it is queued.
    // Small files share the room as long as the count and the bytes, the new file included, stay
    // within the limits.
    const bool may_start = size <= small_file_limit && !large_queued && placements.files() < most_placements &&
                           landing_saturating_add(size, placements.in_flight_bytes) <= most_placed_bytes;
    if (may_start) break;
    if (auto r = co_await finish_placement(placements, landing, events); !r) co_return r;
  }
  co_return std::expected<void, DownloadError>{};
}

std::uint64_t gathered_bytes(const Placements& placements) {
  std::uint64_t n = 0;
  for (const auto& f : placements.gathering) n = landing_saturating_add(n, f.size);
  return n;
}

}  // namespace

// Queues one file, first waiting for older placements if there is no room. An error returned from
// that wait belongs to an older placement, and `file` is then not started.
asio::awaitable<std::expected<void, DownloadError>> start_placing(PlacedFile file,
                                                                  const std::shared_ptr<const blob::BlobCipher>& cipher,
                                                                  Placements& placements, LandingState& landing,
                                                                  events::DownloadEvents& events) {
  const bool from_memory = file.blob.has_value() && file.size <= small_file_limit;
  // The gathered group is queued first, so it keeps its place ahead of this file.
  if (!from_memory) start_gathered(placements, landing.folder);
  if (auto r = co_await make_room(file.size, placements, landing, events); !r) co_return r;
  placements.in_flight_bytes = landing_saturating_add(placements.in_flight_bytes, file.size);
  if (!from_memory) {
    placements.queue.push_back(spawn_placement(cipher, std::move(file), landing.folder));
    co_return std::expected<void, DownloadError>{};
  }
  // The whole group is landed with the cipher given last, so files gathered together have to share
  // one.
  placements.gathering_cipher = cipher;
  placements.gathering.push_back(std::move(file));
  // Checked after adding, so a group can exceed `group_bytes` by part of its last file.
  if (placements.gathering.size() >= group_files || gathered_bytes(placements) >= group_bytes) {
    start_gathered(placements, landing.folder);
  }
  co_return std::expected<void, DownloadError>{};
}

asio::awaitable<std::expected<void, DownloadError>> start_placing_task(PlacedFile file, Placement::Task task,
                                                                       Placements& placements, LandingState& landing,
                                                                       events::DownloadEvents& events) {
  // Same order and byte accounting as `start_placing`, but the task comes from the caller.
  start_gathered(placements, landing.folder);
  if (auto r = co_await make_room(file.size, placements, landing, events); !r) co_return r;
  placements.in_flight_bytes = landing_saturating_add(placements.in_flight_bytes, file.size);
  std::vector<PlacedFile> files;
  files.push_back(std::move(file));
  placements.queue.push_back(Placement{std::move(files), std::move(task)});
  co_return std::expected<void, DownloadError>{};
}

namespace {

// The outcome of every file of `placement`, in order.
asio::awaitable<std::vector<std::expected<files::Placed, DownloadError>>> outcomes_of(Placement& placement) {
  // A single task's outcome is wrapped in a list so both kinds can be handled alike. A failed join
  // is raised, not returned as a file's error.
  std::vector<std::expected<files::Placed, DownloadError>> outcomes;
  if (auto* one = std::get_if<Placement::Task>(&placement.task)) {
    auto joined = co_await one->wait();
    if (!joined) blocking::detail::raise(joined.error());
    outcomes.push_back(std::move(*joined));
    co_return outcomes;
  }
  auto joined = co_await std::get<Placement::GroupTask>(placement.task).wait();
  if (!joined) blocking::detail::raise(joined.error());
  co_return std::move(*joined);
}

}  // namespace

// Treats the file as left out, not as a failed download. The result is that of `emit_now`, which
// `finish_placement` takes as a request to stop.
bool note_not_writable(std::uint64_t size, const std::string& coffer_path, std::string place,
                       const DownloadError& error, LandingState& landing, events::DownloadEvents& events) {
  LOG_WARN(landing_log_target, "a file left out: Lumbrel may not write in its folder",
           {{"place", place}, {"error", error.message()}});
  landing.counts.cannot_place = landing_saturating_add(landing.counts.cannot_place, 1);
  return events.emit_now(ev::FileCannotPlace(size, coffer_path, std::move(place)));
}

asio::awaitable<std::expected<void, DownloadError>> finish_placement(Placements& placements, LandingState& landing,
                                                                     events::DownloadEvents& events) {
  if (placements.queue.empty()) start_gathered(placements, landing.folder);
  if (placements.queue.empty()) co_return std::expected<void, DownloadError>{};
  // The entry leaves the queue and the byte total before the wait, so a failed outcome cannot
  // leave its bytes counted.
  Placement placement = std::move(placements.queue.front());
  placements.queue.pop_front();
  for (const auto& f : placement.files) placements.in_flight_bytes = saturating_sub(placements.in_flight_bytes, f.size);
  auto outcomes = co_await outcomes_of(placement);

  // Keeps the earliest error while the loop goes on, so files of a group that landed after a
  // failed one are still announced and recorded.
  std::expected<void, DownloadError> first;
  bool stop = false;
  for (std::size_t i = 0; i < placement.files.size(); ++i) {
    auto& placed = outcomes[i];
    const PlacedFile& file = placement.files[i];
    if (!placed) {
      if (auto place = files::not_writable_place(placed.error(), landing.folder)) {
        // The call stands left of `|| stop` so that it runs even when `stop` is already set; the
        // other way round, later events would be skipped.
        stop = note_not_writable(file.size, file.coffer_path, std::move(*place), placed.error(), landing, events) || stop;
        continue;
      }
      if (first) first = std::unexpected(std::move(placed.error()));
      continue;
    }
    const auto stamp = files::landed_stamp(*placed);
    stop = (stamp ? events.emit_now(ev::FilePlaced(file.figures, file.saved_path))
                  : events.emit_now(ev::PlaceOccupied(file.saved_path))) ||
           stop;
    auto r = co_await record_placed_file(stamp, landing, file.coffer_path, file.saved_path, file.size, file.hash);
    if (!r && first) first = std::move(r);
  }
  // An error wins over a stop request, and cancellation is returned only after the outcomes have
  // been handled.
  if (!first) co_return first;
  if (stop) co_return std::unexpected(DownloadError(DownloadError::DownloadCancelled{}));
  co_return std::expected<void, DownloadError>{};
}

asio::awaitable<std::expected<void, DownloadError>> finish_all_placements(Placements& placements,
                                                                          LandingState& landing,
                                                                          events::DownloadEvents& events) {
  std::expected<void, DownloadError> first;
  // Goes on after a returned error or cancellation, so the remaining tasks are still awaited and
  // their landed files recorded.
  while (placements.files() > 0) {
    auto r = co_await finish_placement(placements, landing, events);
    if (!r && first) first = std::move(r);
  }
  co_return first;
}

asio::awaitable<std::expected<void, DownloadError>> record_placed_file(const std::optional<files::FileStamp>& stamp,
                                                                       LandingState& landing,
                                                                       const std::string& coffer_path,
                                                                       const std::string& saved_path, std::uint64_t size,
                                                                       const Hash& hash) {
  if (!stamp) {
    landing.counts.occupied = landing_saturating_add(landing.counts.occupied, 1);
    co_return std::expected<void, DownloadError>{};
  }
  // Without a `wanted_again` set each landed hash is remembered, with one only its members. When a
  // hash lands twice, the later copy replaces the earlier.
  if (const auto& wanted = landing.landed.wanted_again; !wanted || wanted->contains(hash)) {
    landing.landed.at.insert_or_assign(hash, LandedCopy{saved_paths::place_on_disk(landing.folder, saved_path), *stamp});
  }
  landing.rows.push_back(
      store::DownloadedFile{coffer_path, saved_path, size, stamp->mtime_ns, stamp->ctime_ns, hash.as_bytes(), stamp->inode});
  // An error returned here comes from the batch before, as the new write has only been started.
  if (landing.rows.size() >= rows_per_write) co_return co_await start_landed_rows(landing);
  co_return std::expected<void, DownloadError>{};
}

namespace {

asio::awaitable<std::expected<void, DownloadError>> end_rows_write(LandingState& landing) {
  if (!landing.writing) co_return std::expected<void, DownloadError>{};
  auto joined = co_await landing.writing->wait();
  // Cleared before the result is looked at, so a finished write is never awaited twice.
  landing.writing.reset();
  if (!joined) blocking::detail::raise(joined.error());
  co_return std::move(*joined);
}

}  // namespace

// Waits for the previous write, then hands the collected rows to a new task without waiting for
// it. Writes therefore do not overlap, and an error of this batch comes out at the next
// `end_rows_write`. If the previous write failed, the new rows stay in `landing.rows`.
asio::awaitable<std::expected<void, DownloadError>> start_landed_rows(LandingState& landing) {
  if (auto ended = co_await end_rows_write(landing); !ended) co_return ended;
  auto rows = std::exchange(landing.rows, {});
  if (rows.empty()) co_return std::expected<void, DownloadError>{};
  // The folders first: a row must never name a move that a power loss could undo.
  auto work = [rows = std::move(rows), store = landing.store, coffer = landing.coffer,
               folder = landing.folder]() -> std::expected<void, DownloadError> {
    std::vector<std::string_view> saved;
    saved.reserve(rows.size());
    for (const auto& row : rows) saved.push_back(row.saved_as);
    if (auto flushed = files::flush_folders_of(folder, saved); !flushed) return flushed;
    if (auto written = store->record_downloaded_file(coffer, rows); !written) {
      return std::unexpected(DownloadError(std::move(written.error())));
    }
    return {};
  };
  landing.writing.emplace(platform::runtime::spawn_blocking(std::move(work)));
  co_return std::expected<void, DownloadError>{};
}

// Starts the last, possibly short batch and also waits for it. An error from `start_landed_rows`
// is that of the older write, so it is returned first.
asio::awaitable<std::expected<void, DownloadError>> flush_landed_rows(LandingState& landing) {
  auto started = co_await start_landed_rows(landing);
  auto ended = co_await end_rows_write(landing);
  if (!started) co_return started;
  co_return ended;
}

// Returns only once the store has answered, unlike `start_landed_rows`. An empty list skips the
// trip to the pool.
asio::awaitable<std::expected<void, DownloadError>> record_placing_rows(std::vector<store::PlacingFile> files,
                                                                        const LandingState& landing) {
  if (files.empty()) co_return std::expected<void, DownloadError>{};
  auto work = [files = std::move(files), store = landing.store, coffer = landing.coffer] {
    return store->record_placing_files(coffer, files);
  };
  auto written = co_await blocking::run_blocking(std::move(work));
  if (!written) co_return std::unexpected(DownloadError(std::move(written.error())));
  co_return std::expected<void, DownloadError>{};
}

// Writes the rows directly, outside the batches of `LandingState`, and flushes no folder itself.
// The closure's shared pointer keeps the store alive until the write ends.
asio::awaitable<std::expected<void, DownloadError>> record_landed_rows(std::vector<store::DownloadedFile> rows,
                                                                       std::shared_ptr<store::StateStore> store,
                                                                       CofferId coffer) {
  if (rows.empty()) co_return std::expected<void, DownloadError>{};
  auto work = [rows = std::move(rows), store = std::move(store), coffer] {
    return store->record_downloaded_file(coffer, rows);
  };
  auto written = co_await blocking::run_blocking(std::move(work));
  if (!written) co_return std::unexpected(DownloadError(std::move(written.error())));
  co_return std::expected<void, DownloadError>{};
}

// The next outcome is not asked for until `start_placing` returns, so a wait for room also holds
// back this loop. A fetch failure returns at once and leaves the started files in `placements`.
asio::awaitable<std::expected<void, DownloadError>> land_queued_files(
    FetchQueue& queue, PathTally& tally, std::optional<RelayPacer>& pacer_slot, std::uint64_t& bytes_received,
    events::DownloadEvents& events, const std::shared_ptr<const blob::BlobCipher>& cipher, Placements& placements,
    LandingState& landing) {
  while (true) {
    auto outcome = co_await next_fetch_outcome(queue, tally, pacer_slot, bytes_received, events);
    if (std::holds_alternative<QueueDone>(outcome)) co_return std::expected<void, DownloadError>{};
    if (auto* failed = std::get_if<QueueFailed>(&outcome)) co_return std::unexpected(std::move(failed->error));
    auto placed = placed_file_of(std::move(std::get<LandedFile>(outcome)), landing.folder / files::partial_folder_name);
    if (auto r = co_await start_placing(std::move(placed), cipher, placements, landing, events); !r) co_return r;
  }
}

}  // namespace lumbrel_core::download::fetch
