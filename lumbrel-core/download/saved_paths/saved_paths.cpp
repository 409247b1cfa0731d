/*
 * Plans a saved path for each wanted entry in three passes over shared bookkeeping: places
 * recorded earlier, then entries that fit under their own path, then changed names for the rest.
 * What one pass claims in `taken_` is closed to the later ones, so their order decides who keeps a
 * contested place, and choose_saved_places must keep to it. finish moves the results out of the
 * Chooser, so it comes last and once.
 */
#include "lumbrel-core/download/saved_paths/saved_paths.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "lumbrel-core/download/saved_names/saved_names.hpp"
#include "lumbrel-core/download/saved_paths/taken/taken.hpp"
#include "platform/log/log.hpp"

namespace lumbrel_core::download::saved_paths {

namespace {

constexpr std::string_view log_target = "lumbrel_core::download::saved_paths";
// Candidates for one name: the name itself, then " (2)" to " (1000)".
constexpr std::uint64_t last_number = 1000;

using saved_names::make_name_savable;
using taken::first_components;
using taken::lower_cased;
using taken::Taken;

// Gives at least one part, so front() may be used on the result: an empty path gives one empty
// part, and `a//b` an empty one in the middle. The parts view `path`, which must outlive them.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

std::string joined(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  std::string out(folder);
  out += '/';
  out += name;
  return out;
}

// A place a plan could choose: no mark of the program at the top, and every
// component (none of them empty) savable as it stands. A recorded place that
// came from a damaged or carried-over row may be none.
bool could_be_chosen(const std::vector<std::string_view>& saved) {
  if (saved_names::escape_reserved_name(saved.front())) return false;
  return std::ranges::none_of(saved, [](std::string_view part) { return make_name_savable(part, true).changed(); });
}

class Chooser {
 public:
  Chooser(std::span<const std::string> paths, const std::unordered_set<std::size_t>& left_out, const PlaceProbe& probe)
      : paths_(paths), left_out_(left_out), probe_(probe), saved_(paths.size()), placed_(paths.size(), false) {}

  void recorded_places(std::span<const std::pair<std::string, std::string>> recorded);
  void own_paths();
  void other_places();
  SavedPlaces finish();

 private:
  bool saved_folder_still_there(std::string_view saved_folder);
  bool own_path_fits(std::size_t i);
  void place_elsewhere(std::size_t i);
  // An entry saved under its own path is marked placed but stores no text. An empty `saved_` slot
  // can thus also mean an entry not placed; `placed_` tells the two apart.
  void keep(std::size_t i, std::string saved) {
    placed_[i] = true;
    if (saved != paths_[i]) saved_[i] = std::move(saved);
  }
  std::string_view saved_of(std::size_t i) const { return saved_[i] ? std::string_view(*saved_[i]) : paths_[i]; }

