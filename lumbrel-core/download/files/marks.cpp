#include "lumbrel-core/download/files/marks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/fs/beneath.hpp"
#include "platform/log/log.hpp"

namespace lumbrel_core::download::files {

namespace {

constexpr std::string_view receive_target = "lumbrel_core::download::receive";

std::unexpected<IoError> last_error() { return std::unexpected(IoError::last_os_error()); }

// Whether `name` in `dirfd` is itself a link; a failure to look is no answer.
bool is_link_at(int dirfd, std::string_view name) {
  struct stat st {};
  return ::fstatat(dirfd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

DownloadError partial_is_link() {
  return DownloadError(DownloadError::RefusedWrite{std::string(partial_folder_name), std::string(is_a_link)});
}

}  // namespace

std::expected<platform::fs::File, IoError> open_folder(const std::filesystem::path& folder) {
  int fd;
  do {
    fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_error();
  return platform::fs::File(fd);
}

std::expected<void, IoError> write_hidden_file_durably(const std::filesystem::path& folder, std::string_view rel,
                                                       std::string_view bytes) {
  auto dir = open_folder(folder);
  if (!dir) return std::unexpected(dir.error());
  return platform::fs::replace_durably_beneath(dir->fd(), std::string(rel), bytes);
}

std::expected<void, IoError> write_received_mark(const std::filesystem::path& folder, const CofferId& coffer) {
  return write_hidden_file_durably(folder, received_mark_name, coffer.to_hex());
}

bool received_mark_matches(const std::filesystem::path& folder, const CofferId& coffer) {
  const std::string expected = coffer.to_hex();
  auto file = platform::fs::open_no_follow(folder / received_mark_name, {});
  if (!file) return false;
  auto bytes = file->read_from_start(expected.size() + 1);
  return bytes && *bytes == expected;
}

void remove_received_mark(const std::filesystem::path& folder, const CofferId& coffer) {
  if (!received_mark_matches(folder, coffer)) return;
  if (::unlink((folder / received_mark_name).c_str()) != 0) {
    LOG_DEBUG(receive_target, "a received folder's mark stays", {{"error", IoError::last_os_error()}});
  }
}

std::expected<std::filesystem::path, DownloadError> prepare_partial_folder(const std::filesystem::path& folder,
                                                                           std::optional<CofferId> coffer) {
  if (coffer && !received_mark_matches(folder, *coffer)) {
    return std::unexpected(DownloadError(DownloadError::Io{folder, IoError::from_errno(ENOENT)}));
  }
  // The mark needs no hiding here: its name begins with ".".
  const std::filesystem::path partial = folder / partial_folder_name;
  auto dir = open_folder(folder);
  if (!dir) return std::unexpected(DownloadError(DownloadError::Io{folder, dir.error()}));
  const std::string name(partial_folder_name);
  if (is_link_at(dir->fd(), name)) return std::unexpected(partial_is_link());
  if (::mkdirat(dir->fd(), name.c_str(), 0777) != 0 && errno != EEXIST) {
    return std::unexpected(DownloadError(DownloadError::Io{partial, IoError::last_os_error()}));
  }
  // A link put there since the first look is caught here; one put there
  // later still cannot be passed: the mark is written beneath, no link followed.
  if (is_link_at(dir->fd(), name)) return std::unexpected(partial_is_link());
  if (auto written = platform::fs::replace_durably_beneath(dir->fd(), name + "/" + std::string(here_mark_name), "");
      !written) {
    return std::unexpected(DownloadError(DownloadError::Io{partial, written.error()}));
  }
  return partial;
}

}  // namespace lumbrel_core::download::files
