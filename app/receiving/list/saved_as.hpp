// The saved-as note: which files were (or would be) saved on this computer
// under other names than the sender's, told in at most 200 lines, and its
// JSON form, written alike by the preview and the received list.
//
// Pure functions; thread-safe.
#pragma once

#include <span>

#include "app/receiving/status/status.hpp"
#include "platform/shell/shell.hpp"

namespace lumbrel_app::receiving::list {

using platform::shell::Json;
using status::SavedAsLine;
using status::SavedAsNote;

// The first 200 lines with both paths escaped, how many more there were,
// and the files of all of them.
SavedAsNote saved_as_lines(std::span<const SavedAsLine> lines);

// {"lines":[{"path","saved_as","files"}...],"more","files"}
Json saved_as_json(const SavedAsNote& note);
// Puts the note as the field `saved_as` of `object`.
void ser_saved_as(Json& object, const SavedAsNote& note);

// `text` as valid UTF-8: every invalid sequence becomes U+FFFD.
std::string json_text(std::string_view text);

}  // namespace lumbrel_app::receiving::list
