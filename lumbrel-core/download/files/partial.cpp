/*
 * Turns received data into finished files of a receiving folder. The bytes go into a copy in the
 * partial folder, which is checked against the entry's size, given the entry's time, flushed and
 * then renamed to its saved path. Blobs from a file, the store or memory are decrypted by
 * PartialCopy, whose calls run create or reopen, write, complete, flush, move_into_place; a plain
 * local file is copied without it. Both ways end in move_through, which decides what may be
 * replaced. The new names themselves become durable only through flush_folders_of.
 */
#include "lumbrel-core/download/files/partial.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lumbrel-core/blob/stream_decrypt.hpp"
#include "lumbrel-core/download/files/marks.hpp"
#include "lumbrel-core/download/files/place_folders.hpp"
#include "lumbrel-core/download/shown.hpp"
#include "platform/fs/beneath.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"

namespace lumbrel_core::download::files {

namespace {

namespace stdfs = std::filesystem;
using platform::fs::File;

constexpr std::string_view log_target = "lumbrel_core::download::files";

DownloadError io_on(const stdfs::path& path, IoError error) {
  return DownloadError(DownloadError::Io{path, std::move(error)});
}

// g++ 12 takes the nested error variant's move for a read of an
// uninitialised member here (a known false positive of -Wmaybe-uninitialized).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
[[gnu::noinline]] DownloadError cipher_error(blob::BlobFormatError error) {
  return DownloadError(DownloadError::Cipher{std::move(error)});
}
#pragma GCC diagnostic pop

DownloadError io_on(const stdfs::path& path) { return io_on(path, IoError::last_os_error()); }

// Only the last component of `name` is used, so a full path and a bare name give the same result:
// "/r/.lumbrel-partial/x" and "x" both become ".lumbrel-partial/x".
std::string in_partial(const stdfs::path& name) { return std::string(partial_folder_name) + "/" + name.filename().string(); }

// `rel` below `dir`, no link followed; EINTR retried.
std::expected<File, IoError> open_below(const File& dir, const std::string& rel, int flags) {
  int fd;
  do {
    fd = platform::fs::open_beneath(dir.fd(), rel, flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  return File(fd);
}

// A write may take fewer bytes than offered: of 100 bytes with 60 taken, the next turn offers the
// last 40. An empty span succeeds without a call.
std::expected<void, IoError> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// Copies what is left of `from` to `to`: in the kernel where it can, else
// through a buffer (across file systems).
std::expected<std::uint64_t, IoError> copy_all(int from, int to) {
  std::uint64_t copied = 0;
  while (true) {
    // With null offsets the call uses and advances the positions of both descriptors. The buffered
    // loop below can therefore take over at the byte where this one stopped, and `copied` goes on
    // counting.
    const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 20, 0);
    if (n > 0) {
      copied += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) return copied;
    if (errno == EINTR) continue;
    // These errors mean that the kernel cannot copy between this pair of files, so the buffer is
    // used instead. Any other, such as a full disk, is a real failure and is returned.
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
      return std::unexpected(IoError::last_os_error());
    }
    break;
  }
  std::vector<std::uint8_t> buf(1 << 16);
  while (true) {
    const ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    if (n == 0) return copied;
    if (auto w = write_all(to, std::span(buf).first(static_cast<std::size_t>(n))); !w) return std::unexpected(w.error());
    copied += static_cast<std::uint64_t>(n);
  }
}

// The entry's second as the file's last-write time (nanoseconds 0). A time
// no file can hold is left unset.
std::expected<void, IoError> set_time(const File& file, std::uint64_t time) {
  // Compared before the cast, because a larger value would become a negative time. With a 64-bit
  // time_t an entry time of 2^63 is skipped, and the call still succeeds. UTIME_OMIT leaves the
  // access time alone.
  if (time <= static_cast<std::uint64_t>(std::numeric_limits<time_t>::max())) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(time), 0}};
    if (::futimens(file.fd(), times) != 0) return std::unexpected(IoError::last_os_error());
  }
  return {};
}

// The same, then the file flushed to the disk.
std::expected<void, IoError> set_time_and_sync(const File& file, std::uint64_t time) {
  // The time is set first so that the flush covers it too.
  if (auto set = set_time(file, time); !set) return set;
  return file.sync_all();
}

// Removes the partial copy `name` of the partial folder; failures are the caller's to weigh.
bool remove_in(const File& partial_dir, const stdfs::path& name) {
  // A name that is already gone counts as removed. Only the last component of `name` is used, so
  // it is looked up directly in the opened partial folder.
  return ::unlinkat(partial_dir.fd(), name.filename().c_str(), 0) == 0 || errno == ENOENT;
}

// A rename that never replaces: where the file system has no such rename,
// a new link then the old name's removal does the same.
int rename_no_replace(int from_dir, const char* from, int to_dir, const char* to) {
  // EINVAL and ENOSYS say that this kind of rename is not to be had here; other errors go to the
  // caller with errno untouched.
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // linkat fails with EEXIST when the new name is taken, the same errno the rename gives, so
  // move_through needs to know only one answer for an occupied place.
  if (::linkat(from_dir, from, to_dir, to, 0) != 0) return -1;
  ::unlinkat(from_dir, from, 0);
  return 0;
}

}  // namespace

