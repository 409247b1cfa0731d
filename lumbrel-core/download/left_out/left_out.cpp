/*
 * Keeps and queries a sorted set of paths in which a member covers everything at or below it. The
 * path checks decide which texts may enter, `set_left_out` changes the set on a tick, and the last
 * two functions read it. `set_left_out` checks nothing itself, so its caller must pass plain paths
 * of one or two parts: a deeper member would never be found, as lookups try only the first part
 * and the first two.
 */
#include "lumbrel-core/download/left_out/left_out.hpp"

#include <algorithm>

#include "platform/unicode/utf8.hpp"

namespace lumbrel_core::download::left_out {

namespace {

bool is_forbidden(char32_t c) { return c <= 0x1F || c == U'\\' || (c >= 0x7F && c <= 0x9F); }

// Members of `set` that begin with `prefix`, as an iterator range.
auto members_below(const LeftOutNames& set, const std::string& prefix) {
  // In byte order, strings that share a prefix stand next to each other, so the range starts here
  // and ends at the first member without the prefix.
  auto first = set.lower_bound(prefix);
  auto last = first;
  while (last != set.end() && last->starts_with(prefix)) ++last;
  return std::pair(first, last);
}

void erase_below(LeftOutNames& set, std::string_view path) {
  // The slash keeps "ab" out when "a" is cleared, and leaves the member "a" itself in place.
  const std::string prefix = std::string(path) + '/';
  const auto [first, last] = members_below(set, prefix);
  set.erase(first, last);
}

}  // namespace

std::optional<PathProblem> check_short_coffer_path(std::string_view path) {
  // Counted over the whole path before any part is looked at, so "./x/.." is reported as too many
  // parts and not as a bad part.
  if (std::count(path.begin(), path.end(), '/') > 1) return PathProblem::TooManyParts;
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part.empty() || part == "." || part == "..") return PathProblem::BadPart;
    for (std::size_t i = 0; i < part.size();) {
      // The test is on decoded scalars, not bytes: C2 9B is U+009B and is refused, while the byte
      // 80 inside E2 80 AE belongs to U+202E, which passes.
      const auto d = platform::unicode::decode_at(part, i);
      if (is_forbidden(d.scalar)) return PathProblem::ForbiddenCharacter;
      i += d.length;
    }
    if (slash == std::string_view::npos) return std::nullopt;
    start = slash + 1;
  }
}

std::expected<LeftOutNames, PathProblem> collect_left_out_names(std::span<const std::string> paths) {
  LeftOutNames set;
  for (const auto& path : paths) {
    if (const auto problem = check_short_coffer_path(path)) return std::unexpected(*problem);
    set.insert(path);
  }
  return set;
}

std::vector<std::string> filter_plain_coffer_paths(std::span<const std::string> paths) {
  std::vector<std::string> out;
  for (const auto& path : paths) {
    if (!check_short_coffer_path(path)) out.push_back(path);
  }
  return out;
}

void set_left_out(LeftOutNames& set, std::string_view path, bool take, std::span<const std::string> shown) {
  // Needed for both ticks: a path left out covers these members, and a path taken must have
  // nothing left out below it.
  erase_below(set, path);
  if (!take) {
    set.emplace(path);
    return;
  }
  // `path` must not be a view into a member of `set`, since that member may be erased here and
  // `path` is read again below.
  if (const auto it = set.find(path); it != set.end()) set.erase(it);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return;
  const std::string_view parent = path.substr(0, slash);
  const auto it = set.find(parent);
  if (it == set.end()) return;
  // One member for the whole folder becomes one for each other direct child. With {a}, ticking
  // "a/x" on while "a/x", "a/y" and "a/z" are shown gives {a/y, a/z}. A child absent from `shown`
  // is no longer left out.
  set.erase(it);
  const std::string prefix = std::string(parent) + '/';
  for (const auto& sibling : shown) {
    if (sibling != path && sibling.starts_with(prefix) &&
        std::string_view(sibling).substr(prefix.size()).find('/') == std::string_view::npos) {
      set.insert(sibling);
    }
  }
}

std::optional<std::string_view> is_left_out(const LeftOutNames& set, std::string_view path) {
  const std::size_t first = path.find('/');
  // Without a slash, `first` is npos and `substr` yields the whole path. The view returned points
  // into the set and lasts only as long as that member.
  if (const auto it = set.find(path.substr(0, first)); it != set.end()) return *it;
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = path.find('/', first + 1);
  if (const auto it = set.find(path.substr(0, second)); it != set.end()) return *it;
  return std::nullopt;
}

FolderLeftOut left_out_contains_folder(const LeftOutNames& set, std::string_view path) {
  if (is_left_out(set, path)) return FolderLeftOut::Whole;
  const auto [first, last] = members_below(set, std::string(path) + '/');
  return first != last ? FolderLeftOut::Partly : FolderLeftOut::Nothing;
}

}  // namespace lumbrel_core::download::left_out
