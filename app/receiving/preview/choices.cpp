/*
 * Answers the window's questions about a link preview and its left-out list. The bytes needed and
 * the rows of a folder are read from the preview last kept in the receivers, and fail with plain
 * words when there is none. The ticks are worked out from the list sent with the call, so no
 * choice is kept here between calls. Each command decodes its arguments, stops at the first bad
 * one, and otherwise answers with the matching function's result.
 */
#include "app/receiving/preview/choices.hpp"

#include <limits>

#include "lumbrel-core/download/left_out/left_out.hpp"
#include "platform/shell/args.hpp"

namespace lumbrel_app::receiving::preview {

namespace {

namespace left_out = lumbrel_core::download::left_out;
using platform::shell::Invocation;
using platform::shell::Json;

// Compares against the room left under the maximum, because a + b would already have wrapped
// around to a small number by the time it could be checked.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Takes the paths as they are; only preview_needs has the list checked, through
// collect_left_out_names, and can refuse it.
left_out::LeftOutNames unchecked_set(std::span<const std::string> paths) { return {paths.begin(), paths.end()}; }

std::vector<std::string> sorted_list(const left_out::LeftOutNames& set) { return {set.begin(), set.end()}; }

}  // namespace

std::expected<std::uint64_t, std::string> preview_needs(const holder::Receivers& receivers,
                                                        std::span<const std::string> left) {
  auto preview = receivers.previewed_coffer();
  if (!preview || !preview->tree) return std::unexpected(std::string(no_preview));
  auto set = left_out::collect_left_out_names(left);
  if (!set) return std::unexpected(std::string(choice_unusable));
  // `preview` shares ownership of the tree, so this reference holds to the end of the function
  // even when a newer preview takes its place.
  const auto& tree = *preview->tree;
  std::uint64_t whole = 0;
  for (const auto& [path, bytes] : tree) {
    // A top folder's entry already holds the bytes of what is below it, so adding docs/x 10 to
    // docs 60 would count those 10 twice.
    if (path.find('/') == std::string::npos) whole = add_saturating(whole, bytes);
  }
  std::uint64_t not_got = 0;
  for (const auto& path : *set) {
    // A path inside a folder that is left out as well is in that folder's
    // bytes already.
    const auto slash = path.find('/');
    // With docs 60 and docs/x 10 both left out of 105 bytes, docs/x is skipped here and 45 remain;
    // without the skip it would be 35.
    if (slash != std::string::npos && set->contains(std::string_view(path).substr(0, slash))) continue;
    if (auto it = tree.find(path); it != tree.end()) not_got = add_saturating(not_got, it->second);
  }
  // The numbers are unsigned, so a plain subtraction below zero would wrap to a huge need.
  return not_got > whole ? 0 : whole - not_got;
}

std::expected<std::vector<tree::PreviewEntry>, std::string> preview_inside(const holder::Receivers& receivers,
                                                                          std::string_view folder) {
  auto preview = receivers.previewed_coffer();
  if (!preview || !preview->manifest) return std::unexpected(std::string(no_preview));
  // The tree holds what receiving would write only one level deep.
  const bool top_folder = folder.find('/') == std::string_view::npos;
  // An empty name means the top of the coffer, which the listing takes as no folder at all.
  std::optional<std::string_view> inside;
  if (!folder.empty()) inside = folder;
  return tree::collect_preview_rows(
      tree::list_folder_children(*preview->manifest, inside, top_folder ? preview->tree.get() : nullptr));
}

std::vector<std::string> choice_ticks(std::span<const std::string> left, std::span<const std::string> paths) {
  const auto set = unchecked_set(left);
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& path : paths) {
    switch (left_out::left_out_contains_folder(set, path)) {
      case left_out::FolderLeftOut::Whole: out.emplace_back("off"); break;
      case left_out::FolderLeftOut::Partly: out.emplace_back("part"); break;
      case left_out::FolderLeftOut::Nothing: out.emplace_back("on"); break;
    }
  }
  return out;
}

std::vector<std::string> choice_tick(std::span<const std::string> left, std::string_view path, bool on,
                                     std::span<const std::string> siblings) {
  auto set = unchecked_set(left);
  // The siblings matter when a path is ticked on inside a left-out folder: the folder leaves the
  // list and the other siblings take its place, so docs becomes docs/y and docs/z once docs/x is
  // ticked.
  left_out::set_left_out(set, path, on, siblings);
  return sorted_list(set);
}

namespace {

using platform::shell::decode_bool;
using platform::shell::decode_string;
using platform::shell::decode_strings;
using platform::shell::required_arg;

Json strings_json(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

void preview_needs_command(Invocation& inv) {
  auto left = required_arg<std::vector<std::string>>(inv, "leftOut", decode_strings);
  if (!left) return inv.reject(left.error());
  auto needs = preview_needs(holder::receivers_of(inv.app()), *left);
  if (!needs) return inv.reject(needs.error());
  inv.resolve(*needs);
}

void preview_inside_command(Invocation& inv) {
  auto folder = required_arg<std::string>(inv, "folder", decode_string);
  if (!folder) return inv.reject(folder.error());
  auto rows = preview_inside(holder::receivers_of(inv.app()), *folder);
  if (!rows) return inv.reject(rows.error());
  inv.resolve(tree::ser_preview_entry(*rows));
}

void choice_ticks_command(Invocation& inv) {
  auto left = required_arg<std::vector<std::string>>(inv, "leftOut", decode_strings);
  if (!left) return inv.reject(left.error());
  auto paths = required_arg<std::vector<std::string>>(inv, "paths", decode_strings);
  if (!paths) return inv.reject(paths.error());
  inv.resolve(strings_json(choice_ticks(*left, *paths)));
}

void choice_tick_command(Invocation& inv) {
  auto left = required_arg<std::vector<std::string>>(inv, "leftOut", decode_strings);
  if (!left) return inv.reject(left.error());
  auto path = required_arg<std::string>(inv, "path", decode_string);
  if (!path) return inv.reject(path.error());
  auto on = required_arg<bool>(inv, "on", decode_bool);
  if (!on) return inv.reject(on.error());
  auto siblings = required_arg<std::vector<std::string>>(inv, "siblings", decode_strings);
  if (!siblings) return inv.reject(siblings.error());
  inv.resolve(strings_json(choice_tick(*left, *path, *on, *siblings)));
}

}  // namespace

void add_preview_choice_commands(lumbrel_app::commands::CommandTable& table) {
  // These names are the ones the commands are called by, so a change to one must be made at its
  // callers as well.
  table.add(lumbrel_app::commands::sync_command("preview_needs", preview_needs_command));
  table.add(lumbrel_app::commands::sync_command("preview_inside", preview_inside_command));
  table.add(lumbrel_app::commands::sync_command("choice_ticks", choice_ticks_command));
  table.add(lumbrel_app::commands::sync_command("choice_tick", choice_tick_command));
}

}  // namespace lumbrel_app::receiving::preview
