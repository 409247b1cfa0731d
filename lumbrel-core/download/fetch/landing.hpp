// Landing received files: each fetched blob is decrypted into its partial
// copy and moved to its saved place on the blocking pool, several small
// files at once (at most 64 and 64 MiB in flight; a file over 4 MiB alone).
// Small files whose blobs are in memory land in groups of up to 16 (and
// 8 MiB) as one blocking job, their copies written, then flushed side by
// side, then moved (`land_blobs_in_memory`); a group is gathered until it is
// full or something waits for it. The files a gathering group holds count
// in flight: at 64 three groups flush while the fourth gathers, where at 32
// the gathering one waited for the one flushing. Placements are awaited strictly in the order they
// were started, so their events and rows come in landing order; each placed
// file joins the round's map of landed content, and its row is recorded in
// transactions of at most 256 rows.
//
// Everything but the placements and the database writes runs in the
// receiver's one task; no lock is needed.
//
// The rule that keeps the records true after a crash: every file is
// recorded before it is moved into the receiving folder, and that record is
// committed before a round can be cut off. Before any file of a batch is
// fetched, the batch's files are written as placing rows in one
// transaction (`record_placing_rows`); a placed file's landed row then
// replaces its placing row in one transaction (`flush_landed_rows`, after
// the folders it was moved into are flushed). So a kill, a crash, a power
// loss or a stop whose grace ran out, at any point, leaves every placed
// file either recorded or placing; the next round settles the placing rows
// by content before it plans (`files_placed_before`). Grouping commits
// differently must keep it: no move into place may run ahead of the commit
// that names its file.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "lumbrel-core/blob/cipher.hpp"
#include "lumbrel-core/download/events/sink.hpp"
#include "lumbrel-core/download/fetch/queue.hpp"
#include "lumbrel-core/download/files/partial.hpp"
#include "lumbrel-core/store/state_store.hpp"
#include "platform/runtime/task.hpp"

namespace lumbrel_core::download::fetch {

inline constexpr std::size_t most_placements = 64;  // files
inline constexpr std::uint64_t most_placed_bytes = 67'108'864;
inline constexpr std::size_t group_files = 16;
inline constexpr std::uint64_t group_bytes = 8'388'608;
inline constexpr std::size_t rows_per_write = 256;

struct FetchCounts {
  std::uint64_t already_there = 0;
  std::uint64_t occupied = 0;
  std::uint64_t cannot_place = 0;
  std::uint64_t chosen_left_out = 0;
};

// Where content of one hash lies now in the receiving folder.
struct LandedCopy {
  std::filesystem::path place;
  files::FileStamp stamp;
};

// The round's landed content, for later files of the same content.
struct LandedCopies {
  std::map<Hash, LandedCopy> at;
  // The content more than one of the phase's files is to get: only that is
  // kept, not a path for every file (when unset, every landed content is).
  std::optional<std::set<Hash>> wanted_again;
};

// The write of a full set of landed rows, left running while the files
// after them are fetched and placed; at most one runs at a time.
using RowsWrite = platform::runtime::JoinHandle<std::expected<void, DownloadError>>;

struct LandingState {
  std::vector<store::DownloadedFile> rows;  // placed, not yet recorded
  std::shared_ptr<store::StateStore> store;
  CofferId coffer;
  std::filesystem::path folder;
  LandedCopies landed;
  FetchCounts& counts;
  std::optional<RowsWrite> writing;  // rows handed to the blocking pool, not yet known recorded
};

// A file as the landing carries it, from the queue or the large-file fetch.
struct PlacedFile {
  std::string saved_path;
  std::uint64_t size = 0;
  std::uint64_t time = 0;
  Hash hash;
  std::string coffer_path;
  std::optional<files::FileStamp> expected;
  TransferFigures figures;
  FetchedPaths paths;  // a small file's: the names its landing clears
  // A small file's blob, fetched into memory and verified, still encrypted;
  // none when the blob lies at `paths.blob_path`.
  std::optional<std::vector<std::uint8_t>> blob;
};

// `landed`'s file, its partial names in `partial_folder`.
PlacedFile placed_file_of(LandedFile landed, const std::filesystem::path& partial_folder);

struct Placement {
  using Task = platform::runtime::JoinHandle<std::expected<files::Placed, DownloadError>>;
  using GroupTask = platform::runtime::JoinHandle<std::vector<std::expected<files::Placed, DownloadError>>>;
  std::vector<PlacedFile> files;  // one, or a group's in landing order
  std::variant<Task, GroupTask> task;
};

struct Placements {
  std::deque<Placement> queue;
  // Small files from memory admitted after every placement in `queue`, not
  // started yet: they start as one group.
  std::vector<PlacedFile> gathering;
  std::shared_ptr<const blob::BlobCipher> gathering_cipher;
  std::uint64_t in_flight_bytes = 0;  // saturating; the gathering's too

