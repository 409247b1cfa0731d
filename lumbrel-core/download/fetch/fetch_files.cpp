#include "lumbrel-core/base/file_stamp.hpp"
#include "lumbrel-core/download/fetch/fetch_files.hpp"

#include <algorithm>
#include <deque>
#include <set>
#include <limits>

#include "lumbrel-core/blocking/blocking.hpp"
#include "platform/log/log.hpp"

namespace lumbrel_core::download::fetch {

namespace {

constexpr std::string_view log_target = "lumbrel_core::download::fetch";

namespace ev = events::event;
namespace qf = transport::quay::fetcher;
using Kind = folder::EntryPlan::Kind;
using Result = std::expected<void, DownloadError>;
using namespace std::chrono_literals;

std::uint64_t files_saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

DownloadError cancelled() { return DownloadError(DownloadError::DownloadCancelled{}); }

// One entry as the phase works with it.
struct Item {
  const manifest::ManifestEntry& entry;
  std::string saved_path;
  std::optional<files::FileStamp> expected;
  Hash hash;
};

asio::awaitable<Result> take_outcome(FetchFiles& p) {
  auto outcome = co_await next_fetch_outcome(p.queue, p.tally, p.pacer, p.bytes_received, p.events);
  if (auto* failed = std::get_if<QueueFailed>(&outcome)) co_return std::unexpected(std::move(failed->error));
  if (auto* landed = std::get_if<LandedFile>(&outcome)) {
    co_return co_await start_placing(placed_file_of(std::move(*landed), p.partial_folder), p.cipher, p.placements,
                                     p.landing, p.events);
  }
  co_return Result{};
}

enum class Copied { Done, NeedsNetwork };

asio::awaitable<std::expected<Copied, DownloadError>> copy_landed(FetchFiles& p, const Item& item,
                                                                  const LandedCopy& source) {
  const std::filesystem::path copy_path = p.partial_folder / (item.hash.to_hex() + ".copy");
  // Beneath the held folder, as every removal of the round.
  auto remove = [partial = p.partial_folder, copy_path] { return files::clear_partial_names(partial, {copy_path}); };
  if (auto r = co_await blocking::run_blocking(std::move(remove)); !r) co_return std::unexpected(std::move(r.error()));
  auto copy = [saved = item.saved_path, size = item.entry.size, time = item.entry.mtime_secs, source, copy_path,
               folder = p.folder, expected = item.expected] {
    return files::land_from_local_copy(files::EntryFile{saved, size, time}, source.place, source.stamp, copy_path,
                                       folder, expected);
  };
  auto copied = co_await blocking::run_blocking(std::move(copy));
  if (!copied) {
    auto place = files::not_writable_place(copied.error(), p.folder);
    if (!place) co_return std::unexpected(std::move(copied.error()));
    if (note_not_writable(item.entry.size, item.entry.path, std::move(*place), copied.error(), p.landing, p.events)) {
      co_return std::unexpected(cancelled());
    }
    co_return Copied::Done;
  }
  if (std::holds_alternative<files::SourceUnusable>(*copied)) co_return Copied::NeedsNetwork;
  std::optional<files::FileStamp> stamp;
  bool stop;
  if (const auto* landed = std::get_if<files::Landed>(&*copied)) {
    stamp = landed->stamp;
    stop = co_await p.events.emit(ev::FileCopiedLocally(item.entry.size, item.saved_path));
  } else {
    stop = p.events.emit_now(ev::FileOccupied(item.entry.size, item.saved_path));
  }
  if (auto r = co_await record_placed_file(stamp, p.landing, item.entry.path, item.saved_path, item.entry.size,
                                           item.hash);
      !r) {
    co_return std::unexpected(std::move(r.error()));
  }
  if (stop) co_return std::unexpected(cancelled());
  co_return Copied::Done;
}

// The place checks of a batch's small files, taken in one go on the
// blocking pool before any of them is fetched: index in the batch to the
// refusal, none where the place is fine. The landing checks each place
// again when it moves the file there.
using PlaceChecks = std::vector<std::optional<DownloadError>>;

asio::awaitable<PlaceChecks> check_small_places(const FetchFiles& p, const FileBatch& batch) {
  std::vector<std::optional<std::string>> saved;
  bool any = false;
  for (std::uint64_t i = batch.start; i < batch.end; ++i) {
    const auto at = static_cast<std::size_t>(i);
    const Kind kind = p.plan.entries[at].kind;
    const bool small = p.manifest.entries[at].size <= small_file_limit;
    if (small && (kind == Kind::Fetch || kind == Kind::Replace)) {
      saved.push_back(p.plan.saved_paths[at] ? *p.plan.saved_paths[at] : p.manifest.entries[at].path);
      any = true;
    } else {
      saved.emplace_back();
    }
  }
  if (!any) co_return PlaceChecks(saved.size());
  auto work = [folder = p.folder, saved = std::move(saved)] {
    PlaceChecks checks(saved.size());
    // Each folder of the batch's ways probed once, not once a file.
    files::PlaceWalk walk(folder);
    for (std::size_t i = 0; i < saved.size(); ++i) {
      if (!saved[i]) continue;
      if (auto place = walk.place(*saved[i]); !place) checks[i] = std::move(place.error());
    }
    return checks;
  };
  co_return co_await blocking::run_blocking(std::move(work));
}

asio::awaitable<Result> queue_small(FetchFiles& p, const Item& item, std::optional<DownloadError> refused) {
  if (refused) co_return std::unexpected(std::move(*refused));
  const std::uint64_t blob_size = blob::encrypted_size(*p.cipher, item.entry.size);
  while (!p.queue.room_for(blob_size)) {
    if (auto r = co_await take_outcome(p); !r) co_return r;
  }
  FetchEntry entry;
  entry.expected = item.expected;
  entry.path = item.saved_path;
  entry.size = item.entry.size;
  entry.time = item.entry.mtime_secs;
  entry.hash = item.hash;
  entry.coffer_path = item.entry.path;
  entry.blob_size = blob_size;
  p.queue.add(std::move(entry));
  co_return Result{};
}

// The state of one large-file attempt's progress callback, which the
// transfer calls in this task.
struct LargeProgress {
  FetchFiles& p;
  const Item& item;
  std::uint64_t last_seen = 0;
  bool cancel_requested = false;
  std::uint64_t step_count = 0;
  std::optional<std::uint64_t> last_ms;
  Instant started;

