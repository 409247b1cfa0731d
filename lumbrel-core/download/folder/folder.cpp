#include "lumbrel-core/download/folder/folder.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <set>
#include <unordered_set>

#include "lumbrel-core/download/folder/disk/disk.hpp"
#include "lumbrel-core/download/left_out/left_out.hpp"
#include "lumbrel-core/download/saved_names/saved_names.hpp"
#include "lumbrel-core/download/saved_paths/saved_paths.hpp"
#include "lumbrel-core/manifest/catalogue/walk.hpp"
#include "lumbrel-core/manifest/hashing/hashing.hpp"
#include "platform/log/log.hpp"

namespace lumbrel_core::download::folder {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view log_target = "lumbrel_core::download::folder";

using disk::FolderDisk;
using saved_paths::PlaceAnswer;
using Kind = EntryPlan::Kind;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

bool breaks_a_name_rule(std::string_view saved) {
  for (std::size_t start = 0;;) {
    const std::size_t slash = saved.find('/', start);
    if (saved_names::name_rule_problem(saved.substr(start, slash == std::string_view::npos ? slash : slash - start),
                                       true)) {
      return true;
    }
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

EntryPlan plan_of(Kind kind, FileStamp now = {}) { return EntryPlan{kind, now}; }

EntryPlan cannot_place(std::string_view why, EntryPlan::InTheWay in_the_way = EntryPlan::InTheWay::Name) {
  LOG_WARN(log_target, why);
  EntryPlan plan = plan_of(Kind::CannotPlace);
  plan.in_the_way = in_the_way;
  return plan;
}

constexpr std::string_view no_savable_place = "a file left out: no savable place was found for it";

}  // namespace

LocalHashes::LocalHashes(const fs::path& folder, std::shared_ptr<const blob::BlobCipher> cipher)
    : folder_(folder), cipher_(std::move(cipher)) {}

std::optional<Hash> LocalHashes::local_blob_hash(const fs::path& place) {
  if (const auto it = hashes_.find(place); it != hashes_.end()) return it->second;
  std::optional<Hash> hash;
  if (auto coffer_path = manifest::coffer_path_of(folder_, place)) {
    // Opened without following a link, regular files only: nothing else is read.
    if (auto hashed = manifest::hash_shared_file(std::move(*coffer_path), place, cipher_, nullptr, std::nullopt)) {
      hash = hashed->entry.hash;
    }
  }
  hashes_.emplace(place, hash);
  return hash;
}

std::expected<FolderPlan, DownloadError> plan_version_for_folder(const fs::path& folder,
                                                                 const manifest::Manifest& manifest,
                                                                 std::span<const store::DownloadedFile> recorded,
                                                                 std::span<const std::string> left_out_names,
                                                                 std::shared_ptr<const blob::BlobCipher> cipher,
                                                                 std::size_t* hashed) {
  const auto& entries = manifest.entries;

  // 1. Left out.
  const left_out::LeftOutNames left_out_set(left_out_names.begin(), left_out_names.end());
  std::unordered_set<std::size_t> left_out_entries;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (left_out::is_left_out(left_out_set, entries[i].path)) left_out_entries.insert(i);
  }

  // 2. The folder view and the version's paths.
  const FolderDisk disk(folder);
  std::set<std::string_view> version_paths;
  std::vector<std::string> paths;
  paths.reserve(entries.size());
  for (const auto& e : entries) {
    paths.push_back(e.path);
    version_paths.insert(e.path);
  }

  // 3. Rows whose file is in the version or still lies at its place are kept.
  std::vector<const store::DownloadedFile*> kept;
  std::vector<const store::DownloadedFile*> gone;
  for (const auto& row : recorded) {
    bool keep = version_paths.contains(row.path);
    if (!keep) {
      if (const auto place = disk.place_of(row.saved_as)) {
        struct stat st {};
        keep = ::stat(place->c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
      }
    }
    (keep ? kept : gone).push_back(&row);
  }

  // 4. Places.
  LocalHashes hashes(folder, std::move(cipher));
  const saved_paths::PlaceProbe probe{
      disk, [&](std::string_view saved, bool check_content, std::size_t entry) {
        const auto looked = disk.look_at(saved);
        if (!looked) return PlaceAnswer::InTheWay;
        if (looked->error != 0) return PlaceAnswer::Usable;
        if (S_ISDIR(looked->st.st_mode)) return PlaceAnswer::Folder;
        if (check_content && entry < entries.size()) {
          if (const auto again = disk.place_of(saved);
              again && hashes.local_blob_hash(*again) == std::optional<Hash>(entries[entry].hash)) {
            return PlaceAnswer::Usable;
          }
        }
        return PlaceAnswer::InTheWay;
      }};
  std::vector<std::pair<std::string, std::string>> kept_places;
  kept_places.reserve(kept.size());
  for (const auto* row : kept) kept_places.emplace_back(row->path, row->saved_as);
  saved_paths::SavedPlaces places = saved_paths::choose_saved_places(paths, kept_places, left_out_entries, probe);

  // 5. Records to forget, and the map of those that still count.
  FolderPlan plan;
  const std::set<std::string_view> chosen_again(places.chosen_again.begin(), places.chosen_again.end());
  for (const auto* row : gone) plan.forget.push_back(row->path);
  std::map<std::string_view, const store::DownloadedFile*> records;
  for (const auto* row : kept) {
    if (chosen_again.contains(row->path)) {
      plan.forget.push_back(row->path);
    } else {
      records.insert_or_assign(row->path, row);
    }
  }

  // 6. Each entry.
  const std::unordered_set<std::size_t> no_place(places.no_place.begin(), places.no_place.end());
  const std::size_t count = std::min(entries.size(), places.saved.size());
  plan.entries.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto& entry = entries[i];
    const std::string_view saved = places.saved[i] ? std::string_view(*places.saved[i]) : std::string_view(entry.path);
    if (left_out_entries.contains(i)) {
      plan.entries.push_back(plan_of(Kind::LeftOut));
      continue;
    }
    if (no_place.contains(i) || breaks_a_name_rule(saved)) {
      plan.entries.push_back(cannot_place(no_savable_place));
      continue;
    }
    // One look at the place tells a link on the way and what is there.
    const auto looked = disk.look_at(saved);
    if (!looked) {
      plan.entries.push_back(cannot_place("a file left out: a shortcut is at its place", EntryPlan::InTheWay::Shortcut));
      continue;
    }
    const fs::path* place = &looked->place;
    const struct stat& st = looked->st;
    if (looked->error != 0) {
      const int err = looked->error;
      if (err == ENOENT) {
        plan.entries.push_back(plan_of(Kind::Fetch));
      } else if (err == ENOTDIR) {
        plan.entries.push_back(cannot_place("a file left out: a file here is in the way of its folder", EntryPlan::InTheWay::File));
      } else if (err == ENAMETOOLONG || err == EILSEQ) {
        // The file system refuses the name itself: no place for this entry, the rest goes on.
        plan.entries.push_back(cannot_place(no_savable_place));
      } else {
        return std::unexpected(DownloadError(DownloadError::Io{*place, platform::error::IoError::from_errno(err)}));
      }
      continue;
    }
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode)) {
      // A FIFO, socket or device is never opened.
      plan.entries.push_back(plan_of(Kind::Occupied));
      continue;
    }
    const FileStamp now = files::file_stamp_of(st);
    const auto record = records.find(entry.path);
    const store::DownloadedFile* row = record == records.end() ? nullptr : record->second;
    if (row && files::stamp_still_matches(FileStamp{row->size, row->mtime_ns, row->ctime_ns, row->inode}, now)) {
      plan.entries.push_back(row->blob_hash == entry.hash ? plan_of(Kind::AlreadyThere) : plan_of(Kind::Replace, now));
      continue;
    }
    // Changed since it was recorded, or never recorded: its content decides.
    // A file that kept its size and time but not its change time or inode
    // (`cp -p`, `touch -r`, a restore, a move across disks) is still this
    // coffer's copy when it holds the recorded content.
    const auto local = hashes.local_blob_hash(*place);
    if (local && *local == entry.hash) {
      plan.found_in_place.push_back(store::DownloadedFile{entry.path, std::string(saved), now.size, now.mtime_ns,
                                                          now.ctime_ns, entry.hash, now.inode});
      plan.entries.push_back(plan_of(Kind::AlreadyThere));
    } else if (local && row && row->blob_hash == *local) {
      plan.entries.push_back(plan_of(Kind::Replace, now));  // this coffer's copy, touched but not changed
    } else {
      plan.entries.push_back(plan_of(Kind::Occupied));
    }
  }

  // 7. What the receiver left out, per covering name.
  std::map<std::string, LeftOutTotal, std::less<>> totals;
  for (const std::size_t i : left_out_entries) {
    const auto name = left_out::is_left_out(left_out_set, entries[i].path);
    auto [it, fresh] = totals.try_emplace(std::string(*name));
    if (fresh) it->second.name = it->first;
    ++it->second.files;
    it->second.bytes = saturating_add(it->second.bytes, entries[i].size);
  }
  for (auto& [name, total] : totals) plan.left_out_totals.push_back(std::move(total));

  // 8, 9.
  for (const auto& [path, row] : records) {
    if (!version_paths.contains(path)) ++plan.kept_from_earlier;
  }
  plan.saved_paths = std::move(places.saved);
  plan.renamings = std::move(places.renamings);
  if (hashed) *hashed = hashes.hashed();
  return plan;
}

std::vector<store::DownloadedFile> files_placed_before(const fs::path& folder,
                                                       std::span<const store::PlacingFile> placing,
                                                       std::shared_ptr<const blob::BlobCipher> cipher) {
  std::vector<store::DownloadedFile> placed;
  const FolderDisk disk(folder);
  LocalHashes hashes(folder, std::move(cipher));
  for (const auto& file : placing) {
    const auto place = disk.place_of(file.saved_as);
    if (!place) continue;
    struct stat st {};
    if (::lstat(place->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const FileStamp now = files::file_stamp_of(st);
    if (now.size != file.size || now.mtime_ns != file.mtime_ns) continue;
    if (hashes.local_blob_hash(*place) != std::optional<Hash>(file.blob_hash)) continue;
    placed.push_back(
        store::DownloadedFile{file.path, file.saved_as, now.size, now.mtime_ns, now.ctime_ns, file.blob_hash, now.inode});
  }
  return placed;
}

}  // namespace lumbrel_core::download::folder