  // Files in `queue` and `gathering`.
  std::size_t files() const;
  bool holds(const Hash& hash) const;
};

// Starts the gathered group, if any, as the newest placement.
void start_gathered(Placements& placements, const std::filesystem::path& folder);

// Starts `land_received_blob` (`land_stored_blob` for the batch store's
// file) for `file` on the blocking pool.
Placement spawn_placement(const std::shared_ptr<const blob::BlobCipher>& cipher, PlacedFile file,
                          const std::filesystem::path& folder);

// Admits `file`, first finishing older placements as the limits ask; a
// small file from memory joins the gathering group, which starts once full.
asio::awaitable<std::expected<void, DownloadError>> start_placing(PlacedFile file,
                                                                  const std::shared_ptr<const blob::BlobCipher>& cipher,
                                                                  Placements& placements, LandingState& landing,
                                                                  events::DownloadEvents& events);

// Admits `file` whose landing already runs as `task` (a large file landed
// while it was fetched), first finishing older placements as the limits ask.
asio::awaitable<std::expected<void, DownloadError>> start_placing_task(PlacedFile file, Placement::Task task,
                                                                       Placements& placements, LandingState& landing,
                                                                       events::DownloadEvents& events);

// Awaits the oldest placement (the gathered group started first when none
// runs), announces its files and records them; the first failure after all
// of its files' bookkeeping.
asio::awaitable<std::expected<void, DownloadError>> finish_placement(Placements& placements, LandingState& landing,
                                                                     events::DownloadEvents& events);

// A file (its size and coffer path) the landing was not allowed to write at
// its place (`place`, the folder named): logged, counted as not placed,
// announced. Whether a stop was asked.
bool note_not_writable(std::uint64_t size, const std::string& coffer_path, std::string place,
                       const DownloadError& error, LandingState& landing, events::DownloadEvents& events);

// Finishes every placement, oldest first; the first error after all.
asio::awaitable<std::expected<void, DownloadError>> finish_all_placements(Placements& placements,
                                                                          LandingState& landing,
                                                                          events::DownloadEvents& events);

// The bookkeeping of one placement: a taken place counts as occupied; a
// landed file joins the landed map and the pending rows (at 256 their
// write starts, and runs on beside the landing; see `flush_landed_rows`).
asio::awaitable<std::expected<void, DownloadError>> record_placed_file(const std::optional<files::FileStamp>& stamp,
                                                                       LandingState& landing,
                                                                       const std::string& coffer_path,
                                                                       const std::string& saved_path, std::uint64_t size,
                                                                       const Hash& hash);

// The pending rows, after the folders their files were moved into are
// flushed, in one transaction that also drops their placing rows; returns
// once they and every write started before them are recorded. The first
// failure of any of those writes is the answer.
asio::awaitable<std::expected<void, DownloadError>> flush_landed_rows(LandingState& landing);

// The same write started on the blocking pool and left running, once the
// one before it has ended (its failure is the answer then, and nothing new
// starts); `flush_landed_rows` awaits it.
asio::awaitable<std::expected<void, DownloadError>> start_landed_rows(LandingState& landing);

// Records files about to be fetched and placed, in one transaction (see above).
asio::awaitable<std::expected<void, DownloadError>> record_placing_rows(std::vector<store::PlacingFile> files,
                                                                        const LandingState& landing);

// One transaction on the blocking pool; an empty list writes nothing.
asio::awaitable<std::expected<void, DownloadError>> record_landed_rows(std::vector<store::DownloadedFile> rows,
                                                                       std::shared_ptr<store::StateStore> store,
                                                                       CofferId coffer);

// Drains the queue, starting the placement of every file it lands.
asio::awaitable<std::expected<void, DownloadError>> land_queued_files(
    FetchQueue& queue, PathTally& tally, std::optional<RelayPacer>& pacer_slot, std::uint64_t& bytes_received,
    events::DownloadEvents& events, const std::shared_ptr<const blob::BlobCipher>& cipher, Placements& placements,
    LandingState& landing);

}  // namespace lumbrel_core::download::fetch
