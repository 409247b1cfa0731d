/*
 * Turns refused files into folders to look at, stats each one, and compares two looks to tell
 * whether writing is worth another try. A missing folder is stood in for by the nearest one above
 * it, so its creation shows as a change too. The caller keeps the earlier look and passes it back
 * in.
 */
#include "app/receiving/places.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumbrel_app::receiving {

void UnwritablePlaces::add(std::string_view coffer_path) {
  const auto slash = coffer_path.rfind('/');
  std::string folder(slash == std::string_view::npos ? std::string_view{} : coffer_path.substr(0, slash));
  if (folders_.size() < most_places_looked_at || folders_.contains(folder)) folders_.insert(std::move(folder));
}

namespace {

// The nearest folder that is there on the way to `place` below `folder`
// (no link followed below it); none when not even `folder` is.
std::optional<PlaceLook> look_at(std::filesystem::path place, const std::filesystem::path& folder) {
  for (;;) {
    struct stat st {};
    // lstat does not follow a link at the place itself, so a link to a folder is passed over and
    // the search goes up.
    if (::lstat(place.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      PlaceLook look;
      look.writable = ::faccessat(AT_FDCWD, place.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
      look.device = st.st_dev;
      look.inode = st.st_ino;
      look.mode = st.st_mode;
      look.owner = st.st_uid;
      look.group = st.st_gid;
      look.changed = st.st_ctim;
      return look;
    }
    if (place == folder || !place.has_relative_path()) return std::nullopt;
    place = place.parent_path();
  }
}

}  // namespace

PlacesLook look_at_places(const std::filesystem::path& folder, const std::set<std::string>& places) {
  PlacesLook out;
  for (const auto& place : places) {
    if (auto look = look_at(place.empty() ? folder : folder / place, folder)) out.emplace(place, *look);
  }
  return out;
}

bool place_opened(const PlacesLook& now, const std::optional<PlacesLook>& before) {
  for (const auto& [place, look] : now) {
    if (!look.writable) continue;
    if (!before) return true;
    const auto was = before->find(place);
    // A place absent from the earlier look counts as changed.
    if (was == before->end() || !(was->second == look)) return true;
  }
  return false;
}

}  // namespace lumbrel_app::receiving
