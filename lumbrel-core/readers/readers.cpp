/*
 * Reads the state store and the file system and passes failures back as std::expected errors. A
 * plain absence is kept apart from a failure: an unsigned coffer gives an empty optional and a
 * missing folder an empty list. protected_places fetches both coffer lists before it resolves a
 * path, so a store error yields no partial answer.
 */
#include "lumbrel-core/readers/readers.hpp"

#include <dirent.h>

#include <cerrno>
#include <memory>

#include "lumbrel-core/download/paths/paths.hpp"
#include "platform/error/error.hpp"

namespace lumbrel_core::readers {

using platform::error::IoError;

std::expected<std::optional<std::pair<store::Hash, std::uint64_t>>, ShareError> latest_signed_version(
    store::StateStore& store, const CofferId& coffer_id) {
  auto coffer = store.get_owned_coffer(coffer_id);
  if (!coffer) return std::unexpected(ShareError(std::move(coffer.error())));
  // A failed read has returned above; an empty optional here means the store has no such coffer.
  if (!*coffer) return std::unexpected(ShareError(ShareError::NotOwned{}));
  const auto& record = (*coffer)->latest_record;
  if (!record) return std::nullopt;
  return std::pair{record->record.manifest_hash, record->record.seq};
}

std::expected<std::vector<std::string>, IoError> list_folder_names(const std::filesystem::path& folder) {
  // The unique_ptr closes the directory on each return, and does not call closedir for a null
  // pointer.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
  if (!dir) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return std::unexpected(IoError::last_os_error());
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure, so errno, cleared before each call,
    // tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(IoError::last_os_error());
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Two names that differ only in invalid bytes can come out equal, and a changed name may no
    // longer open its file.
    names.push_back(platform::error::lossy_utf8(name));
  }
  return names;
}

std::expected<std::vector<ProtectedPlace>, errors::StoreError> protected_places(
    store::StateStore& store, const std::filesystem::path& data_folder, const std::optional<CofferId>& except) {
  using download::paths::canonicalize_allowing_missing;
  auto live = store.list_owned_coffers();
  if (!live) return std::unexpected(std::move(live.error()));
  auto removing = store.list_removing_owned_coffers();
  if (!removing) return std::unexpected(std::move(removing.error()));

  std::vector<ProtectedPlace> places{{canonicalize_allowing_missing(data_folder), "Lumbrel's data folder"}};
  for (const auto* list : {&*live, &*removing}) {
    for (const store::OwnedCoffer& coffer : *list) {
      // When except is empty the comparison is false, so it leaves no coffer out.
      if (coffer.kind == store::CofferKind::Cli || coffer.coffer_id == except) continue;
      const std::string label = "the coffer \u201c" + coffer.name + "\u201d";
      places.push_back({canonicalize_allowing_missing(coffer.root_path), label});
      if (coffer.image_path) places.push_back({canonicalize_allowing_missing(*coffer.image_path), label});
    }
  }
  return places;
}

}  // namespace lumbrel_core::readers