  std::span<const std::string> paths_;
  const std::unordered_set<std::size_t>& left_out_;
  const PlaceProbe& probe_;
  Taken taken_;
  std::vector<std::optional<std::string>> saved_;
  std::vector<bool> placed_;
  std::vector<std::string> chosen_again_;
  // In rising order, since other_places goes through the entries by index; finish relies on it.
  std::vector<std::size_t> no_place_;
  std::map<std::string, bool, std::less<>> folder_checks_;  // saved folder -> still usable
  // Lower-cased first candidate (with a mark for a folder) -> the next number
  // to try for it: every number below was tried for an earlier entry and was
  // refused or taken, so names that become one savable name cost one try each.
  std::unordered_map<std::string, std::uint64_t> next_number_;
};

bool Chooser::saved_folder_still_there(std::string_view saved_folder) {
  if (const auto it = folder_checks_.find(saved_folder); it != folder_checks_.end()) return it->second;
  bool usable = false;
  if (const auto place = probe_.disk.place_of(saved_folder)) {
    // lstat does not follow links, so a link to a folder is seen as a link and refused.
    struct stat st {};
    // Absent or unreadable does not count against it; anything but a real folder does.
    usable = ::lstat(place->c_str(), &st) != 0 || (S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode));
  }
  folder_checks_.emplace(std::string(saved_folder), usable);
  return usable;
}

void Chooser::recorded_places(std::span<const std::pair<std::string, std::string>> recorded) {
  std::vector<const std::pair<std::string, std::string>*> order;
  order.reserve(recorded.size());
  for (const auto& r : recorded) order.push_back(&r);
  // Conflicting records are settled by saved path, not by the order given; records with the same
  // saved path keep that order, and the first that passes wins.
  std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->second < b->second; });

  // Entry index by path; paths are in strict order.
  const auto index_of = [&](std::string_view path) -> std::optional<std::size_t> {
    const auto it = std::lower_bound(paths_.begin(), paths_.end(), path);
    if (it == paths_.end() || *it != path) return std::nullopt;
    return static_cast<std::size_t>(it - paths_.begin());
  };

  for (const auto* r : order) {
    const std::string& path = r->first;
    const std::string& saved = r->second;
    const auto p = components(path);
    const auto s = components(saved);
    if (p.size() != s.size()) {
      LOG_WARN(log_target, "a recorded place does not match its path; chosen again");
      chosen_again_.push_back(path);
      continue;
    }
    bool dropped = !could_be_chosen(s);
    // Folders only; the last component is the file. A received folder has one saved name, so once
    // `a/x` is kept at `a (2)/x`, a record of `a/y` at `a (3)/y` is dropped.
    for (std::size_t k = 1; k < p.size() && !dropped; ++k) {
      const std::string_view received_folder = first_components(path, k);
      const std::string_view saved_folder = first_components(saved, k);
      const auto placed = taken_.saved_folder_of(received_folder);
      dropped = (placed && *placed != saved_folder) || !saved_folder_still_there(saved_folder);
    }
    if (dropped || !taken_.is_free(saved, path)) {
      LOG_WARN(log_target, "a recorded place is no longer free here; chosen again");
      chosen_again_.push_back(path);
      continue;
    }
    // The place is claimed even when the path is not among the entries, so that no other file gets
    // it. A second record of one path does not replace the place kept first.
    taken_.take(saved, path);
    taken_.map_folders(path, saved);
    if (const auto i = index_of(path); i && !placed_[*i]) keep(*i, saved);
  }
}

bool Chooser::own_path_fits(std::size_t i) {
  const std::string& path = paths_[i];
  const auto parts = components(path);
  if (saved_names::escape_reserved_name(parts.front())) return false;
  for (const auto part : parts) {
    if (make_name_savable(part, true).changed()) return false;
  }
  const std::string lower = lower_cased(path);
  for (std::size_t k = 1; k < parts.size(); ++k) {
    const std::string_view folder = first_components(path, k);
    // A folder that already has a saved name must have its own: with `photos` kept at `photos
    // (2)`, `photos/b.jpg` fails here and place_elsewhere puts it in `photos (2)`.
    if (const auto placed = taken_.saved_folder_of(folder)) {
      if (*placed != folder) return false;
    } else if (!taken_.folder_is_free(first_components(lower, k), folder) ||
               probe_.probe_place(folder, false, i) == PlaceAnswer::InTheWay) {
      return false;
    }
  }
  // A file or link at the place does not stop it: the plan decides what to do with it.
  return taken_.is_free(path, path) && probe_.probe_place(path, true, i) != PlaceAnswer::Folder;
}

// Runs before changed names are handed out: of `ab:c` and `ab_c`, the second keeps its name and
// the first goes to `ab_c (2)`, although it comes first in order.
void Chooser::own_paths() {
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    if (placed_[i] || left_out_.contains(i) || !own_path_fits(i)) continue;
    taken_.take(paths_[i], paths_[i]);
    taken_.map_folders(paths_[i], paths_[i]);
    placed_[i] = true;
  }
}

