/*
 * Keeps the order in which the held version's blobs are made. Loading a version fills `to_make`,
 * keyed by entry number, and the reports that follow add to it, drop from it or move an entry to
 * the front of `priority`. Taking a job removes its entry from `to_make`, so a blob comes back
 * only through a due retry, a late enough ask, a first failure to serve or a new load. Numbers in
 * `priority` may be stale; `to_make` alone decides whether there is work.
 */
#include "lumbrel-core/share/files_keeper/state.hpp"

#include <algorithm>

#include "platform/log/log.hpp"

namespace lumbrel_core::share::files_keeper {

namespace {

constexpr std::string_view log_target = "lumbrel_core::share::files_keeper::keeper";

bool at_least_since(Instant then, Instant now, std::chrono::nanoseconds wait) {
  // A moment in the future counts as not passed.
  return then <= now && now - then >= wait;
}

}  // namespace

void files_to_make_ready(KeeperState& state, const VersionFiles& files, Instant now) {
  state.has_version = true;
  state.manifest_hash = files.manifest_hash;
  state.layout = files.layout;
  state.duplicates.clear();
  state.to_make.clear();
  const auto& entries = files.manifest->entries;
  const std::size_t n = std::min(entries.size(), files.entries.size());
  state.entries = manifest::EntryIndex(files.manifest, n);
  for (std::uint32_t i = 0; i < n; ++i) {
    // The index covers the same `n` entries as the loop, so the lookup has a value. With hashes
    // {7, 7} and servable {false, true}, entry 0 is queued, then entry 1 finds 0 as its first and
    // takes it out again.
    const std::uint32_t first = *state.entries.find(entries[i].hash);
    if (first != i) {
      // The blob is ready whichever of its entries made it.
      if (files.entries[i].servable) state.to_make.erase(first);
      state.duplicates[Hash(entries[i].hash)].push_back(i);
    } else if (!files.entries[i].servable) {
      state.to_make.emplace(i, Hash(entries[i].hash));
    }
  }
  state.facts.clear();
  state.facts.reserve(files.entries.size());
  for (const VersionEntry& e : files.entries) state.facts.push_back(e.facts);
  state.manifest = files.manifest;
  state.priority.clear();
  state.failed.clear();
  state.forgotten.clear();
  state.remade.clear();
  std::deque<Hash> early;
  // Replayed after the clears above, which would otherwise wipe the result. Each hash goes to the
  // front, so the latest report ends up first; hashes this version lacks are dropped.
  early.swap(state.early_changed);
  for (const Hash& h : early) (void)prioritise_changed_blob(state, h, now);
  if (!state.to_make.empty()) {
    LOG_DEBUG(log_target, "files to make ready", {{"files", static_cast<std::uint64_t>(state.to_make.size())}});
  }
}

bool prioritise_changed_blob(KeeperState& state, const Hash& hash, Instant now) {
  const auto found = state.entries.find(hash.as_bytes());
  if (!found) return false;
  const std::uint32_t i = *found;
  // A failed blob asked for too soon stays out of `to_make`, yet the result is still true, so the
  // caller does not store it as early. Moving `last_attempt` also restarts the wait for the timed
  // retry.
  if (auto f = state.failed.find(hash); f != state.failed.end() && at_least_since(f->second.last_attempt, now, ask_after_failure)) {
    f->second.last_attempt = now;
    state.to_make.emplace(i, hash);
  }
  if (state.to_make.contains(i)) {
    // Removing the number first keeps it in the queue at most once.
    std::erase(state.priority, i);
    state.priority.push_front(i);
  }
  return true;
}

void note_blob_changed(KeeperState& state, const Hash& hash, Instant now) {
  if (prioritise_changed_blob(state, hash, now)) return;
  if (std::find(state.early_changed.begin(), state.early_changed.end(), hash) != state.early_changed.end()) return;
  if (state.early_changed.size() >= early_changed_cap) state.early_changed.pop_front();
  state.early_changed.push_back(hash);
}

void note_make_failed(KeeperState& state, const Hash& hash, Instant now) {
  // A forgotten blob must not enter `failed`, or `retry_due_failures` would queue it again.
  if (!state.has_version || !state.entries.contains(hash.as_bytes()) || state.forgotten.contains(hash)) return;
  auto [f, fresh] = state.failed.try_emplace(hash, Failure{now, first_back_off});
  if (!fresh) {
    // 30 s grows to 60, 120, 240 and 480 s; the next doubling, 960 s, is cut to 600 s.
    f->second.back_off = std::min<std::chrono::nanoseconds>(f->second.back_off * 2, longest_back_off);
    f->second.last_attempt = now;
  }
}

void note_serve_failed(KeeperState& state, const Hash& hash, Instant now) {
  if (!state.has_version || !state.entries.contains(hash.as_bytes()) || state.forgotten.contains(hash)) return;
  if (!state.remade.insert(hash).second) {
    note_make_failed(state, hash, now);
    return;
  }
  const std::uint32_t i = *state.entries.find(hash.as_bytes());
  state.to_make.emplace(i, hash);
  std::erase(state.priority, i);
  state.priority.push_front(i);
}

void note_made(KeeperState& state, const Hash& hash) {
  // Dropping the failure also resets the back-off, so a later failed make starts at 30 s again.
  state.failed.erase(hash);
  if (auto found = state.entries.find(hash.as_bytes())) state.to_make.erase(*found);
}

void note_forgotten(KeeperState& state, const Hash& hash) {
  if (!state.entries.contains(hash.as_bytes())) return;
  state.forgotten.insert(hash);
  state.failed.erase(hash);
  state.to_make.erase(*state.entries.find(hash.as_bytes()));
}

void retry_due_failures(KeeperState& state, Instant now) {
  for (auto& [hash, f] : state.failed) {
    if (!at_least_since(f.last_attempt, now, f.back_off)) continue;
    // The failure stays listed with its back-off, so a further failed make doubles it, and the
    // blob is not queued again before another full wait.
    f.last_attempt = now;
    if (auto found = state.entries.find(hash.as_bytes())) state.to_make.emplace(*found, hash);
  }
}

std::optional<MakeJob> next_make_job(KeeperState& state) {
  while (!state.priority.empty()) {
    if (state.to_make.empty()) {
      state.priority.clear();
      return std::nullopt;
    }
    const std::uint32_t i = state.priority.front();
    state.priority.pop_front();
    if (auto found = state.to_make.find(i); found != state.to_make.end()) {
      // Copied before the erase, which destroys the map's own hash.
      const Hash h = found->second;
      state.to_make.erase(found);
      return make_job_for(state, h);
    }
  }
  if (state.to_make.empty()) return std::nullopt;
  const Hash h = state.to_make.begin()->second;
  state.to_make.erase(state.to_make.begin());
  return make_job_for(state, h);
}

std::optional<MakeJob> make_job_for(const KeeperState& state, const Hash& hash) {
  if (!state.has_version || !state.manifest) return std::nullopt;
  const auto found = state.entries.find(hash.as_bytes());
  if (!found) return std::nullopt;
  MakeJob job{hash, *found, {}, {}};
  // Paths and facts are added in pairs, so the same position in both lists means the same entry.
  auto add = [&](std::uint32_t i) {
    job.paths.push_back(state.manifest->entries.at(i).path);
    job.facts.push_back(i < state.facts.size() ? state.facts[i] : EntryFacts{});
  };
  add(*found);
  if (auto dup = state.duplicates.find(hash); dup != state.duplicates.end()) {
    for (std::uint32_t i : dup->second) add(i);
  }
  return job;
}

}  // namespace lumbrel_core::share::files_keeper
