// The folders a version could not be written in, looked at again while the
// coffer rests: once one of them changes and may be written in, the version
// is taken up again (only what is missing comes), without waiting for a
// newer one. A look stats each folder and asks whether this process may
// write there; nothing is watched, so no watch budget is spent.
//
// Blocking (the file system): `look_at_places` runs on the blocking pool.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace lumbrel_app::receiving {

// At most this many folders are looked at; more are left to the next version.
inline constexpr std::size_t most_places_looked_at = 64;

// The coffer folders (relative, "" for the coffer's top) of files that were
// refused; `add` takes a file's coffer path.
class UnwritablePlaces {
 public:
  void add(std::string_view coffer_path);
  void clear() { folders_.clear(); }
  bool empty() const { return folders_.empty(); }
  const std::set<std::string>& folders() const { return folders_; }

 private:
  std::set<std::string> folders_;
};

// A folder as seen by one look: the nearest one on its way that is there
// (it or a folder above it, which it would be made in), whether this
// process may write in it, and what changes with its modes, its owner or
// its entries.
struct PlaceLook {
  bool writable = false;
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
  uid_t owner = 0;
  gid_t group = 0;
  std::timespec changed{};
  friend bool operator==(const PlaceLook& a, const PlaceLook& b) {
    return a.writable == b.writable && a.device == b.device && a.inode == b.inode && a.mode == b.mode &&
           a.owner == b.owner && a.group == b.group && a.changed.tv_sec == b.changed.tv_sec &&
           a.changed.tv_nsec == b.changed.tv_nsec;
  }
};
using PlacesLook = std::map<std::string, PlaceLook>;

PlacesLook look_at_places(const std::filesystem::path& folder, const std::set<std::string>& places);

// Whether a place may be written in now and has changed since `before`
// (none: the first look after the round, when any writable one counts; a
// place the system lets this process write but the round was refused in,
// as a file marked unchangeable, is so taken up once, not again until it
// changes).
bool place_opened(const PlacesLook& now, const std::optional<PlacesLook>& before);

}  // namespace lumbrel_app::receiving
