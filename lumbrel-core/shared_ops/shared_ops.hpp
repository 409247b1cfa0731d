// Small operations of the core that other subsystems call, each fixing a
// rule its caller relies on: how a download round cuts a manifest into fetch
// batches, how the share pass forms a partial version, how the files keeper
// spaces its retries, how a listing totals sizes per folder, which folders
// of other received coffers a receive-folder check compares against, and
// what the end of a served stream does to the serving state.
//
// They work on values their callers own, except `release_stream_slot`,
// which takes the serving state's own mutex.
#pragma once

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumbrel-core/base/coffer_id.hpp"
#include "lumbrel-core/manifest/types/manifest_types.hpp"
#include "lumbrel-core/store/rows.hpp"

namespace lumbrel_core::shared_ops {

using manifest::Manifest;
using manifest::ManifestEntry;

// A run of consecutive manifest entries fetched together: [start, end).
struct EntryBatch {
  std::string name;
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const EntryBatch&, const EntryBatch&) = default;
};

// What the download round fetches in one batch at most.
inline constexpr std::uint64_t batch_max_bytes = 1'073'741'824;  // 1 GiB
inline constexpr std::size_t batch_max_files = 512;

// Cuts the entries into batches of at most `max_files` entries whose sizes
// sum to at most `max_bytes`; an entry larger than that is a batch of its
// own. Each batch is named by `batch_dir_name` of its index and first entry.
std::vector<EntryBatch> split_into_batches(std::span<const ManifestEntry> entries, std::uint64_t max_bytes,
                                           std::size_t max_files);

// The `newer` entries, then the `older` ones (sorted by path) whose path
// lies after `after` (byte-wise; all of them without `after`).
std::vector<ManifestEntry> splice_entries_after_path(std::span<const ManifestEntry> older,
                                                     std::span<const ManifestEntry> newer,
                                                     const std::optional<std::string_view>& after);

// A manifest of `entries` (taken over) with its partial mark set.
Manifest new_partial_manifest(std::string name, std::vector<ManifestEntry> entries);

// The files keeper's retry record of one file.
using FileKey = std::array<std::uint8_t, 32>;
struct FileRetry {
  std::chrono::steady_clock::time_point failed_at;
  std::chrono::seconds wait;
};
inline constexpr std::chrono::seconds first_file_retry{30};
inline constexpr std::chrono::seconds longest_file_retry{600};

// After a file could not be made ready: the wait before its next attempt
// doubles from 30 s up to 600 s. A file the keeper no longer wants (not in
// `pending`) gets no record.
template <class Pending, class Retries>
  requires requires(const Pending& p, const FileKey& k) {
    { p.contains(k) } -> std::convertible_to<bool>;
  }
void schedule_file_retry(const Pending& pending, Retries& retries, const FileKey& key,
                         std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
  if (!pending.contains(key)) return;
  std::chrono::seconds wait = first_file_retry;
  if (auto it = retries.find(key); it != retries.end()) wait = std::min(it->second.wait * 2, longest_file_retry);
  retries.insert_or_assign(key, FileRetry{now, wait});
}

// The sizes of the manifest's files per first folder ("a") and per first
// two levels ("a/b"), saturating; a top-level file counts under its own name.
std::map<std::string, std::uint64_t> folder_size_totals(const Manifest& manifest);

// The output folders of the received coffers other than `excluded`, canonical,
// each with its words: "the folder of the received coffer “{shown name}”".
std::vector<std::pair<std::filesystem::path, std::string>> other_received_folders(
    const CofferId& excluded, std::span<const store::JoinedCoffer> joined);

// What `release_stream_slot` needs of the serving state: its mutex, its
// version records by id (each with a count of the streams using it), and the
// wake-up of every task waiting for a change.
template <class State>
concept ServingState = requires(State& s, std::uint64_t id) {
  { s.mutex.lock() };
  { s.versions.find(id)->second.streams } -> std::convertible_to<std::uint64_t>;
  { s.wake_all() };
};

// The end of a served stream: its version's stream count goes down by one
// (not below zero); then, with the mutex released, every waiter is woken.
template <ServingState State>
void release_stream_slot(State& state, std::uint64_t version_id) {
  {
    std::lock_guard lock(state.mutex);
    if (auto it = state.versions.find(version_id); it != state.versions.end() && it->second.streams > 0) {
      --it->second.streams;
    }
  }
  state.wake_all();
}

}  // namespace lumbrel_core::shared_ops