// Works from the top folder down, fixing each folder that has no saved name yet before choosing
// inside it. A folder fixed here stays so for later entries, even if this file finds no place.
void Chooser::place_elsewhere(std::size_t i) {
  const std::string& path = paths_[i];
  const auto parts = components(path);
  std::string saved_folder;
  for (std::size_t level = 0; level < parts.size(); ++level) {
    const bool file = level + 1 == parts.size();
    const std::string_view received = first_components(path, level + 1);
    if (!file) {
      if (const auto placed = taken_.saved_folder_of(received)) {
        saved_folder = std::string(*placed);
        continue;
      }
    }
    std::optional<std::string> escaped;
    if (level == 0) escaped = saved_names::escape_reserved_name(parts[0]);
    const std::string name = escaped ? *escaped : std::string(parts[level]);
    const std::string base = make_name_savable(name, true).to_string();
    std::string candidate = joined(saved_folder, base);
    // The `/` keeps folders apart from files of the same name. `unused` refers into the map, so
    // raising it below is remembered for later entries.
    std::uint64_t& unused = next_number_.try_emplace(lower_cased(candidate) + (file ? "" : "/"), 2).first->second;
    // n: 1 for the name itself, else the number in the candidate.
    for (std::uint64_t n = 1;;) {
      if (file) {
        // A file needs a usable place here, so a different file already there is refused, whereas
        // own_path_fits refuses just a folder.
        if (taken_.is_free(candidate, path) && probe_.probe_place(candidate, true, i) == PlaceAnswer::Usable) {
          taken_.take(candidate, path);
          keep(i, std::move(candidate));
          return;
        }
      } else {
        const std::string lower = lower_cased(candidate);
        if (taken_.folder_is_free(lower, received) &&
            probe_.probe_place(candidate, false, i) != PlaceAnswer::InTheWay) {
          taken_.claim_folder(lower, received);
          // Later files of this received folder find this name and reuse it. The candidate is
          // moved from just after, so this comes first.
          taken_.place_folder(received, candidate);
          saved_folder = std::move(candidate);
          break;
        }
      }
      // With `ab:c`, `ab?c` and `ab*c` all becoming `ab_c`, the first takes it, the second tries
      // it and gets 2, and the third tries it and goes straight to 3.
      n = n == 1 ? unused : n + 1;
      if (n > last_number) {
        LOG_WARN(log_target, "a file left out: every place for it is in the way");
        no_place_.push_back(i);
        return;
      }
      // The next candidate: the stem, " (n)" and, for a file, the extension.
      const std::size_t dot = base.rfind('.');
      // A folder is not split at its dot: folder `v1.2` becomes `v1.2 (2)`, file `a.txt` becomes
      // `a (2).txt`.
      const bool has_extension = file && dot != std::string::npos && dot != 0;
      unused = n + 1;
      std::string suffix = " (" + std::to_string(n) + ")";
      if (has_extension) suffix += std::string_view(base).substr(dot);
      std::string_view stem = has_extension ? std::string_view(base).substr(0, dot) : std::string_view(base);
      const std::size_t suffix_length = saved_names::name_length(suffix, true);
      // For a 255-byte name without an extension, " (2)" leaves 251 for the stem.
      const std::size_t room = suffix_length > saved_names::longest_name ? 0 : saved_names::longest_name - suffix_length;
      std::string cut;
      if (saved_names::name_length(stem, true) > room) {
        cut = saved_names::cut_name(stem, room, true);
        stem = cut;
      }
      // The stem on its own can break a rule the full name did not: `x .txt` has a stem ending in
      // a space, which is dropped, giving `x (2).txt`.
      std::string next = make_name_savable(stem, true).to_string();
      next += suffix;
      candidate = joined(saved_folder, next);
    }
  }
}

void Chooser::other_places() {
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    if (placed_[i] || left_out_.contains(i)) continue;
    place_elsewhere(i);
  }
}

SavedPlaces Chooser::finish() {
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  std::size_t next_gone = 0;
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    const bool gone = next_gone < no_place_.size() && no_place_[next_gone] == i;
    if (gone) ++next_gone;
    // A left-out entry can still hold a recorded place, since recorded_places does not look at
    // `left_out_`; skipping it keeps it out of the lines.
    if (gone || left_out_.contains(i)) continue;
    pairs.emplace_back(paths_[i], saved_of(i));
  }
  SavedPlaces out;
  // The pairs view `saved_`, so the lines are made before it is moved.
  out.renamings = saved_lines::saved_lines_of(pairs);
  out.saved = std::move(saved_);
  out.chosen_again = std::move(chosen_again_);
  out.no_place = std::move(no_place_);
  return out;
}

}  // namespace

SavedPlaces choose_saved_places(std::span<const std::string> paths,
                                std::span<const std::pair<std::string, std::string>> recorded,
                                const std::unordered_set<std::size_t>& left_out, const PlaceProbe& probe) {
  Chooser chooser(paths, left_out, probe);
  chooser.recorded_places(recorded);
  chooser.own_paths();
  chooser.other_places();
  return chooser.finish();
}

std::filesystem::path place_on_disk(const std::filesystem::path& folder, std::string_view saved) {
  std::filesystem::path place = folder;
  // No part begins with `/`, so `/=` appends and does not start over from the root.
  for (const auto part : components(saved)) place /= part;
  return place;
}

}  // namespace lumbrel_core::download::saved_paths
