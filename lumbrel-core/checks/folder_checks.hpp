// Checks of a path chosen to link into an owned coffer and of a folder
// chosen to receive into, against everything else the program owns on disk:
// nothing linked twice or under a name already taken, nothing received where
// it would be shared onward or mixed with another received coffer, nothing
// of the program's own folders shared or received into.
//
// Every check only reads (the state database and the file system) and
// blocks: run it on the blocking pool. Refusals are values; nothing is
// logged or retried.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "lumbrel-core/base/coffer_id.hpp"
#include "lumbrel-core/checks/entry_error.hpp"
#include "lumbrel-core/errors/receive_folder_error.hpp"
#include "lumbrel-core/readers/readers.hpp"
#include "lumbrel-core/store/rows.hpp"
#include "lumbrel-core/store/state_store.hpp"

namespace lumbrel_core::checks {

using errors::PathRelation;
using readers::ProtectedPlace;

struct PathOverlap {
  ProtectedPlace place;
  PathRelation relation;
  friend bool operator==(const PathOverlap&, const PathOverlap&) = default;
};

// The first place (in list order) that `path`, made canonical, is, contains
// or lies inside; components are compared exactly. The places' paths must
// already be canonical.
std::optional<PathOverlap> find_path_overlap(const std::filesystem::path& path,
                                             std::span<const ProtectedPlace> places);

// Judges `path` for linking into the owned coffer `coffer_id`. `pending` are
// entries the caller links in the same step and has not stored yet; they
// count like stored ones. Returns the entry to store (the path as given,
// not at the top, no disk), or the refusal.
std::expected<store::LinkedEntry, EntryError> check_path_to_link(store::StateStore& store,
                                                                const CofferId& coffer_id,
                                                                const std::filesystem::path& data_folder,
                                                                std::span<const store::LinkedEntry> pending,
                                                                const std::filesystem::path& path,
                                                                std::uint64_t now_ms);

// Refuses `name` when the folder of the coffer's top entry `top` already
// holds it (ignoring case), or when that folder is gone or changed kind.
std::expected<void, EntryError> check_linked_entry(const store::LinkedEntry& top, const std::string& name);

// Refuses a folder that is, holds or lies inside a place only the program
// may use (`Taken`).
std::expected<void, errors::ReceiveFolderError> check_not_protected(store::StateStore& store,
                                                                    const std::filesystem::path& data_folder,
                                                                    const std::filesystem::path& folder);

// `check_not_protected`, then refuses a folder touching what owned coffers
// share, or another received coffer's folder (`Shared`). The coffer being
// received (`coffer_id`) may come back to its own earlier folder.
std::expected<void, errors::ReceiveFolderError> check_receive_folder(store::StateStore& store,
                                                                     const std::filesystem::path& data_folder,
                                                                     const std::filesystem::path& folder,
                                                                     const CofferId& coffer_id);

}  // namespace lumbrel_core::checks
