#include "lumbrel-core/manifest/catalogue/refresh.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <limits>
#include <mutex>

#include "lumbrel-core/base/file_stamp.hpp"
#include "lumbrel-core/manifest/hashing/crew.hpp"
#include "lumbrel-core/manifest/hashing/parallel.hpp"
#include "platform/fs/beneath.hpp"
#include "platform/fs/file.hpp"

namespace lumbrel_core::manifest {

namespace {

namespace fs = std::filesystem;
using platform::error::IoError;
using platform::error::IoErrorKind;
using platform::fs::File;
using platform::fs::open_beneath;

int open_retrying(int dirfd, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(dirfd, name, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Errors that mean the file is not at its place any more: gone, or a folder
// or link on the way to it.
bool is_gone_errno(int e) { return e == ENOENT || e == ENOTDIR || e == ELOOP || e == EXDEV; }

// A file's stamp, and its modification time in whole seconds for the
// manifest (0 before 1970).
struct FileTimes {
  std::uint64_t secs = 0;
  base::FileStamp stamp;
};

FileTimes times_of(const struct stat& st) {
  return {st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(st.st_mtim.tv_sec), base::file_stamp_of(st)};
}

class Refresh {
 public:
  explicit Refresh(Catalogue& c) : c_(c), root_fds_(c.roots.size()) {}

  // A file to read and hash, opened and known to be the one looked at.
  struct ToHash {
    File opened;
    fs::path file;
    std::uint64_t size = 0;
    FileTimes times;
    std::uint64_t device = 0;
  };
  using Look = std::variant<RefreshedFile, ToHash>;

  // The verdict on item `at` (of root `index`) from its metadata, or the file to hash.
  std::expected<Look, ManifestError> look(std::size_t at, std::uint32_t index) {
    const CatalogueItem& item = c_.items[at];
    if (index >= c_.roots.size()) return gone(item.path);
    const WalkedRoot& root = c_.roots[index];
    std::string rel;
    if (root.is_dir) {
      std::string_view p = item.path;
      if (root.name) p.remove_prefix(std::min(p.size(), root.name->size() + 1));
      rel = p;
    }
    // The file's full path, for errors and hashing only: most files need none.
    auto file_path = [&] {
      fs::path file = root.path;
      if (!root.is_dir) return file;
      for (std::size_t start = 0;;) {
        const std::size_t slash = rel.find('/', start);
        file /= rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (slash == std::string::npos) return file;
        start = slash + 1;
      }
    };
    // The file cannot be read as it stands: left out with its words.
    auto io = [&](int e) -> std::expected<Look, ManifestError> {
      return RefreshedFile{RefreshedFile::Unreadable{item.path, unshareable_cause(IoError::from_errno(e))}};
    };

    // The metadata, without following a link anywhere below the root: the
    // file's folder is opened beneath it (once for the files that share it),
    // the file looked at in that folder without following it.
    struct stat st {};
    int dir = -1;
    std::string leaf;
    if (root.is_dir) {
      auto d = root_fd(index);
      if (!d) {
        if (is_gone_errno(d.error())) return gone(item.path);
        return io(d.error());
      }
      const std::size_t slash = rel.rfind('/');
      if (slash == std::string::npos) {
        dir = *d;
        leaf = rel;
      } else {
        auto parent = folder_fd(index, *d, rel.substr(0, slash));
        if (!parent) {
          if (is_gone_errno(parent.error())) return gone(item.path);
          return io(parent.error());
        }
        dir = *parent;
        leaf = rel.substr(slash + 1);
      }
      if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (is_gone_errno(errno)) return gone(item.path);
        return io(errno);
      }
    } else if (::lstat(root.path.c_str(), &st) != 0) {
      if (is_gone_errno(errno)) return gone(item.path);
      return io(errno);
    }
    // Folders and links are gone; so is anything else that is not a regular
    // file (a FIFO or device would block or never end).
    if (!S_ISREG(st.st_mode)) return gone(item.path);

    const FileTimes t = times_of(st);
    const std::uint64_t size = t.stamp.size;
    const OwnedFile* rec = c_.record_of(at);
    if (!c_.rehash_all && rec != nullptr &&
        base::stamp_still_matches({rec->size, rec->mtime_ns, rec->ctime_ns, rec->inode}, t.stamp)) {
      return RefreshedFile{RefreshedFile::Present{item.path, size, t.secs, rec->blob_hash, size, t.stamp.mtime_ns,
                                                  t.stamp.ctime_ns, t.stamp.inode, rec->plaintext_hash, false}};
    }

    // Open what was looked at, the same way, and make sure it is still that file.
    const int fd = root.is_dir ? open_retrying(dir, leaf.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW)
                               : open_retrying(AT_FDCWD, root.path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) {
      if (is_gone_errno(errno)) return gone(item.path);
      return io(errno);
    }
    File opened(fd);
    struct stat now {};
    if (::fstat(fd, &now) != 0) return io(errno);
    if (!S_ISREG(now.st_mode) || now.st_dev != st.st_dev || now.st_ino != st.st_ino) return gone(item.path);

    return ToHash{std::move(opened), file_path(), size, t, static_cast<std::uint64_t>(st.st_dev)};
  }

  // Item `at`, not found on disk, as its row has it.
  RefreshedFile recorded(std::size_t at) const {
    const OwnedFile* rec = c_.record_of(at);
    if (rec == nullptr) return gone(c_.items[at].path);
    const OwnedFile& f = *rec;
    return RefreshedFile{RefreshedFile::Present{f.path, f.size, f.mtime_ns / 1'000'000'000, f.blob_hash, f.size,
                                                f.mtime_ns, f.ctime_ns, f.inode, f.plaintext_hash, false}};
  }

 private:
  static RefreshedFile gone(const std::string& path) { return RefreshedFile{RefreshedFile::Gone{path}}; }

  // The root folder, opened once per call; an errno on failure.
  std::expected<int, int> root_fd(std::uint32_t index) {
    auto& slot = root_fds_[index];
    if (!slot) {
      // The coffer's own folder is taken as its path names it; a linked
      // folder must still not be a link, as when it was walked.
      const int flags = O_PATH | O_DIRECTORY | (index == 0 ? 0 : O_NOFOLLOW);
      const int fd = open_retrying(AT_FDCWD, c_.roots[index].path.c_str(), flags);
      if (fd < 0) return std::unexpected(errno);
      slot.emplace(fd);
    }
    return slot->fd();
  }

  // The folder `rel` (a path below root `index`, open as `root`), opened
  // beneath it following no link; the last one opened is kept. An errno on
  // failure.
  std::expected<int, int> folder_fd(std::uint32_t index, int root, const std::string& rel) {
    if (folder_ && folder_root_ == index && folder_rel_ == rel) return folder_->fd();
    folder_.reset();
    const int fd = open_beneath(root, rel, O_PATH | O_DIRECTORY);
    if (fd < 0) return std::unexpected(errno);
    File opened(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(errno);
    if (!S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
    folder_ = std::move(opened);
    folder_root_ = index;
    folder_rel_ = rel;
    return folder_->fd();
  }

  Catalogue& c_;
  std::vector<std::optional<File>> root_fds_;
  std::optional<File> folder_;
  std::uint32_t folder_root_ = 0;
  std::string folder_rel_;
};

// The verdict on the hashed file `file`: a file gone or changed while it was
// read is `Gone`, one whose reads failed `Unreadable`; any other failure
// (of Lumbrel's own folders among them) is fatal.
std::expected<RefreshedFile, ManifestError> verdict_of(const std::string& path, const fs::path& file,
                                                      std::expected<HashedFile, ManifestError> hashed,
                                                      const base::FileStamp& seen) {
  if (!hashed) {
    const ManifestError& e = hashed.error();
    const auto* io = e.get_if<ManifestError::Io>();
    const auto* made = e.get_if<ManifestError::Blob>();
    if ((io != nullptr && io->source.kind() == IoErrorKind::NotFound) ||
        (made != nullptr && made->source.is<blob::BlobFormatError::PlaintextChanged>())) {
      return RefreshedFile{RefreshedFile::Gone{path}};
    }
    if (io != nullptr && io->path == file) {
      return RefreshedFile{RefreshedFile::Unreadable{path, unshareable_cause(io->source)}};
    }
    return std::unexpected(std::move(hashed.error()));
  }
  return RefreshedFile{RefreshedFile::Present{std::move(hashed->entry.path), hashed->entry.size,
                                              hashed->entry.mtime_secs, hashed->entry.hash, seen.size, seen.mtime_ns,
                                              seen.ctime_ns, seen.inode, hashed->plaintext_hash, true}};
}

std::expected<std::size_t, IoError> paced_read(const File& f, ReadPacing* pacing, std::span<std::uint8_t> out) {
  for (;;) {
    std::expected<std::size_t, IoError> n;
    if (pacing != nullptr) {
      n = pacing->read(f.fd(), out);
    } else {
      const ssize_t got = ::read(f.fd(), out.data(), out.size());
      n = got >= 0 ? std::expected<std::size_t, IoError>(static_cast<std::size_t>(got))
                   : std::unexpected(IoError::last_os_error());
    }
    if (n || n.error().kind() != IoErrorKind::Interrupted) return n;
  }
}

// Buffers for the copies of small files, handed from the reading thread to
// the crew and back. Only small ones are kept.
class Buffers {
 public:
  std::vector<std::uint8_t> take() {
    std::lock_guard lock(m_);
    if (free_.empty()) return {};
    std::vector<std::uint8_t> b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void give(std::vector<std::uint8_t> b) {
    if (b.capacity() > kept_up_to) return;
    std::lock_guard lock(m_);
    free_.push_back(std::move(b));
  }

 private:
  static constexpr std::size_t kept_up_to = 1u << 20;
  std::mutex m_;
  std::vector<std::vector<std::uint8_t>> free_;
};

// The whole file from its start into `buf` (whose size is its room, grown
// as needed); the bytes read.
std::expected<std::size_t, IoError> read_whole(const File& f, ReadPacing* pacing, std::uint64_t size_hint,
                                               std::vector<std::uint8_t>& buf) {
  if (::lseek(f.fd(), 0, SEEK_SET) != 0) return std::unexpected(IoError::last_os_error());
  // Room for one byte more than the size seen, so the end is met at once.
  if (buf.size() <= size_hint) buf.resize(static_cast<std::size_t>(size_hint) + 1);
  std::size_t len = 0;
  for (;;) {
    if (len == buf.size()) buf.resize(buf.size() * 2);
    auto n = paced_read(f, pacing, std::span(buf).subspan(len));
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return len;
    len += *n;
  }
}

// A batch: files are looked at and read on the calling thread, in order and
// in the disk's turns; a small file's hashing and encryption then go to the
// crew, a large one's reads and work are shared out over it as it is read.
class Batch {
 public:
  Batch(Catalogue& c, const std::shared_ptr<const blob::BlobCipher>& cipher, DiskPacing* pacing)
      : c_(c), cipher_(cipher), pacing_(pacing), refresh_(c) {}

  std::expected<std::vector<RefreshedFile>, ManifestError> run(std::uint64_t item_limit, std::uint64_t byte_limit) {
    const std::uint64_t start = c_.cursor;
    std::uint64_t hashed_bytes = 0;  // counting the files still on the crew as hashed
    while (slots_.size() < item_limit && start + slots_.size() < c_.items.size() && !failed_.load()) {
      if (hashed_bytes >= byte_limit) {
        // Exactly as the files turned out: one gone meanwhile counts nothing.
        if (crew_) crew_->wait();
        hashed_bytes = hashed_so_far();
        if (hashed_bytes >= byte_limit) break;
      }
      const std::size_t at = start + slots_.size();
      const CatalogueItem& item = c_.items[at];
      const auto* d = std::get_if<CatalogueItem::OnDisk>(&item.place);
      if (d == nullptr) {
        slots_.emplace_back(refresh_.recorded(at));
        continue;
      }
      auto looked = refresh_.look(at, d->root);
      if (!looked) {
        slots_.emplace_back(std::unexpected(std::move(looked.error())));
        break;
      }
      if (auto* v = std::get_if<RefreshedFile>(&*looked)) {
        slots_.emplace_back(std::move(*v));
        continue;
      }
      auto& h = std::get<Refresh::ToHash>(*looked);
      hashed_bytes += h.size;
      if (!hash(item, h)) break;
    }
    if (crew_) crew_->wait();

    std::vector<RefreshedFile> batch;
    batch.reserve(slots_.size());
    for (auto& slot : slots_) {
      if (!*slot) return std::unexpected(std::move(slot->error()));  // the cursor stays: nothing is lost
      batch.push_back(std::move(**slot));
    }
    c_.cursor = start + batch.size();
    return batch;
  }

 private:
  using Verdict = std::expected<RefreshedFile, ManifestError>;

  // Hashes the file or hands it to the crew; false on a fatal error.
  bool hash(const CatalogueItem& item, Refresh::ToHash& h) {
    ReadPacing* handle = pacing_ != nullptr ? pacing_->handle_for(h.device) : nullptr;
    // Made at the first file to hash: a batch of unchanged files needs none.
    if (!crew_) tuning_.crew = &crew_.emplace(Crew::default_size());
    Crew& crew = *crew_;
    if (h.size >= tuning_.parallel_from) {
      auto hashed = hash_open_file(item.path, std::move(h.opened), h.file, cipher_, handle, c_.outboards_folder, tuning_);
      return slots_.emplace_back(verdict_of(item.path, h.file, std::move(hashed), h.times.stamp)).value().has_value();
    }

    // Room on the crew: a few files per thread, and a bounded sum of copies.
    const std::uint64_t copies = 2 * (h.size + 1);
    while (outstanding() > 0 && (outstanding() >= 4 * crew.size() || in_flight_.load() + copies > max_in_flight)) {
      crew.wait_below(outstanding());
    }
    if (handle != nullptr) handle->begin_file();
    std::vector<std::uint8_t> first = buffers_.take();
    std::vector<std::uint8_t> second = buffers_.take();
    auto first_len = read_whole(h.opened, handle, h.size, first);
    auto second_len = first_len ? read_whole(h.opened, handle, h.size, second) : first_len;
    if (!second_len) {
      buffers_.give(std::move(first));
      buffers_.give(std::move(second));
      const ManifestError failure(ManifestError::Io{h.file, std::move(second_len.error())});
      return slots_.emplace_back(verdict_of(item.path, h.file, std::unexpected(failure), h.times.stamp))
          .value()
          .has_value();
    }

    auto& slot = slots_.emplace_back();
    in_flight_ += copies;
    ++posted_;
    crew.post([this, &slot, path = item.path, file = h.file, times = h.times, copies,
                first = std::move(first), second = std::move(second), a = *first_len, b = *second_len]() mutable {
      auto hashed = hash_file_copies(path, file, times.secs, std::span(first).first(a), std::span(second).first(b),
                                     *cipher_, c_.outboards_folder);
      slot = verdict_of(path, file, std::move(hashed), times.stamp);
      if (!*slot) failed_.store(true);
      buffers_.give(std::move(first));
      buffers_.give(std::move(second));
      in_flight_ -= copies;
      ++finished_;
    });
    return true;
  }

  std::size_t outstanding() const { return posted_ - finished_.load(); }

  std::uint64_t hashed_so_far() const {
    std::uint64_t n = 0;
    for (const auto& slot : slots_) {
      if (!*slot) continue;
      const auto* p = std::get_if<RefreshedFile::Present>(&(*slot)->verdict);
      if (p != nullptr && p->hashed) n += p->size;
    }
    return n;
  }

  static constexpr std::uint64_t max_in_flight = 64ull << 20;

  Catalogue& c_;
  const std::shared_ptr<const blob::BlobCipher>& cipher_;
  DiskPacing* pacing_;
  Refresh refresh_;
  // Filled in item order; a slot of a file on the crew is set by the crew.
  std::deque<std::optional<Verdict>> slots_;
  Buffers buffers_;
  std::atomic<bool> failed_{false};
  std::atomic<std::uint64_t> in_flight_{0};
  std::size_t posted_ = 0;
  std::atomic<std::size_t> finished_{0};
  parallel::Tuning tuning_;
  std::optional<Crew> crew_;  // last: its jobs are done before the rest goes
};

}  // namespace

const std::string& RefreshedFile::path() const {
  return std::visit([](const auto& v) -> const std::string& { return v.path; }, verdict);
}

std::expected<std::vector<RefreshedFile>, ManifestError> refresh_catalogue(
    Catalogue& catalogue, const std::shared_ptr<const blob::BlobCipher>& cipher, std::uint64_t item_limit,
    std::uint64_t byte_limit, DiskPacing* pacing) {
  struct Release {
    DiskPacing* p;
    ~Release() {
      if (p != nullptr) p->release();
    }
  } release{pacing};
  Batch batch(catalogue, cipher, pacing);
  return batch.run(item_limit, byte_limit);
}

}  // namespace lumbrel_core::manifest
