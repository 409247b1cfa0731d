/*
 * Lists one folder of a manifest as rows, gives the rows an escaped label, and writes them and
 * whole link previews as JSON. Data runs from `list_folder_children` through
 * `collect_preview_rows` to `ser_preview_entry`, which `view_json` calls for the listing of a seen
 * link. No state is kept between calls.
 */
#include "app/receiving/tree/tree.hpp"

#include <utility>

#include "app/receiving/list/saved_as.hpp"
#include "app/receiving/words/coffer_id_text.hpp"
#include "lumbrel-core/download/rows/rows.hpp"
#include "lumbrel-core/download/shown.hpp"
#include "platform/error/error.hpp"

namespace lumbrel_app::receiving::tree {

namespace {

std::string text_of(const std::filesystem::path& p) { return platform::error::display_path(p); }

Json view_json(const PreviewView& v) {
  Json o = Json::object();
  o["name"] = list::json_text(v.name);
  o["partial"] = v.partial;
  o["entries"] = ser_preview_entry(v.entries);
  o["total"] = v.total;
  o["to_write"] = v.to_write;
  o["folder"] = text_of(v.folder);
  o["earlier"] = v.earlier;
  // Written as null when there is none, so the key is present either way.
  o["earlier_elsewhere"] = v.earlier_elsewhere ? Json(text_of(*v.earlier_elsewhere)) : Json(nullptr);
  o["left"] = v.left;
  list::ser_saved_as(o, v.saved_as);
  return o;
}

}  // namespace

std::vector<TreeEntry> list_folder_children(const Manifest& manifest, std::optional<std::string_view> folder,
                                            const ToWriteMap* to_write) {
  auto rows = lumbrel_core::download::rows::list_folder_rows(manifest, folder);
  std::vector<TreeEntry> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    // A row carries only the child's own part, so the path is rebuilt: folder "Photos" and row
    // "x.jpg" give "Photos/x.jpg".
    std::string name = folder ? std::string(*folder) + "/" + row.name : std::move(row.name);
    std::uint64_t write = row.bytes;
    if (to_write != nullptr) {
      // Looked up by the full path, the same text that becomes the entry's name, and before that
      // name is moved away below.
      auto w = to_write->find(name);
      write = w == to_write->end() ? 0 : w->second;
    }
    out.push_back({std::move(name), row.files, row.bytes, write, row.folder});
  }
  return out;
}

std::string shown_name(std::string_view path) {
  // "a/b/c.txt" gives "c.txt", and "end/" gives an empty label because nothing follows its last
  // slash.
  const auto slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return lumbrel_core::download::escape_controls_and_bidi(last);
}

std::vector<PreviewEntry> collect_preview_rows(std::vector<TreeEntry> entries) {
  std::vector<PreviewEntry> rows;
  rows.reserve(entries.size());
  for (auto& e : entries) {
    // Has to come before `e.name` is moved on the next line.
    std::string shown = shown_name(e.name);
    rows.push_back({std::move(e.name), std::move(shown), e.files, e.bytes, e.to_write, e.is_dir});
  }
  return rows;
}

Json ser_preview_entry(const std::vector<PreviewEntry>& rows) {
  Json out = Json::array();
  for (const auto& r : rows) {
    Json o = Json::object();
    o["name"] = list::json_text(r.name);
    o["shown"] = list::json_text(r.shown);
    o["is_dir"] = r.is_dir;
    o["files"] = r.files;
    o["bytes"] = r.bytes;
    o["to_write"] = r.to_write;
    out.push_back(std::move(o));
  }
  return out;
}

Json link_preview_json(const LinkPreview& preview) {
  Json o = Json::object();
  if (std::holds_alternative<link_preview::SenderAway>(preview)) {
    o["kind"] = "sender_away";
  } else if (const auto* k = std::get_if<link_preview::Known>(&preview)) {
    o["kind"] = "known";
    o["known"] = k->known;
    o["id"] = coffer_id_to_hex(k->id);
    o["name"] = list::json_text(k->name);
  } else {
    o["kind"] = "seen";
    // The two other alternatives are ruled out above, so `std::get` finds its type here.
    o["preview"] = view_json(std::get<link_preview::Seen>(preview).preview);
  }
  return o;
}

}  // namespace lumbrel_app::receiving::tree
