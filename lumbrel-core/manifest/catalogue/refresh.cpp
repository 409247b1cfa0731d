#include "lumbrel-core/manifest/catalogue/refresh.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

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

struct FileTimes {
  std::uint64_t secs = 0;
  std::uint64_t ns = 0;
};

FileTimes times_of(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return {};
  const auto secs = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
  const auto nanos = static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t ns = max;
  if (secs <= (max - nanos) / 1'000'000'000) ns = secs * 1'000'000'000 + nanos;
  return {secs, ns};
}

class Refresh {
 public:
  Refresh(Catalogue& c, const std::shared_ptr<const blob::BlobCipher>& cipher, DiskPacing* pacing)
      : c_(c), cipher_(cipher), pacing_(pacing), root_fds_(c.roots.size()) {}

  std::expected<RefreshedFile, ManifestError> on_disk(const CatalogueItem& item, std::uint32_t index) {
    if (index >= c_.roots.size()) return gone(item.path);
    const WalkedRoot& root = c_.roots[index];
    fs::path file = root.path;
    std::string rel;
    if (root.is_dir) {
      std::string_view p = item.path;
      if (root.name) p.remove_prefix(std::min(p.size(), root.name->size() + 1));
      rel = p;
      for (std::size_t start = 0;;) {
        const std::size_t slash = rel.find('/', start);
        file /= rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (slash == std::string::npos) break;
        start = slash + 1;
      }
    }
    auto io = [&](int e) { return std::unexpected(ManifestError(ManifestError::Io{file, IoError::from_errno(e)})); };

    // The metadata, without following a link anywhere below the root.
    struct stat st {};
    int dir = -1;
    if (root.is_dir) {
      auto d = root_fd(index);
      if (!d) {
        if (is_gone_errno(d.error())) return gone(item.path);
        return io(d.error());
      }
      dir = *d;
      const int fd = open_beneath(dir, rel, O_PATH);
      if (fd < 0) {
        if (is_gone_errno(errno)) return gone(item.path);
        return io(errno);
      }
      File held(fd);
      if (::fstat(fd, &st) != 0) return io(errno);
    } else if (::lstat(file.c_str(), &st) != 0) {
      if (is_gone_errno(errno)) return gone(item.path);
      return io(errno);
    }
    // Folders and links are gone; so is anything else that is not a regular
    // file (a FIFO or device would block or never end).
    if (!S_ISREG(st.st_mode)) return gone(item.path);

    const FileTimes t = times_of(st);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const auto rec = c_.recorded.find(item.path);
    if (!c_.rehash_all && rec != c_.recorded.end() && rec->second.size == size && rec->second.mtime_ns == t.ns &&
        rec->second.ctime_ns == 0) {
      return RefreshedFile{RefreshedFile::Present{item.path, size, t.secs, rec->second.blob_hash, size, t.ns, 0,
                                                  rec->second.plaintext_hash, false}};
    }

    // Open what was looked at, the same way, and make sure it is still that file.
    const int fd = root.is_dir ? open_beneath(dir, rel, O_RDONLY | O_NONBLOCK)
                               : open_retrying(AT_FDCWD, file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) {
      if (is_gone_errno(errno)) return gone(item.path);
      return io(errno);
    }
    File opened(fd);
    struct stat now {};
    if (::fstat(fd, &now) != 0) return io(errno);
    if (!S_ISREG(now.st_mode) || now.st_dev != st.st_dev || now.st_ino != st.st_ino) return gone(item.path);

    ReadPacing* handle = pacing_ != nullptr ? pacing_->handle_for(file) : nullptr;
    auto hashed = hash_open_file(item.path, std::move(opened), file, cipher_, handle, c_.outboards_folder);
    if (!hashed) {
      const ManifestError& e = hashed.error();
      if (const auto* v = e.get_if<ManifestError::Io>(); v && v->source.kind() == IoErrorKind::NotFound) {
        return gone(item.path);
      }
      if (const auto* v = e.get_if<ManifestError::Blob>(); v && v->source.is<blob::BlobFormatError::PlaintextChanged>()) {
        return gone(item.path);
      }
      return std::unexpected(std::move(hashed.error()));
    }
    return RefreshedFile{RefreshedFile::Present{std::move(hashed->entry.path), hashed->entry.size,
                                                hashed->entry.mtime_secs, hashed->entry.hash, size, t.ns, 0,
                                                hashed->plaintext_hash, true}};
  }

  RefreshedFile recorded(const CatalogueItem& item) const {
    const auto rec = c_.recorded.find(item.path);
    if (rec == c_.recorded.end()) return gone(item.path);
    const OwnedFile& f = rec->second;
    return RefreshedFile{RefreshedFile::Present{f.path, f.size, f.mtime_ns / 1'000'000'000, f.blob_hash, f.size,
                                                f.mtime_ns, f.ctime_ns, f.plaintext_hash, false}};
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

  Catalogue& c_;
  const std::shared_ptr<const blob::BlobCipher>& cipher_;
  DiskPacing* pacing_;
  std::vector<std::optional<File>> root_fds_;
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

  const std::uint64_t start = catalogue.cursor;
  Refresh refresh(catalogue, cipher, pacing);
  std::vector<RefreshedFile> batch;
  std::uint64_t hashed_bytes = 0;
  while (batch.size() < item_limit && hashed_bytes < byte_limit && catalogue.cursor < catalogue.items.size()) {
    const CatalogueItem& item = catalogue.items[catalogue.cursor];
    std::expected<RefreshedFile, ManifestError> verdict = RefreshedFile{};
    if (const auto* d = std::get_if<CatalogueItem::OnDisk>(&item.place)) {
      verdict = refresh.on_disk(item, d->root);
    } else {
      verdict = refresh.recorded(item);
    }
    if (!verdict) {
      catalogue.cursor = start;  // nothing of this batch is lost: a retry looks at it again
      return std::unexpected(std::move(verdict.error()));
    }
    if (const auto* p = std::get_if<RefreshedFile::Present>(&verdict->verdict); p && p->hashed) hashed_bytes += p->size;
    batch.push_back(std::move(*verdict));
    ++catalogue.cursor;
  }
  return batch;
}

}  // namespace lumbrel_core::manifest
