// One folder of a version's manifest as the window sees it: its children
// with their file counts and sizes (`list_folder_children`), the preview's
// rows made safe to show (`collect_preview_rows`), and the JSON of a link's
// preview. The preview of a link, `preview_inside` and the received
// contents all list folders through these, so they agree row for row.
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/receiving/status/status.hpp"
#include "lumbrel-core/base/coffer_id.hpp"
#include "lumbrel-core/manifest/types/manifest_types.hpp"
#include "platform/shell/shell.hpp"

namespace lumbrel_app::receiving::tree {

using lumbrel_core::base::CofferId;
using lumbrel_core::manifest::Manifest;
using platform::shell::Json;

// One child of a folder: `name` is its coffer path ("folder/child", or the
// bare child at the top level).
struct TreeEntry {
  std::string name;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;  // saturating
  std::uint64_t to_write = 0;
  bool is_dir = false;
  friend bool operator==(const TreeEntry&, const TreeEntry&) = default;
};

// Child path to the bytes receiving would write there.
using ToWriteMap = std::map<std::string, std::uint64_t, std::less<>>;

// The children of `folder` (the top level when none), in byte order of
// their names. `to_write` is each child's `bytes` without a map, else the
// map's value for its name (0 when absent).
std::vector<TreeEntry> list_folder_children(const Manifest& manifest, std::optional<std::string_view> folder,
                                            const ToWriteMap* to_write = nullptr);

// A row of a preview listing.
struct PreviewEntry {
  std::string name;
  std::string shown;  // the last component, controls and direction marks escaped
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t to_write = 0;
  bool is_dir = false;
  friend bool operator==(const PreviewEntry&, const PreviewEntry&) = default;
};

std::vector<PreviewEntry> collect_preview_rows(std::vector<TreeEntry> entries);

// The text after the last '/' (all of it without one), escaped.
std::string shown_name(std::string_view path);

// [{"name","shown","is_dir","files","bytes","to_write"}...]
Json ser_preview_entry(const std::vector<PreviewEntry>& rows);

// What a receipt of a previewed coffer into `folder` would be.
struct PreviewView {
  std::string name;
  bool partial = false;
  std::vector<PreviewEntry> entries;
  std::uint64_t total = 0;
  std::uint64_t to_write = 0;
  std::filesystem::path folder;
  bool earlier = false;
  std::optional<std::filesystem::path> earlier_elsewhere;
  std::uint64_t left = 0;
  status::SavedAsNote saved_as;
};

namespace link_preview {
struct SenderAway {};
// `known`: "own", "received" or "waiting" (then `name` is empty).
struct Known {
  std::string known;
  CofferId id;
  std::string name;
};
struct Seen {
  PreviewView preview;
};
}  // namespace link_preview

using LinkPreview = std::variant<link_preview::SenderAway, link_preview::Known, link_preview::Seen>;

// {"kind":"sender_away"} / {"kind":"known","known","id","name"} /
// {"kind":"seen","preview":{...}}
Json link_preview_json(const LinkPreview& preview);

}  // namespace lumbrel_app::receiving::tree