namespace {

// One error stands for a missing receiving folder, a missing partial folder and a missing mark
// alike, and it names the partial folder in all three cases.
DownloadError here_mark_not_found(const stdfs::path& partial_folder) {
  return io_on(partial_folder, IoError(platform::error::IoErrorKind::NotFound, "entity not found"));
}

// Whether ".lumbrel-here" is a plain file in the opened partial folder.
bool holds_here_mark(const File& partial_dir) {
  // O_PATH is enough for the fstat below and does not open the file for reading, so a FIFO at the
  // name cannot block. The type check then refuses it.
  auto mark = open_below(partial_dir, std::string(here_mark_name), O_PATH);
  struct stat st {};
  return mark && ::fstat(mark->fd(), &st) == 0 && S_ISREG(st.st_mode);
}

// `partial_copy` moved to `saved_path` through the opened folders; the
// stamp is taken of `landed` (the copy's own descriptor) when given.
std::expected<Placed, DownloadError> move_through(const LandingDirs& dirs, PlaceFolders& folders,
                                                  std::string_view saved_path, const stdfs::path& partial_copy,
                                                  const stdfs::path& folder, std::optional<FileStamp> expected,
                                                  const File* landed) {
  const auto place = [&] { return folder / saved_path; };
  auto parent_slot = folders.folder_of(saved_path);
  if (!parent_slot) return std::unexpected(parent_slot.error());
  const File& parent = **parent_slot;

  // For "a/b/c.txt" the leaf is "c.txt" and the parent is the folder "a/b"; a path without a slash
  // is its own leaf. The moves below use the leaf with the parent's descriptor, so the way to it
  // is not walked again.
  const std::size_t slash = saved_path.rfind('/');
  const std::string leaf(slash == std::string_view::npos ? saved_path : saved_path.substr(slash + 1));
  // The place is left as it is and the copy is removed. If the copy cannot be removed, that is
  // returned as an error in place of NotLanded.
  const auto not_landed = [&]() -> std::expected<Placed, DownloadError> {
    if (!remove_in(*dirs.partial, partial_copy)) return std::unexpected(io_on(partial_copy));
    return NotLanded{};
  };
  struct stat there {};
  // What is found here decides the move. A free place takes the rename that does not replace. A
  // regular file with the expected stamp is replaced. A link is refused with an error. Anything
  // else, a folder or a file with another stamp or with no stamp expected, gives NotLanded.
  const bool occupied = ::fstatat(parent.fd(), leaf.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0;
  if (!occupied && errno != ENOENT) return not_landed();
  if (occupied && S_ISLNK(there.st_mode)) return std::unexpected(refused_through_link(saved_path));
  if (occupied && !(S_ISREG(there.st_mode) && expected && file_stamp_of(there) == *expected)) return not_landed();

  const std::string from = partial_copy.filename().string();
  const int from_dir = dirs.partial->fd();
  const int renamed = occupied ? ::renameat(from_dir, from.c_str(), parent.fd(), leaf.c_str())
                               : rename_no_replace(from_dir, from.c_str(), parent.fd(), leaf.c_str());
  if (renamed != 0) {
    // Something appeared at the free place since it was examined: it stays.
    if (!occupied && errno == EEXIST) return not_landed();
    return std::unexpected(io_on(place()));
  }
  struct stat st {};
  // The file is already at its place here, so an error from this call does not mean that nothing
  // was moved.
  const int stated = landed ? ::fstat(landed->fd(), &st) : ::fstatat(parent.fd(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  if (stated != 0) return std::unexpected(io_on(place()));
  return Landed{file_stamp_of(st)};
}

}  // namespace

std::expected<LandingDirs, DownloadError> open_landing_dirs(const stdfs::path& folder) {
  const stdfs::path partial_folder = folder / partial_folder_name;
  auto folder_fd = open_folder(folder);
  if (!folder_fd) return std::unexpected(here_mark_not_found(partial_folder));
  // Opened for reading because remove_stale_in lists this folder, which an O_PATH descriptor does
  // not allow.
  auto partial = open_below(*folder_fd, std::string(partial_folder_name), O_RDONLY | O_DIRECTORY);
  if (!partial || !holds_here_mark(*partial)) return std::unexpected(here_mark_not_found(partial_folder));
  // The partial folder's descriptor is shared: copies made through create_in keep it for their own
  // clean-up, even after this LandingDirs is gone.
  return LandingDirs{std::move(*folder_fd), std::make_shared<const File>(std::move(*partial))};
}

std::expected<void, DownloadError> check_here_mark(const stdfs::path& partial_folder) {
  // The partial folder is opened beneath its parent and not by its full path, so a link in its
  // place is refused and not followed. The parent of `partial_folder` therefore has to be the
  // receiving folder.
  auto dir = open_folder(partial_folder.parent_path());
  if (!dir) return std::unexpected(here_mark_not_found(partial_folder));
  auto partial = open_below(*dir, partial_folder.filename().string(), O_PATH | O_DIRECTORY);
  if (!partial || !holds_here_mark(*partial)) return std::unexpected(here_mark_not_found(partial_folder));
  return {};
}

// For a copy that is already closed. Without its descriptor the stamp has to be read from the new
// name after the move. The copy should have been flushed before, as nothing here does it.
std::expected<Placed, DownloadError> move_partial_into_place(std::string_view saved_path,
                                                             const stdfs::path& partial_copy, const stdfs::path& folder,
                                                             std::optional<FileStamp> expected) {
  auto dirs = open_landing_dirs(folder);
  if (!dirs) return std::unexpected(dirs.error());
  PlaceFolders folders(dirs->folder, folder);
  return move_through(*dirs, folders, saved_path, partial_copy, folder, expected, nullptr);
}

std::expected<void, DownloadError> flush_folders_of(const stdfs::path& folder,
                                                    std::span<const std::string_view> saved_paths) {
  // A set, because files of one group often share folders. The paths "a/b/x" and "a/y" give "a"
  // and "a/b", and with "." added below three folders are flushed in place of one for each step of
  // each path.
  std::set<std::string_view> folders;
  for (const std::string_view saved : saved_paths) {
    // Every folder of the way: one made for this file is new in its parent.
    for (std::size_t slash = saved.find('/'); slash != std::string_view::npos; slash = saved.find('/', slash + 1)) {
      folders.insert(saved.substr(0, slash));
    }
  }
  // Opened before the test for an empty list, so a receiving folder that is gone is an error even
  // when there is nothing to flush.
  auto folder_fd = open_folder(folder);
  if (!folder_fd) return std::unexpected(io_on(folder, folder_fd.error()));
  if (saved_paths.empty()) return {};
  // The receiving folder itself holds the names at the top level. It is opened again for reading
  // in the loop, since fsync fails on the O_PATH descriptor that open_folder can return.
  folders.insert(".");
  for (const std::string_view rel : folders) {
    auto dir = open_below(*folder_fd, std::string(rel), O_RDONLY | O_DIRECTORY);
    if (!dir) return std::unexpected(io_on(folder / rel, dir.error()));
    if (auto synced = dir->sync_all(); !synced) return std::unexpected(io_on(folder / rel, synced.error()));
  }
  return {};
}

std::expected<void, DownloadError> clear_partial_names(const stdfs::path& partial_folder,
                                                       std::initializer_list<stdfs::path> names) {
  // The span points into the list's own array, which lives until this call has returned.
  return clear_partial_names(partial_folder, std::span<const stdfs::path>(names.begin(), names.size()));
}

namespace {

// The names of the opened folder `dir` (read from its start) that are among
// `wanted`; `false` when it cannot be read.
bool names_present(const File& dir, const std::set<std::string, std::less<>>& wanted, std::set<std::string>& present) {
  // The descriptor may have been read before and keeps its position, so it is rewound; otherwise a
  // second listing would start where the first one ended and find nothing.
  if (::lseek(dir.fd(), 0, SEEK_SET) != 0) return false;
  // The kernel puts whole directory records into this buffer and they are read in place, so it is
  // aligned for the 8-byte fields of dirent64.
  alignas(8) char buf[16384];
  while (true) {
    const ssize_t n = ::getdents64(dir.fd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buf + at);
      if (wanted.contains(std::string_view(entry->d_name))) present.emplace(entry->d_name);
      // Records differ in length with their names, so the next one is found by the length stored
      // in this one.
      at += entry->d_reclen;
    }
  }
}

// Removes what is under `names` in the opened partial folder. The folder is
// listed once instead of each name looked up: an unlink holds the folder
// exclusively even when the name is not there, and the placements running
// at once create and move their copies in this same folder.
std::expected<void, DownloadError> remove_stale_in(const File& partial_dir, std::span<const stdfs::path> names) {
  std::set<std::string, std::less<>> wanted;
  for (const stdfs::path& stale : names) wanted.insert(stale.filename().string());
  std::set<std::string> present;
  // With no names the listing is skipped. This also keeps names.front() below valid, since
  // `wanted` has an element only when `names` has one.
  if (!wanted.empty() && !names_present(partial_dir, wanted, present)) {
    return std::unexpected(io_on(names.front().parent_path()));
  }
  for (const stdfs::path& stale : names) {
    if (!present.contains(stale.filename().string())) continue;
    // A name can go between the listing and this call; ENOENT then means that the work is done.
    if (::unlinkat(partial_dir.fd(), stale.filename().c_str(), 0) != 0 && errno != ENOENT) {
      return std::unexpected(io_on(stale));
    }
  }
  return {};
}

}  // namespace

std::expected<void, DownloadError> clear_partial_names(const stdfs::path& partial_folder,
                                                       std::span<const stdfs::path> names) {
  auto dir = open_folder(partial_folder.parent_path());
  if (!dir) return std::unexpected(io_on(partial_folder.parent_path(), dir.error()));
  // Without the partial folder there is nothing to remove; the mark check says why.
  if (auto partial = open_below(*dir, partial_folder.filename().string(), O_RDONLY | O_DIRECTORY)) {
    if (auto removed = remove_stale_in(*partial, names); !removed) return removed;
  }
  // Checked after the removal, so success means both that the names were cleared and that the here
  // mark was in place for what follows.
  return check_here_mark(partial_folder);
}

// For a single copy, which opens the partial folder for itself. O_PATH is enough, as the copy only
// creates and unlinks names through it. Groups call create_in with a descriptor they share.
std::expected<PartialCopy, DownloadError> PartialCopy::create(const EntryFile& file, const stdfs::path& partial_copy,
                                                              const stdfs::path& folder,
                                                              std::shared_ptr<const blob::BlobCipher> cipher,
                                                              std::uint64_t blob_size) {
  auto folder_fd = open_folder(folder);
  if (!folder_fd) return std::unexpected(io_on(folder, folder_fd.error()));
  auto partial_dir = open_below(*folder_fd, std::string(partial_folder_name), O_PATH | O_DIRECTORY);
  if (!partial_dir) return std::unexpected(io_on(folder / partial_folder_name, partial_dir.error()));
  return create_in(file, partial_copy, folder, std::make_shared<const File>(std::move(*partial_dir)), std::move(cipher),
                   blob_size);
}

std::expected<PartialCopy, DownloadError> PartialCopy::create_in(const EntryFile& file,
                                                                 const stdfs::path& partial_copy,
                                                                 const stdfs::path& folder,
                                                                 std::shared_ptr<const File> partial_dir,
                                                                 std::shared_ptr<const blob::BlobCipher> cipher,
                                                                 std::uint64_t blob_size) {
  // O_EXCL makes a name that already exists an error, so the copy cannot end up in a file left by
  // an earlier round. Callers have to clear stale names first, as land_stored_blob and
  // land_blobs_in_memory do.
  auto out = open_below(*partial_dir, partial_copy.filename().string(), O_WRONLY | O_CREAT | O_EXCL);
  if (!out) return std::unexpected(io_on(partial_copy, out.error()));
  return of(file, partial_copy, folder, std::move(partial_dir), std::move(cipher), blob_size, std::move(*out));
}

PartialCopy PartialCopy::of(const EntryFile& file, const stdfs::path& partial_copy, const stdfs::path& folder,
                            std::shared_ptr<const File> partial_dir, std::shared_ptr<const blob::BlobCipher> cipher,
                            std::uint64_t blob_size, File out) {
  PartialCopy copy;
  copy.saved_path_ = std::string(file.saved_path);
  copy.size_ = file.size;
  copy.time_ = file.time;
  copy.partial_copy_ = partial_copy;
  copy.folder_ = folder;
  copy.cipher_ = std::move(cipher);
  // Built from the stored cipher because the parameter was moved from on the line before; the two
  // lines cannot change places.
  copy.opener_ = std::make_unique<blob::BlobOpener>(*copy.cipher_, blob_size);
  copy.partial_dir_ = std::move(partial_dir);
  copy.out_ = std::move(out);
  return copy;
}

std::expected<PartialCopy, DownloadError> PartialCopy::reopen_in(const EntryFile& file,
                                                                 const stdfs::path& partial_copy,
                                                                 const stdfs::path& folder,
                                                                 std::shared_ptr<const File> partial_dir,
                                                                 std::shared_ptr<const blob::BlobCipher> cipher,
                                                                 std::uint64_t blob_size,
                                                                 const blob::OpenedPoint& point) {
  // Neither O_CREAT nor O_TRUNC: a copy that is gone is an error, and the bytes already in it are
  // kept.
  auto out = open_below(*partial_dir, partial_copy.filename().string(), O_WRONLY);
  if (!out) return std::unexpected(io_on(partial_copy, out.error()));
  struct stat st {};
  if (::fstat(out->fd(), &st) != 0) return std::unexpected(io_on(partial_copy));
  if (!S_ISREG(st.st_mode)) return std::unexpected(io_on(partial_copy, IoError::from_errno(EINVAL)));
  // The last chunk may be short, so the product can pass the entry's size. For an entry of two and
  // a half chunks, two counted chunks give two chunks of plaintext, while three give the entry's
  // size.
  const std::uint64_t plain = std::min<std::uint64_t>(file.size, point.chunks * blob::chunk_size);
  // What lay past the point was never counted: it is written again.
  if (::ftruncate(out->fd(), static_cast<off_t>(plain)) != 0) return std::unexpected(io_on(partial_copy));
  // The truncation above can also lengthen the file. Zeros skipped at the end of an earlier write
  // leave it shorter than its plaintext, and the added length reads as zeros, so from here on the
  // file is exactly `plain` bytes long.
  PartialCopy copy = of(file, partial_copy, folder, std::move(partial_dir), std::move(cipher), blob_size, std::move(*out));
  if (auto resumed = copy.opener_->resume(point); !resumed) return std::unexpected(cipher_error(resumed.error()));
  // Both positions start at the length just set: written_ is where the next plaintext goes, and
  // end_ tells complete how long the file is on disk.
  copy.written_ = plain;
  copy.end_ = plain;
  return copy;
}

// fdatasync covers the data and the length needed to read it back, but not the times. The copy
// stays open for more writes, and on failure it is kept, unlike in flush, which drops it.
std::expected<void, DownloadError> PartialCopy::sync_data() {
  if (::fdatasync(out_.fd()) != 0) return std::unexpected(io_on(partial_copy_));
  return {};
}

// Device and inode number together tell which file this is, whatever name it has, so the open copy
// can be compared with one found by name later.
std::expected<std::pair<std::uint64_t, std::uint64_t>, DownloadError> PartialCopy::identity() const {
  struct stat st {};
  if (::fstat(out_.fd(), &st) != 0) return std::unexpected(io_on(partial_copy_));
  return std::pair<std::uint64_t, std::uint64_t>{static_cast<std::uint64_t>(st.st_dev),
                                                 static_cast<std::uint64_t>(st.st_ino)};
}

// The room of an unlinked file is given back only when its last descriptor is closed, so the copy
// is both closed and unlinked. The object cannot be written to afterwards. The error is handed
// back in a form callers can return directly.
std::expected<void, DownloadError> PartialCopy::drop(IoError error) {
  // A half copy is of no use, and on a full disk its room is wanted back.
  out_.close();
  remove_in(*partial_dir_, partial_copy_);
  return std::unexpected(io_on(partial_copy_, std::move(error)));
}

namespace {

// Every byte of `iov` written from `at` on, short writes resumed.
std::expected<void, IoError> write_gathered_at(int fd, std::vector<struct iovec>& iov, std::uint64_t at) {
  std::size_t first = 0;
  while (first < iov.size()) {
    // pwritev refuses more than IOV_MAX buffers with EINVAL, so longer lists go out in several
    // calls.
    const int count = static_cast<int>(std::min<std::size_t>(iov.size() - first, IOV_MAX));
    const ssize_t n = ::pwritev(fd, iov.data() + first, count, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    at += static_cast<std::uint64_t>(n);
    auto left = static_cast<std::size_t>(n);
    while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    // A short write can end inside a buffer. With buffers of 10, 20 and 30 bytes and 25 written,
    // the first is passed over, the second is moved on by 15 and keeps 5, and the next call starts
    // there at the offset 25 further on.
    if (left > 0) {
      iov[first].iov_base = static_cast<std::uint8_t*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  // Emptied so that the caller can gather the next run in the same vector.
  iov.clear();
  return {};
}

// Comparing the bytes with themselves shifted by one shows that neighbours are equal; with the
// first byte zero, all of them are. A single byte leaves nothing to compare, and an empty span
// counts as zero.
bool all_zero(std::span<const std::uint8_t> bytes) {
  return bytes.empty() || (bytes[0] == 0 && std::memcmp(bytes.data(), bytes.data() + 1, bytes.size() - 1) == 0);
}

// The file-system block of the copy: a whole block of zeros is left as a
// hole. Kept to a power of two that divides a blob chunk, so blocks never
// straddle two chunks' plaintext.
std::size_t hole_block_of(int fd) {
  struct stat st {};
  // 4096 is used when the file cannot be examined, when it reports less than 512, or when the
  // value is no power of two. A reported 131072 is cut to 65536, and 12288 becomes 4096.
  std::size_t block = 4096;
  if (::fstat(fd, &st) == 0 && st.st_blksize >= 512) block = static_cast<std::size_t>(st.st_blksize);
  block = std::min<std::size_t>(block, 65'536);
  return std::has_single_bit(block) ? block : 4096;
}

}  // namespace

std::expected<void, DownloadError> PartialCopy::write(std::span<std::uint8_t> blob_bytes) {
  // Zero means not yet known, so the file is asked once, at the first write.
  if (hole_block_ == 0) hole_block_ = hole_block_of(out_.fd());
  // Plaintext goes out in runs, each written at its offset; the whole
  // blocks of zeros between them are skipped, so a sparse file stays sparse.
  std::vector<struct iovec> iov;
  // run_at is the file offset of the first byte waiting in iov, and `opened` is how far the
  // plaintext has come. They differ by the bytes still waiting. `end` is the end of the last bytes
  // really written, which stays behind `opened` when the data ends in a hole.
  std::uint64_t run_at = written_;
  std::uint64_t opened = written_;
  std::uint64_t end = end_;
  bool too_long = false;
  std::optional<IoError> failed;
  // After a failure this does nothing, so the first error is kept and no later run is written. The
  // error is not passed through the opener; it is looked at once push has returned.
  const auto write_run = [&] {
    if (iov.empty() || failed) return;
    std::uint64_t run_len = 0;
    for (const auto& v : iov) run_len += v.iov_len;
    if (auto w = write_gathered_at(out_.fd(), iov, run_at); !w) failed = std::move(w.error());
    end = std::max(end, run_at + run_len);
  };
  const blob::PlainWrite gather = [&](std::span<const std::uint8_t> plain) -> std::expected<void, IoError> {
    // The writer never passes the entry's size.
    if (plain.size() > size_ - opened) {
      // The flag tells this refusal apart from the opener's own errors, so that it is reported on
      // the copy as EFBIG and the copy is removed.
      too_long = true;
      return std::unexpected(IoError::from_errno(EFBIG));
    }
    while (!plain.empty()) {
      // Pieces are cut at block edges of the file, not of the buffer. With blocks of 4096 and
      // `opened` at 10000, the offset in the block is 1808, so the first piece has 2288 bytes and
      // ends at 12288. The next piece can then be a whole block.
      const std::size_t to_edge = hole_block_ - static_cast<std::size_t>(opened % hole_block_);
      const auto part = plain.first(std::min(to_edge, plain.size()));
      // A piece as long as a block also starts at a block edge. Zeros that arrive split between
      // two calls make shorter pieces and are written out as data: the content is the same, only
      // the hole is lost.
      if (part.size() == hole_block_ && all_zero(part)) {
        // The waiting run has to be written before run_at moves past the hole, or its bytes would
        // land at the wrong offset.
        write_run();
        run_at = opened + part.size();
      } else if (!iov.empty() && static_cast<const std::uint8_t*>(iov.back().iov_base) + iov.back().iov_len ==
                                     part.data()) {
        // Pieces that follow each other in memory are joined, so a long run cut at block edges
        // stays one buffer and does not become one for each block.
        iov.back().iov_len += part.size();
      } else {
        // Only the address is kept, so the plaintext must stay unchanged in memory until write_run
        // has used it, which can be after push returns. The const_cast is there because iovec has
        // no const form; pwritev only reads the bytes.
        iov.push_back({const_cast<std::uint8_t*>(part.data()), part.size()});
      }
      opened += part.size();
      plain = plain.subspan(part.size());
    }
    return {};
  };
  auto pushed = opener_->push(blob_bytes, gather);
  if (too_long) return drop(IoError::from_errno(EFBIG));
  if (!pushed) return std::unexpected(cipher_error(pushed.error()));
  // Writes the run still waiting when the input ended; without it, data after the last hole would
  // be lost.
  write_run();
  if (failed) return drop(std::move(*failed));
  // The positions move only when the whole input was opened and written, so after an error they
  // still describe the state before this call.
  written_ = opened;
  end_ = end;
  // The copy is not read back here: its pages go to disk and are reused as it grows.
  behind_.wrote(out_.fd(), end_);
  return {};
}

// Ends the blob and brings the copy to its final length and time; no write may follow. It does not
// flush, so that a group of copies can be completed one by one and flushed together.
std::expected<void, DownloadError> PartialCopy::complete() {
  auto plain = opener_->finish();
  if (!plain) return std::unexpected(cipher_error(plain.error()));
  // The size is checked before the copy can get its final name. A blob that holds another amount
  // of plaintext has its copy removed and is reported with both sizes.
  if (*plain != size_) {
    out_.close();
    remove_in(*partial_dir_, partial_copy_);
    return std::unexpected(DownloadError(DownloadError::WrongSize{escape_controls_and_bidi(saved_path_), size_, *plain}));
  }
  // A copy that ends in a hole has its length set, not written.
  if (end_ < size_ && ::ftruncate(out_.fd(), static_cast<off_t>(size_)) != 0) return drop(IoError::last_os_error());
  // Set last, because writing and changing the length both give the file a new modification time.
  if (auto set = set_time(out_, time_); !set) return drop(set.error());
  return {};
}

// Flushes the content together with the length and time that complete has set, so it belongs after
// complete and before the move. On failure the copy is dropped.
std::expected<void, DownloadError> PartialCopy::flush() {
  if (auto synced = out_.sync_all(); !synced) return drop(synced.error());
  return {};
}

// The shorter forms open or build what the longest one needs. A single file uses this one, while a
// group passes its own folders in, so that they are opened once for all its files.
std::expected<Placed, DownloadError> PartialCopy::move_into_place(std::optional<FileStamp> expected) {
  auto dirs = open_landing_dirs(folder_);
  if (!dirs) return std::unexpected(dirs.error());
  return move_into_place(expected, *dirs);
}

std::expected<Placed, DownloadError> PartialCopy::move_into_place(std::optional<FileStamp> expected,
                                                                  const LandingDirs& dirs) {
  PlaceFolders folders(dirs.folder, folder_);
  return move_into_place(expected, dirs, folders);
}

// Neither complete nor flush is checked for here; both have to have run. The copy is closed
// whatever the outcome, so the object is spent after this call.
std::expected<Placed, DownloadError> PartialCopy::move_into_place(std::optional<FileStamp> expected,
                                                                  const LandingDirs& dirs, PlaceFolders& folders) {
  platform::fs::WriteBehind::drop_flushed(out_.fd());
  // Open until it is stamped: the stamp is of this copy, wherever its name went since.
  auto moved = move_through(dirs, folders, saved_path_, partial_copy_, folder_, expected, &out_);
  out_.close();
  return moved;
}

// The order matters: the flush covers the length and time that complete sets, and the rename waits
// until the content is on the disk. After a crash the final name then does not stand for a
// half-written file.
std::expected<Placed, DownloadError> PartialCopy::land(std::optional<FileStamp> expected) {
  if (auto done = complete(); !done) return std::unexpected(done.error());
  if (auto flushed = flush(); !flushed) return std::unexpected(flushed.error());
  return move_into_place(expected);
}

namespace {

// A blob of another size than the entry's is refused before a byte is
// written, so an owner cannot fill the disk past what it announced.
std::expected<void, DownloadError> check_blob_size(const EntryFile& file, std::uint64_t blob_size,
                                                   const blob::BlobCipher& cipher) {
  // Encryption gives each plaintext size one expected blob size, so a match needs no more work.
  // Otherwise the size the blob does hold is worked out for the message; a length that no blob can
  // have is a cipher error.
  if (blob_size == blob::encrypted_size(cipher, file.size)) return {};
  auto holds = blob::plaintext_size_of(cipher, blob_size);
  if (!holds) return std::unexpected(cipher_error(holds.error()));
  return std::unexpected(
      DownloadError(DownloadError::WrongSize{escape_controls_and_bidi(file.saved_path), file.size, *holds}));
}

// Decrypts the opened blob `blob` into a new partial copy and moves it into
// place; `blob_name` names it in errors.
std::expected<Placed, DownloadError> land_opened_blob(const EntryFile& file, const File& blob,
                                                      const stdfs::path& blob_name, const stdfs::path& partial_copy,
                                                      const stdfs::path& folder,
                                                      const std::shared_ptr<const blob::BlobCipher>& cipher,
                                                      std::optional<FileStamp> expected) {
  struct stat st {};
  if (::fstat(blob.fd(), &st) != 0) return std::unexpected(io_on(blob_name));
  // A FIFO or a folder is refused before its size is used, since only a regular file's size tells
  // how much there is to read.
  if (!S_ISREG(st.st_mode)) return std::unexpected(io_on(blob_name, IoError::from_errno(EINVAL)));

  const auto blob_size = static_cast<std::uint64_t>(st.st_size);
  if (auto sized = check_blob_size(file, blob_size, *cipher); !sized) return std::unexpected(sized.error());

  auto copy = PartialCopy::create(file, partial_copy, folder, cipher, blob_size);
  if (!copy) return std::unexpected(copy.error());
  // At most 1 MiB, and no more than the blob itself: a blob of 5000 bytes gets a buffer of 5000.
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min<std::uint64_t>(blob_size, 1 << 20)));
  while (copy->pushed() < blob_size) {
    const ssize_t n = ::read(blob.fd(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(cipher_error(blob::BlobFormatError(IoError::last_os_error())));
    // A blob cut short shows as such when it is landed.
    if (n == 0) break;
    // The span is writable, so the buffer's content is not relied on after this call; the next
    // read fills it anew.
    if (auto w = copy->write(std::span(buf).first(static_cast<std::size_t>(n))); !w) return std::unexpected(w.error());
  }
  // Read once: its pages serve the next files better than its next read.
  platform::fs::WriteBehind::drop_read(blob.fd(), 0, blob_size);
  return copy->land(expected);
}

}  // namespace

std::expected<Placed, DownloadError> land_received_blob(const EntryFile& file, const stdfs::path& blob_file,
                                                        const stdfs::path& partial_copy, const stdfs::path& folder,
                                                        const std::shared_ptr<const blob::BlobCipher>& cipher,
                                                        std::optional<FileStamp> expected) {
  auto folder_fd = open_folder(folder);
  if (!folder_fd) return std::unexpected(io_on(folder, folder_fd.error()));
  // O_NONBLOCK keeps a FIFO at the name from holding up the open; land_opened_blob then refuses it
  // as no regular file.
  auto blob = open_below(*folder_fd, in_partial(blob_file), O_RDONLY | O_NONBLOCK);
  if (!blob) return std::unexpected(io_on(blob_file, blob.error()));
  auto placed = land_opened_blob(file, *blob, blob_file, partial_copy, folder, cipher, expected);
  // On an error the blob file is left in the partial folder. NotLanded is a value and not an
  // error, so the blob is removed after it just as after a landing.
  if (!placed) return placed;
  auto partial_dir = open_below(*folder_fd, std::string(partial_folder_name), O_PATH | O_DIRECTORY);
  if (!partial_dir || !remove_in(*partial_dir, blob_file)) {
    // The file stands where it landed; the round removes the partial folder.
    LOG_DEBUG(log_target, "a received blob file stays", {{"path", blob_file}, {"error", IoError::last_os_error()}});
  }
  return placed;
}

std::expected<Placed, DownloadError> land_stored_blob(const EntryFile& file, const stdfs::path& store_data,
                                                      const stdfs::path& partial_copy,
                                                      std::initializer_list<stdfs::path> stale,
                                                      const stdfs::path& folder,
                                                      const std::shared_ptr<const blob::BlobCipher>& cipher,
                                                      std::optional<FileStamp> expected) {
  // Done first because the new copy is created with O_EXCL and would fail on a leftover of the
  // same name. It also finds a missing here mark before anything is decrypted.
  if (auto cleared = clear_partial_names(folder / partial_folder_name, stale); !cleared) {
    return std::unexpected(cleared.error());
  }
  int fd;
  do {
    // A link as the last component is refused, and a FIFO does not hold up the open.
    fd = ::open(store_data.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(io_on(store_data));
  // The temporary File lives until land_opened_blob has returned. The store's own file is not
  // removed, unlike the blob file in land_received_blob.
  return land_opened_blob(file, File(fd), store_data, partial_copy, folder, cipher, expected);
}

namespace {

// Each copy's flush; when on the blocking pool, all but the first on threads
// of their own at once, so the disk serves them together.
std::vector<std::expected<void, DownloadError>> flush_side_by_side(std::span<PartialCopy*> copies) {
  using Flushed = std::expected<void, DownloadError>;
  // Results keep the order of `copies`, so flushed[i] belongs to copies[i] wherever the flush ran.
  std::vector<Flushed> flushed(copies.size());
  const auto pool = platform::runtime::Handle::try_current();
  std::vector<std::optional<platform::runtime::JoinHandle<Flushed>>> jobs(copies.size());
  // Without a pool no job is started, and the last loop flushes these copies one after the other.
  // Nothing may return between this loop and that one, because the jobs hold bare pointers to the
  // caller's copies.
  for (std::size_t i = 1; pool && i < copies.size(); ++i) {
    // The copy outlives the job: every job is waited for below.
    PartialCopy* copy = copies[i];
    jobs[i].emplace(pool->spawn_blocking([copy] { return copy->flush(); }));
  }
  // The calling thread flushes the first copy itself, so it works while the others run, and a
  // single copy needs no job at all.
  if (!copies.empty()) flushed[0] = copies[0]->flush();
  for (std::size_t i = 1; i < copies.size(); ++i) {
    if (jobs[i]) {
      auto ran = jobs[i]->blocking_wait();
      if (ran) {
        flushed[i] = std::move(*ran);
        continue;
      }
    }
    // Not on the pool, or one the closing pool did not run.
    flushed[i] = copies[i]->flush();
  }
  return flushed;
}

}  // namespace

// Lands a group of blobs in three passes: write and complete each copy, flush them together, then
// move them. placed[i] is the result for files[i], and a file that fails drops out without
// stopping the rest. The blobs in `files` are emptied along the way.
std::vector<std::expected<Placed, DownloadError>> land_blobs_in_memory(
    std::span<BlobInMemory> files, const stdfs::path& folder, const std::shared_ptr<const blob::BlobCipher>& cipher,
    const std::function<void(std::vector<std::uint8_t>)>& spent) {
  std::vector<std::expected<Placed, DownloadError>> placed(files.size());
  // Given its full size here and not grown later, because `written` holds pointers to its
  // elements.
  std::vector<std::optional<PartialCopy>> copies(files.size());
  std::vector<stdfs::path> stale;
  for (const BlobInMemory& f : files) {
    stale.push_back(f.stale_blob);
    stale.push_back(f.partial_copy);
  }
  // One pair of folders for the whole group, the here mark found in it first.
  auto dirs = open_landing_dirs(folder);
  // A failure here concerns the whole group, so the loop below gives the same error to each file
  // and creates nothing.
  std::expected<void, DownloadError> cleared;
  if (!dirs) {
    cleared = std::unexpected(dirs.error());
  } else {
    cleared = remove_stale_in(*dirs->partial, stale);
  }
  std::vector<PartialCopy*> written;
  // Links the shorter lists back to the files: at[k] is the index of the file behind written[k]
  // and flushed[k]. If the second of three files fails, `at` holds 0 and 2.
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < files.size(); ++i) {
    BlobInMemory& f = files[i];
    const EntryFile entry{f.saved_path, f.size, f.time};
    const auto failed = [&](DownloadError error) { placed[i] = std::unexpected(std::move(error)); };
    if (!cleared) {
      failed(cleared.error());
      continue;
    }
    if (auto sized = check_blob_size(entry, f.blob.size(), *cipher); !sized) {
      failed(sized.error());
      continue;
    }
    // `dirs` holds a value here, since a failed open has set `cleared` to an error and ended this
    // turn above.
    auto copy = PartialCopy::create_in(entry, f.partial_copy, folder, dirs->partial, cipher, f.blob.size());
    if (!copy) {
      failed(copy.error());
      continue;
    }
    if (auto w = copy->write(f.blob); !w) {
      failed(w.error());
      continue;
    }
    // Decrypted and written: its room goes back before the flushes.
    if (spent) {
      // The exchange leaves an empty vector in the entry and hands the old buffer over, so the
      // caller gets it back as soon as this file is written.
      spent(std::exchange(f.blob, {}));
    } else {
      f.blob = {};
    }
    // Has to come before the group's flush, which then also covers the length and time set here.
    if (auto done = copy->complete(); !done) {
      failed(done.error());
      continue;
    }
    copies[i].emplace(std::move(*copy));
    written.push_back(&*copies[i]);
    at.push_back(i);
  }
  const auto flushed = flush_side_by_side(written);
  // The moves go by the folders' names as they are now, the mark found again.
  // Each folder of the group is made, opened and walked once for all its files.
  std::optional<std::expected<LandingDirs, DownloadError>> moving;
  std::optional<PlaceFolders> folders;
  for (std::size_t k = 0; k < at.size(); ++k) {
    const std::size_t i = at[k];
    if (!flushed[k]) {
      placed[i] = std::unexpected(flushed[k].error());
      continue;
    }
    // Opened at the first copy that was flushed and kept for the rest. A failed open is kept as
    // well, so the remaining files get the same error without another attempt.
    if (!moving) moving.emplace(open_landing_dirs(folder));
    if (!*moving) {
      placed[i] = std::unexpected(moving->error());
      continue;
    }
    // Built from the descriptor in `moving`, which is declared first and so outlives it.
    if (!folders) folders.emplace((*moving)->folder, folder);
    placed[i] = copies[i]->move_into_place(files[i].expected, **moving, *folders);
  }
  return placed;
}

// Makes the file from a local one that already has the content, with no decryption. SourceUnusable
// is a value and not an error: it says that the source could not serve and that no copy was left
// behind. Errors are kept for the receiving folder and the copy.
std::expected<LocalCopied, DownloadError> land_from_local_copy(const EntryFile& file, const stdfs::path& source,
                                                               const FileStamp& source_stamp,
                                                               const stdfs::path& partial_copy,
                                                               const stdfs::path& folder,
                                                               std::optional<FileStamp> expected) {
  auto folder_fd = open_folder(folder);
  if (!folder_fd) return std::unexpected(io_on(folder, folder_fd.error()));
  // The source has to lie in the receiving folder, so that it can be opened beneath it. With the
  // folder "/r", "/r/a/b" gives "a/b", while "/s/b" gives "../s/b" and is unusable, as is a source
  // with no relative path at all.
  const stdfs::path rel = source.lexically_relative(folder);
  if (rel.empty() || *rel.begin() == "..") return SourceUnusable{};
  auto src = open_below(*folder_fd, rel.string(), O_RDONLY | O_NONBLOCK);
  if (!src) return SourceUnusable{};
  struct stat before {};
  if (::fstat(src->fd(), &before) != 0 || !S_ISREG(before.st_mode)) return SourceUnusable{};
  const FileStamp seen = file_stamp_of(before);
  // The source must still be the file the caller's stamp was taken of; another stamp may mean
  // other content.
  if (seen != source_stamp) return SourceUnusable{};

  const stdfs::path partial_folder = folder / partial_folder_name;
  auto partial_dir = open_below(*folder_fd, std::string(partial_folder_name), O_PATH | O_DIRECTORY);
  if (!partial_dir) return std::unexpected(io_on(partial_folder, partial_dir.error()));
  auto out = open_below(*folder_fd, in_partial(partial_copy), O_WRONLY | O_CREAT | O_EXCL);
  if (!out) return std::unexpected(io_on(partial_copy, out.error()));
  // Closes and removes the half-made copy, then reports the error on its path; the steps after the
  // create use it when they fail.
  const auto drop_copy = [&](IoError error) -> std::expected<LocalCopied, DownloadError> {
    out->close();
    remove_in(*partial_dir, partial_copy);
    return std::unexpected(io_on(partial_copy, std::move(error)));
  };

  auto copied = copy_all(src->fd(), out->fd());
  if (!copied) return drop_copy(copied.error());
  struct stat after {};
  // Looked at again through the same descriptor: a source changed during the copy could have given
  // a mix of old and new bytes. The number of bytes copied must also be the entry's size.
  const bool unchanged = ::fstat(src->fd(), &after) == 0 && file_stamp_of(after) == seen;
  if (*copied != file.size || !unchanged) {
    out->close();
    // The copy has to be gone before SourceUnusable is returned, as another try with the same name
    // would fail on O_EXCL. If it cannot be removed, that is an error.
    if (!remove_in(*partial_dir, partial_copy)) return std::unexpected(io_on(partial_copy));
    return SourceUnusable{};
  }
  // Time and content are flushed before the rename, in the same order as for decrypted copies.
  if (auto synced = set_time_and_sync(*out, file.time); !synced) return drop_copy(synced.error());
  out->close();

  auto placed = move_partial_into_place(file.saved_path, partial_copy, folder, expected);
  if (!placed) return std::unexpected(placed.error());
  // The move's result is carried over into this function's wider result type: a landing keeps its
  // stamp, and anything else becomes NotLanded.
  if (const auto* l = std::get_if<Landed>(&*placed)) return *l;
  return NotLanded{};
}

}  // namespace lumbrel_core::download::files
