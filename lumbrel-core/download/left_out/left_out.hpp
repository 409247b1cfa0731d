// The left-out set: the top-level files and folders of a received coffer,
// and those one level inside a top-level folder, that the receiver chose not
// to get. Everything at or below a member is neither fetched nor landed.
//
// Pure functions on texts and sets; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumbrel_core::download::left_out {

// Why a path is not a plain short coffer path, in the order they are tested.
enum class PathProblem : std::uint8_t {
  TooManyParts = 0,        // more than two '/'-separated parts
  BadPart = 1,             // a part empty, "." or ".."
  ForbiddenCharacter = 2,  // a control character or '\'
};

// Byte-wise ordered, no duplicates.
using LeftOutNames = std::set<std::string, std::less<>>;

// None when the path is plain.
std::optional<PathProblem> check_short_coffer_path(std::string_view path);

// The set of `paths`, or the problem of the first one, in list order, that is not plain.
std::expected<LeftOutNames, PathProblem> collect_left_out_names(std::span<const std::string> paths);

// The plain ones among `paths`, in order, duplicates kept.
std::vector<std::string> filter_plain_coffer_paths(std::span<const std::string> paths);

// The receiver ticked `path` on (`take`: to be got) or off. `shown` is the
// list the ticked path's siblings are found in, as the caller shows it:
// ticking one child of a left-out folder on leaves out its siblings instead.
void set_left_out(LeftOutNames& set, std::string_view path, bool take, std::span<const std::string> shown);

// The member that covers `path` (its first part, or its first two), or none.
std::optional<std::string_view> is_left_out(const LeftOutNames& set, std::string_view path);

enum class FolderLeftOut : std::uint8_t {
  Nothing = 0,  // nothing at or below the path is left out
  Whole = 1,    // the path itself is covered
  Partly = 2,   // not covered, but some member lies below it
};
FolderLeftOut left_out_contains_folder(const LeftOutNames& set, std::string_view path);

}  // namespace lumbrel_core::download::left_out
