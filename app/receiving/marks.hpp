// Taking a received folder's mark away again after a failed add or turn:
// the mark goes when it names this coffer, then the folder when nothing
// else is in it. Failures are dropped.
//
// Blocks on the file system: run it on the pool for blocking work.
#pragma once

#include <filesystem>

#include "lumbrel-core/base/coffer_id.hpp"

namespace lumbrel_app::receiving {

void remove_mark_and_empty_folder(const std::filesystem::path& folder, const lumbrel_core::base::CofferId& coffer_id);

}  // namespace lumbrel_app::receiving
