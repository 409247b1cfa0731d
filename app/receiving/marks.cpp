/*
 * Removes the mark first, since a mark left inside would keep the folder from counting as empty,
 * and then the folder if it is empty.
 */
#include "app/receiving/marks.hpp"

#include "lumbrel-core/download/files/marks.hpp"

namespace lumbrel_app::receiving {

void remove_mark_and_empty_folder(const std::filesystem::path& folder, const lumbrel_core::base::CofferId& coffer_id) {
  lumbrel_core::download::files::remove_received_mark(folder, coffer_id);
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec) && std::filesystem::is_empty(folder, ec)) {
    // Deletes a directory only when it is empty, so a file that arrives after the check is kept.
    std::filesystem::remove(folder, ec);
  }
}

}  // namespace lumbrel_app::receiving
