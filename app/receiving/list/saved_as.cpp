/*
 * Cuts and escapes the lines into a note, then writes the note as JSON. The steps are separate:
 * saved_as_lines makes the paths fit to show, and saved_as_json passes them through json_text so
 * that the output is valid UTF-8 even where a path was not.
 */
#include "app/receiving/list/saved_as.hpp"

#include <algorithm>

#include "lumbrel-core/disk/disk_probe.hpp"
#include "lumbrel-core/download/shown.hpp"
#include "platform/error/error.hpp"

namespace lumbrel_app::receiving::list {

SavedAsNote saved_as_lines(std::span<const SavedAsLine> lines) {
  SavedAsNote note;
  const std::size_t kept = std::min(lines.size(), status::saved_as_limit);
  note.lines.reserve(kept);
  // Runs past the kept lines because their files count too: 201 lines of 2 files each give 200
  // lines, more = 1 and files = 402.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    note.files = lumbrel_core::disk::saturating_add(note.files, lines[i].files);
    if (i < kept) {
      note.lines.push_back({lumbrel_core::download::escape_controls_and_bidi(lines[i].path),
                            lumbrel_core::download::escape_controls_and_bidi(lines[i].saved_as), lines[i].files});
    }
  }
  note.more = lines.size() - kept;
  return note;
}

std::string json_text(std::string_view text) { return platform::error::lossy_utf8(text); }

Json saved_as_json(const SavedAsNote& note) {
  Json lines = Json::array();
  for (const auto& line : note.lines) {
    Json l = Json::object();
    l["path"] = json_text(line.path);
    l["saved_as"] = json_text(line.saved_as);
    l["files"] = line.files;
    lines.push_back(std::move(l));
  }
  Json out = Json::object();
  out["lines"] = std::move(lines);
  out["more"] = note.more;
  out["files"] = note.files;
  return out;
}

void ser_saved_as(Json& object, const SavedAsNote& note) { object["saved_as"] = saved_as_json(note); }

}  // namespace lumbrel_app::receiving::list
