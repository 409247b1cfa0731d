/*
 * Builds the JSON listing of one folder of a received coffer, or of its top level when no folder
 * is given. Rows come first from the manifest, if there is one, and then from left-out paths that
 * it does not list. Each is marked with its tick and with whether it was downloaded here, and the
 * rows are sorted before they are written out. A store error at any step ends the whole listing.
 */
#include "app/receiving/choice/contents.hpp"

#include <algorithm>
#include <vector>

#include "app/receiving/list/saved_as.hpp"
#include "app/receiving/tree/tree.hpp"
#include "lumbrel-core/download/left_out/left_out.hpp"
#include "lumbrel-core/download/shown.hpp"

namespace lumbrel_app::receiving::choice {

namespace {

using error::AppError;
using lumbrel_core::download::left_out::FolderLeftOut;
using lumbrel_core::download::left_out::LeftOutNames;
using platform::shell::Json;

struct Row {
  std::string name;
  std::string shown;
  bool is_dir = false;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  // Points at string literals from tick_of or the loop below, so the row need not own the text.
  std::string_view tick;
  bool here = false;
  bool on_coffer = false;
};

// A folder left out in part gets "part", so its tick shows neither fully on nor off.
std::string_view tick_of(const LeftOutNames& set, std::string_view path) {
  switch (lumbrel_core::download::left_out::left_out_contains_folder(set, path)) {
    case FolderLeftOut::Whole: return "off";
    case FolderLeftOut::Partly: return "part";
    case FolderLeftOut::Nothing: break;
  }
  return "on";
}

// Stored names that are not plain coffer paths are dropped here, before they can reach the ticks
// or the listing.
std::expected<std::vector<std::string>, AppError> plain_left_out(lumbrel_core::store::StateStore& store,
                                                                 const lumbrel_core::base::CofferId& id) {
  auto names = store.list_left_out(id);
  if (!names) return std::unexpected(AppError(names.error()));
  return lumbrel_core::download::left_out::filter_plain_coffer_paths(*names);
}

// The text before the last '/', none without one.
std::optional<std::string_view> parent_of(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return path.substr(0, slash);
}

}  // namespace

std::expected<Json, AppError> received_contents_step(lumbrel_core::store::StateStore& store,
                                                     const lumbrel_core::base::CofferId& coffer_id,
                                                     const std::optional<std::string>& folder,
                                                     std::shared_ptr<const lumbrel_core::manifest::Manifest> manifest) {
  const bool known = manifest != nullptr;
  auto first = plain_left_out(store, coffer_id);
  if (!first) return std::unexpected(first.error());
  const LeftOutNames set(first->begin(), first->end());

  std::vector<Row> rows;
  auto here_of = [&](const std::string& path) -> std::expected<bool, AppError> {
    auto here = store.has_downloaded_path(coffer_id, path);
    if (!here) return std::unexpected(AppError(here.error()));
    return *here;
  };
  if (known) {
    for (auto& child : tree::list_folder_children(*manifest, folder)) {
      auto here = here_of(child.name);
      if (!here) return std::unexpected(here.error());
      Row r;
      r.shown = tree::shown_name(child.name);
      r.tick = tick_of(set, child.name);
      r.is_dir = child.is_dir;
      r.files = child.files;
      r.bytes = child.bytes;
      r.here = *here;
      r.on_coffer = true;
      // Moved last, because the lookups above still read child.name.
      r.name = std::move(child.name);
      rows.push_back(std::move(r));
    }
  }
  for (const auto& path : *first) {
    bool taken = false;
    if (known) {
      // A left-out path joins the folder that is its direct parent: "a/x" appears in folder "a",
      // while "a" has no parent and appears at the top.
      const auto parent = parent_of(path);
      taken = folder ? (parent && *parent == *folder) : !parent;
    } else {
      // Without a manifest the folders are unknown, so all left-out paths are listed at the top,
      // "a/x" included, and none inside a folder.
      taken = !folder;
    }
    if (!taken) continue;
    // The manifest's row wins over a second one for the same path, as it has the sizes and the
    // real tick.
    if (std::any_of(rows.begin(), rows.end(), [&](const Row& r) { return r.name == path; })) continue;
    auto here = here_of(path);
    if (!here) return std::unexpected(here.error());
    Row r;
    r.name = path;
    r.shown = known ? tree::shown_name(path) : lumbrel_core::download::escape_controls_and_bidi(path);
    r.tick = "off";
    r.here = *here;
    rows.push_back(std::move(r));
  }
  // Largest first, then by name. Rows added from the left-out list have zero bytes, so they follow
  // everything with a size.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.bytes != b.bytes) return a.bytes > b.bytes;
    return a.name < b.name;
  });

  // Read afresh after the rows are built. `staying` and `left_out` both use this reading and so
  // agree with each other, while the ticks rest on the first one.
  auto second = plain_left_out(store, coffer_id);
  if (!second) return std::unexpected(second.error());
  Json staying = Json::array();
  for (const auto& path : *second) {
    auto here = here_of(path);
    if (!here) return std::unexpected(here.error());
    // Keeps the paths that are left out but already downloaded here. They cover the whole coffer,
    // not just the folder shown.
    if (!*here) continue;
    Json s = Json::object();
    s["name"] = list::json_text(path);
    s["shown"] = list::json_text(tree::shown_name(path));
    staying.push_back(std::move(s));
  }

  Json entries = Json::array();
  for (const auto& r : rows) {
    Json o = Json::object();
    o["name"] = list::json_text(r.name);
    o["shown"] = list::json_text(r.shown);
    o["is_dir"] = r.is_dir;
    o["files"] = r.files;
    o["bytes"] = r.bytes;
    o["tick"] = r.tick;
    o["here"] = r.here;
    o["on_coffer"] = r.on_coffer;
    entries.push_back(std::move(o));
  }
  Json left_out = Json::array();
  for (const auto& path : *second) left_out.push_back(list::json_text(path));
  Json out = Json::object();
  out["entries"] = std::move(entries);
  out["known"] = known;
  out["left_out"] = std::move(left_out);
  out["staying"] = std::move(staying);
  return out;
}

}  // namespace lumbrel_app::receiving::choice
