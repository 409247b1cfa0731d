#include "lumbrel-core/store/sqlite/private_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace lumbrel_core::store::sqlite {

namespace {

constexpr mode_t others = S_IRWXG | S_IRWXO;

// Takes group and other bits off the folder or file `path` (a link is
// followed only when `follow`); true when there were any.
bool tighten(const std::filesystem::path& path, bool follow) {
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return false;
  if (S_ISLNK(st.st_mode) || (st.st_mode & others) == 0) return false;
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return false;
  return ::chmod(path.c_str(), st.st_mode & 07777 & ~others) == 0;
}

}  // namespace

std::expected<bool, std::error_code> make_private_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (folder.has_parent_path()) {
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (ec) return std::unexpected(ec);
  }
  if (::mkdir(folder.c_str(), 0700) == 0) {
    // The umask may have taken bits the owner needs.
    (void)::chmod(folder.c_str(), 0700);
    return false;
  }
  if (errno != EEXIST) return std::unexpected(std::error_code(errno, std::generic_category()));
  if (!std::filesystem::is_directory(folder, ec)) {
    return std::unexpected(ec ? ec : std::make_error_code(std::errc::not_a_directory));
  }
  bool tightened = tighten(folder, /*follow=*/true);
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    tightened = tighten(it->path(), /*follow=*/false) || tightened;
  }
  return tightened;
}

void create_private_file(const std::filesystem::path& file) {
  int fd = -1;
  do {
    fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) ::close(fd);
}

}  // namespace lumbrel_core::store::sqlite
