// Moving a received coffer's folder, with everything in it, into another
// folder: the folder moves on the disk, then the coffer's row records the new
// place, so the coffer goes on being received there without fetching again
// (the records of downloaded files and the completed version stay).
//
// Every refusal comes before anything on the disk changes. The row changes
// only once the folder is at its new place, and the folder is put back when
// the row cannot be changed.
//
// Blocking (file system, database): run on the blocking pool while holding
// the coffer's download lock, so no receiver writes into the folder meanwhile.
#pragma once

#include <expected>
#include <filesystem>

#include "lumbrel-core/base/coffer_id.hpp"
#include "lumbrel-core/checks/receive_error.hpp"
#include "lumbrel-core/store/state_store.hpp"

namespace lumbrel_core::received {

inline constexpr std::string_view relocate_log_target = "lumbrel_core::received::relocate";

// The coffer's output folder after the call: the new one, or the old one when
// it already lies in `new_parent`.
std::expected<std::filesystem::path, checks::RelocateError> relocate_received_folder(
    store::StateStore& store, const std::filesystem::path& data_folder, const CofferId& coffer_id,
    const std::filesystem::path& new_parent);

}  // namespace lumbrel_core::received