  qf::FetchPace operator()(std::uint64_t received) {
    const QueueIo& io = p.queue.io();
    const auto now = p.queue.shared()->now;
    const std::uint64_t delta = received > last_seen ? received - last_seen : 0;
    last_seen = received;
    p.bytes_received = files_saturating_add(p.bytes_received, delta);
    RelayPacer* pacer = p.pacer && p.pacer->last ? &*p.pacer : nullptr;
    const PathAnswer answer = count_for_path_check(p.tally, delta, io.path, pacer, p.events, now());
    if (answer == PathAnswer::Reconnect) {
      cancel_requested = true;
      return qf::Cancel{};
    }
    if (answer == PathAnswer::Stop) return qf::Cancel{};
    if (p.events.emit_now(ev::LargeFileProgress(received, item.saved_path))) return qf::Cancel{};
    if (pacer) {
      const std::uint64_t before = step_count;
      step_count = files_saturating_add(step_count, delta);
      if ((before >> 16) != (step_count >> 16)) {
        const Instant at = now();
        const auto ms = at > started
                            ? static_cast<std::uint64_t>(
                                  std::chrono::duration_cast<std::chrono::milliseconds>(at - started).count())
                            : 0;
        if (!last_ms || ms >= files_saturating_add(*last_ms, 20)) {
          last_ms = ms;
          const Nanos pause = fetch_decision::relay_pacer_take(*pacer, io.path.totals().relay, at);
          if (pause > Nanos::zero()) return qf::Pause{pause};
        }
      }
    }
    return qf::Continue{};
  }
};

// `come_back`: set, and nothing more done, when the owner is not ready to
// send the file yet; given as null, the owner is waited for (at most
// `not_ready_limit`).
asio::awaitable<Result> fetch_large(FetchFiles& p, const Item& item, bool* come_back) {
  if (auto r = co_await land_queued_files(p.queue, p.tally, p.pacer, p.bytes_received, p.events, p.cipher, p.placements,
                                          p.landing);
      !r) {
    co_return r;
  }
  // What landed so far is placed and recorded before a transfer that may
  // take long (gathered files would wait for its end).
  if (auto r = co_await finish_all_placements(p.placements, p.landing, p.events); !r) co_return r;
  if (auto r = co_await flush_landed_rows(p.landing); !r) co_return r;
  auto place = co_await place_below_folder_blocking(p.folder, item.saved_path);
  if (!place) co_return std::unexpected(std::move(place.error()));
  const QueueIo& io = p.queue.io();
  const auto now = p.queue.shared()->now;
  const std::uint64_t blob_size = blob::encrypted_size(*p.cipher, item.entry.size);
  // Written into its partial copy as it comes, and taken up there by a
  // later attempt; dropped on any way out before it lands. Shared with the
  // write of a window, which runs on past a fetch aborted meanwhile.
  std::shared_ptr<streamed::StreamedLanding> streaming;
  const FetchedPaths names = partial_names(p.partial_folder, item.hash);
  if (io.stream_large && io.fetch_into) {
    streamed::StreamedFile file{item.saved_path, item.entry.size, item.entry.mtime_secs, item.hash,
                                blob_size,       p.folder,        names.plain_path,      names.blob_path};
    auto started = co_await io.stream_large(std::move(file), p.cipher);
    if (!started) co_return std::unexpected(std::move(started.error()));
    streaming = std::make_shared<streamed::StreamedLanding>(std::move(*started));
  }
  std::uint64_t present = 0;
  if (streaming) {
    present = streaming->held();
  } else {
    auto in_batch = co_await io.present(item.hash);
    if (!in_batch) co_return std::unexpected(DownloadError(std::move(in_batch.error())));
    present = *in_batch;
  }
  // A stop keeps what the copy holds for the next attempt.
  const auto stopped = [&streaming](DownloadError error) -> asio::awaitable<Result> {
    if (streaming) co_await streaming->keep();
    co_return std::unexpected(std::move(error));
  };
  if (p.events.emit_now(ev::LargeFileStarted(item.entry.size, present, item.saved_path))) {
    DownloadError stop = cancelled();
    co_return co_await stopped(std::move(stop));
  }

  std::optional<Instant> first_not_ready;
  Nanos retry_delay = first_backoff;
  TransferFigures figures;
  while (true) {
    auto progress = std::make_shared<LargeProgress>(LargeProgress{p, item, 0, false, 0, std::nullopt, now()});
    qf::OnProgress on_progress = [progress](std::uint64_t received) { return (*progress)(received); };
    FetchResult got;
    if (streaming) {
      const std::uint64_t held = streaming->held();
      qf::BlobWrite write = [landing = streaming](std::uint64_t at, std::span<std::uint8_t> bytes) {
        return landing->write(at, bytes);
      };
      platform::bao::ChunkRanges wanted = streaming->wanted();
      // Goes with this frame when the fetch is aborted: the window write it
      // leaves running then records nothing. A fetch that returns holds no write.
      struct LetGoOnAbort {
        std::shared_ptr<streamed::StreamedLanding> landing;
        ~LetGoOnAbort() {
          if (landing) landing->let_go();
        }
      } on_abort{streaming};
      got = co_await io.fetch_into(item.hash, blob_size, std::move(wanted), std::move(write), std::move(on_progress));
      on_abort.landing.reset();
      if (got) got->held = held;
      if (!got && streaming->failure()) {
        DownloadError failed = *streaming->failure();
        co_return co_await stopped(std::move(failed));
      }
    } else {
      got = co_await io.fetch(item.hash, blob_size, std::move(on_progress));
    }
    if (got) {
      figures = *got;
      LOG_DEBUG(log_target, "a large file came",
                {{"path", item.saved_path}, {"held", figures.held}, {"read", figures.read}});
      break;
    }
    const auto& error = got.error();
    if (std::holds_alternative<errors::FetchError::Cancelled>(error.variant())) {
      if (progress->cancel_requested) {
        patience_ran_out(p.tally.check);
        DownloadError reconnect(DownloadError::Reconnect{});
        co_return co_await stopped(std::move(reconnect));
      }
      DownloadError stop = cancelled();
      co_return co_await stopped(std::move(stop));
    }
    if (!std::holds_alternative<errors::FetchError::NotReady>(error.variant())) {
      DownloadError failed = fetch_failed(item.entry.path, error);
      co_return co_await stopped(std::move(failed));
    }
    if (!first_not_ready) {
      if (come_back != nullptr) {
        // Fetched again once every batch's other files are: the copy keeps what it holds.
        *come_back = true;
        if (streaming) co_await streaming->keep();
        co_return Result{};
      }
      if (p.events.emit_now(ev::OwnerPreparing(item.saved_path))) {
        DownloadError stop = cancelled();
        co_return co_await stopped(std::move(stop));
      }
      first_not_ready = now();
      retry_delay = first_backoff;
    }
    if (now() - *first_not_ready >= not_ready_limit) {
      DownloadError late(error);
      co_return co_await stopped(std::move(late));
    }
    co_await io.sleep(retry_delay);
    retry_delay = std::min(retry_delay * 2, most_backoff);
  }

  if (streaming) {
    if (co_await p.events.emit(ev::FileLanded(item.entry.size, figures, item.saved_path))) {
      co_return std::unexpected(cancelled());
    }
    PlacedFile file{item.saved_path, item.entry.size, item.entry.mtime_secs, item.hash, item.entry.path,
                    item.expected,   figures,         names,          std::nullopt};
    auto landing = std::move(*streaming).finish(item.expected);
    co_return co_await start_placing_task(std::move(file), std::move(landing), p.placements, p.landing, p.events);
  }
  auto paths = co_await io.export_blob(item.hash, blob_size);
  if (!paths) co_return std::unexpected(std::move(paths.error()));
  if (co_await p.events.emit(ev::FileLanded(item.entry.size, figures, item.saved_path))) {
    co_return std::unexpected(cancelled());
  }
  PlacedFile file{item.saved_path, item.entry.size, item.entry.mtime_secs, item.hash, item.entry.path,
                  item.expected,   figures,         std::move(*paths), std::nullopt};
  co_return co_await start_placing(std::move(file), p.cipher, p.placements, p.landing, p.events);
}

asio::awaitable<Result> get_file(FetchFiles& p, const Item& item, std::optional<DownloadError> refused,
                                 bool* come_back) {
  while (p.queue.holds(item.hash)) {
    if (auto r = co_await take_outcome(p); !r) co_return r;
  }
  while (p.placements.holds(item.hash)) {
    if (auto r = co_await finish_placement(p.placements, p.landing, p.events); !r) co_return r;
  }
  if (const auto landed = p.landing.landed.at.find(item.hash); landed != p.landing.landed.at.end()) {
    const LandedCopy source = landed->second;
    auto copied = co_await copy_landed(p, item, source);
    if (!copied) co_return std::unexpected(std::move(copied.error()));
    if (*copied == Copied::Done) co_return Result{};
  }
  if (item.entry.size <= small_file_limit) co_return co_await queue_small(p, item, std::move(refused));
  co_return co_await fetch_large(p, item, come_back);
}

// `come_back` as for `fetch_large`.
asio::awaitable<Result> one_entry(FetchFiles& p, std::size_t i, std::optional<DownloadError> refused,
                                  bool* come_back = nullptr) {
  const manifest::ManifestEntry& entry = p.manifest.entries[i];
  const folder::EntryPlan& plan = p.plan.entries[i];
  const auto& saved = p.plan.saved_paths[i];
  const std::string saved_path = saved ? *saved : entry.path;
  FetchCounts& counts = p.landing.counts;
  bool stop = false;
  switch (plan.kind) {
    case Kind::AlreadyThere:
      counts.already_there = files_saturating_add(counts.already_there, 1);
      stop = p.events.emit_now(ev::FileAlreadyThere(entry.size, saved_path));
      break;
    case Kind::Occupied:
      counts.occupied = files_saturating_add(counts.occupied, 1);
      stop = p.events.emit_now(ev::FileOccupied(entry.size, saved_path));
      break;
    case Kind::CannotPlace:
      counts.cannot_place = files_saturating_add(counts.cannot_place, 1);
      stop = p.events.emit_now(ev::FileCannotPlace(entry.size, entry.path, std::nullopt, plan.in_the_way));
      break;
    case Kind::LeftOut:
      counts.chosen_left_out = files_saturating_add(counts.chosen_left_out, 1);
      break;
    case Kind::Fetch:
    case Kind::Replace: {
      std::optional<files::FileStamp> expected;
      if (plan.kind == Kind::Replace) expected = plan.now;
      const Item item{entry, saved_path, expected, Hash(entry.hash)};
      co_return co_await get_file(p, item, std::move(refused), come_back);
    }
  }
  if (stop) co_return std::unexpected(cancelled());
  co_return Result{};
}

// The content of more than one file to get: a later file of the same
// content is copied from the first one landed.
std::set<Hash> wanted_again(const FetchFiles& p) {
  std::vector<std::size_t> fetched;
  for (std::size_t i = 0; i < p.plan.entries.size(); ++i) {
    const Kind kind = p.plan.entries[i].kind;
    if (kind == Kind::Fetch || kind == Kind::Replace) fetched.push_back(i);
  }
  const auto& entries = p.manifest.entries;
  std::sort(fetched.begin(), fetched.end(),
            [&entries](std::size_t a, std::size_t b) { return entries[a].hash < entries[b].hash; });
  std::set<Hash> again;
  for (std::size_t i = 1; i < fetched.size(); ++i) {
    if (entries[fetched[i]].hash == entries[fetched[i - 1]].hash) again.insert(Hash(entries[fetched[i]].hash));
  }
  return again;
}

// Ended batches' folders, moved aside and waiting to be removed (see
// `folders_to_remove`), oldest first with their files' bytes; the removal
// that runs while a batch is fetched, at most one, with its folder.
using RemovalTask = platform::runtime::JoinHandle<std::expected<void, errors::FetchError>>;
struct RunningRemoval {
  std::filesystem::path folder;
  RemovalTask task;
};
struct Removals {
  std::deque<std::pair<std::filesystem::path, std::uint64_t>> waiting;
  std::optional<RunningRemoval> running;
};

RunningRemoval start_removal(std::filesystem::path folder) {
  RemovalTask task = platform::runtime::spawn(remove_batch_folder(folder));
  return RunningRemoval{std::move(folder), std::move(task)};
}

asio::awaitable<Result> finish_removal(Removals& removals) {
  if (!removals.running) co_return Result{};
  auto task = std::move(removals.running->task);
  removals.running.reset();
  auto joined = co_await task.wait();
  if (!joined) blocking::detail::raise(joined.error());
  if (!*joined) co_return std::unexpected(DownloadError(std::move(joined->error())));
  co_return Result{};
}

// Starts removing the oldest waiting folders that must go before a batch of
// `coming` bytes, one after another; the last of them goes on while the
// batch is fetched.
asio::awaitable<Result> make_scratch_room(Removals& removals, std::uint64_t coming) {
  std::vector<std::uint64_t> sizes;
  for (const auto& [folder, bytes] : removals.waiting) sizes.push_back(bytes);
  for (std::size_t n = folders_to_remove(sizes, coming, batch_byte_limit); n > 0; --n) {
    if (auto r = co_await finish_removal(removals); !r) co_return r;
    removals.running = start_removal(std::move(removals.waiting.front().first));
    removals.waiting.pop_front();
  }
  co_return Result{};
}

// Every waiting folder removed, side by side (where the disk discards freed
// blocks it serves many unlinks in turn), and the running removal ended. It
// runs on after the phase, kept by the batch slot: nothing of the phase
// needs these folders any more. A folder that could not be removed stays
// aside, a leftover for the next phase to clear, and is only logged.
asio::awaitable<void> remove_waiting_folders(Removals removals) {
  std::vector<RunningRemoval> tasks;
  if (removals.running) tasks.push_back(std::move(*removals.running));
  for (auto& [folder, bytes] : removals.waiting) tasks.push_back(start_removal(std::move(folder)));
  for (auto& [folder, task] : tasks) {
    auto joined = co_await task.wait();
    if (!joined) {
      // One cut short by a shutting-down runtime is a leftover too.
      if (joined.error().is_failure()) joined.error().rethrow();
      continue;
    }
    if (!*joined) {
      LOG_WARN(log_target, "an ended batch's folder was not removed; the next round clears it",
               {{"folder", folder}, {"error", joined->error().message()}});
    }
  }
}

// The batch's files to fetch, recorded before any of them is (see landing.hpp).
std::vector<store::PlacingFile> placing_rows(const FetchFiles& p, const FileBatch& batch) {
  constexpr std::uint64_t second = 1'000'000'000;
  std::vector<store::PlacingFile> rows;
  for (std::uint64_t i = batch.start; i < batch.end; ++i) {
    const auto at = static_cast<std::size_t>(i);
    const Kind kind = p.plan.entries[at].kind;
    if (kind != Kind::Fetch && kind != Kind::Replace) continue;
    const auto& entry = p.manifest.entries[at];
    // At most what the database holds, as a file's stamp (a file dated 2300).
    const std::uint64_t time =
        entry.mtime_secs > base::latest_stamp_ns / second ? base::latest_stamp_ns : entry.mtime_secs * second;
    rows.push_back(store::PlacingFile{entry.path, p.plan.saved_paths[at] ? *p.plan.saved_paths[at] : entry.path,
                                      entry.size, time, entry.hash});
  }
  return rows;
}

// A large file the owner was not ready to send when first asked: asked again,
// and waited for, once every batch's other files are fetched, in a store
// under its own batch's name (a later round reopens what it holds).
struct Deferred {
  std::string batch;
  std::uint64_t entry = 0;
};
struct Deferrals {
  std::uint64_t last_fetch = 0;  // the version's last entry to fetch
  std::vector<Deferred> files;
};

// `deferrals`: where a large file the owner is not ready to send goes while
// anything is fetched after it; none, and each is waited for in its turn.
asio::awaitable<Result> one_batch(FetchFiles& p, const FileBatch& batch, bool last, Removals& removals,
                                  Deferrals* deferrals) {
  bool renew = false;
  bool large = false;  // a large file is fetched into the batch's store
  std::uint64_t bytes = 0;
  for (std::uint64_t i = batch.start; i < batch.end; ++i) {
    const auto at = static_cast<std::size_t>(i);
    const Kind kind = p.plan.entries[at].kind;
    if (kind != Kind::Fetch && kind != Kind::Replace) continue;
    renew = true;
    large = large || p.manifest.entries[at].size > small_file_limit;
    bytes = files_saturating_add(bytes, p.manifest.entries[at].size);
  }
  if (renew) {
    if (auto r = co_await make_scratch_room(removals, bytes); !r) co_return r;
    if (auto r = co_await transport::quay::batches::renew_batch(p.batch, batch.name); !r) {
      co_return std::unexpected(DownloadError(std::move(r.error())));
    }
    if (auto r = co_await record_placing_rows(placing_rows(p, batch), p.landing); !r) co_return r;
  }
  PlaceChecks places = co_await check_small_places(p, batch);
  for (std::uint64_t i = batch.start; i < batch.end; ++i) {
    auto& refused = places[static_cast<std::size_t>(i - batch.start)];
    bool come_back = false;
    const bool others_after = deferrals && (i < deferrals->last_fetch || !deferrals->files.empty());
    if (auto r = co_await one_entry(p, static_cast<std::size_t>(i), std::move(refused), others_after ? &come_back : nullptr);
        !r) {
      co_return r;
    }
    if (come_back) deferrals->files.push_back(Deferred{batch.name, i});
  }
  // Small files are fetched into memory, never into the batch's store: a
  // batch of only those leaves its fetches and placements running into the
  // next batch, so the connection and the landing do not run dry at every
  // batch's end. A large file's blob lies in the store, which must outlive
  // its landing.
  if (large || last) {
    if (auto r = co_await land_queued_files(p.queue, p.tally, p.pacer, p.bytes_received, p.events, p.cipher,
                                            p.placements, p.landing);
        !r) {
      co_return r;
    }
    if (auto r = co_await finish_all_placements(p.placements, p.landing, p.events); !r) co_return r;
    if (auto r = co_await flush_landed_rows(p.landing); !r) co_return r;
  }
  if (renew) {
    auto folder = co_await close_batch(p.batch, batch.name);
    if (!folder) co_return std::unexpected(DownloadError(std::move(folder.error())));
    removals.waiting.emplace_back(std::move(*folder), bytes);
  }
  co_return Result{};
}

}  // namespace

asio::awaitable<std::expected<void, DownloadError>> fetch_files(FetchFiles& p) {
  // A removal an earlier phase left running ends before leftovers are
  // cleared and batches renewed under the same root.
  co_await transport::quay::batches::wait_for_removal(p.batch);
  const auto batches = split_into_batches(p.manifest.entries, batch_byte_limit, batch_count_limit);
  std::vector<std::string> names;
  for (const auto& b : batches) names.push_back(b.name);
  if (auto r = co_await clear_leftover_batches(p.batch, std::move(names)); !r) {
    co_return std::unexpected(DownloadError(std::move(r.error())));
  }
  p.landing.landed.wanted_again = wanted_again(p);
  Deferrals deferrals;
  for (std::uint64_t i = 0; i < p.plan.entries.size(); ++i) {
    const Kind kind = p.plan.entries[static_cast<std::size_t>(i)].kind;
    if (kind == Kind::Fetch || kind == Kind::Replace) deferrals.last_fetch = i;
  }
  Result fetched;
  Removals removals;
  for (std::size_t i = 0; i < batches.size(); ++i) {
    fetched = co_await one_batch(p, batches[i], i + 1 == batches.size(), removals, &deferrals);
    if (!fetched) break;
  }
  // A large file the owner was not ready to send held back no later batch.
  for (std::size_t i = 0; fetched && i < deferrals.files.size(); ++i) {
    const Deferred& d = deferrals.files[i];
    const FileBatch alone{d.batch, d.entry, d.entry + 1};
    fetched = co_await one_batch(p, alone, true, removals, nullptr);
  }
  if (p.queue.len() > 0) co_await stop_fetch_queue(p.queue);
  auto finished = co_await finish_all_placements(p.placements, p.landing, p.events);
  auto flushed = co_await flush_landed_rows(p.landing);
  // The phase ends without waiting for the unlinks of its ended batches.
  if (removals.running || !removals.waiting.empty()) {
    transport::quay::batches::keep_removal(p.batch, remove_waiting_folders(std::move(removals)));
  }
  if (!fetched) co_return fetched;
  if (!finished) co_return finished;
  co_return flushed;
}

}  // namespace lumbrel_core::download::fetch
