/*
 * Reads a shared file twice, first for its plaintext hash and then through the cipher, to get the
 * hash of the encrypted blob and, where the blob exceeds one chunk group, its outboard. Large
 * files go to the parallel routines, others through a sequential reader, and small files already
 * in memory through hash_file_copies. An outboard is written under a locked temporary name and
 * renamed once the blob's hash is known. The clean-up at the end relies on that lock and on the
 * same naming to tell an outboard in the making from a leftover.
 */
#include "lumbrel-core/manifest/hashing/hashing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "lumbrel-core/base/hex.hpp"
#include "lumbrel-core/blob/made.hpp"
#include "lumbrel-core/blob/stream.hpp"
#include "lumbrel-core/manifest/hashing/parallel.hpp"
#include "platform/bao/outboard.hpp"
#include "platform/crypto/random.hpp"
#include "platform/fs/file.hpp"

namespace lumbrel_core::manifest {

namespace {

namespace fs = std::filesystem;
using platform::error::IoErrorKind;
using platform::fs::File;

constexpr std::size_t piece_len = 65'536;

// May return fewer bytes than asked for; only 0 means the end of the file. A read interrupted by a
// signal is made again instead of being reported.
std::expected<std::size_t, IoError> read_some(const File& f, std::span<std::uint8_t> out) {
  while (true) {
    const ssize_t n = ::read(f.fd(), out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(IoError::last_os_error());
  }
}

std::expected<File, IoError> open_read(const fs::path& p) {
  return platform::fs::open_no_follow(p, {.access = platform::fs::Access::Read});
}

// Gives a paced read the same promise as read_some: an interruption is retried here, so callers
// see either bytes, the end or a real failure.
std::expected<std::size_t, IoError> paced_read(const File& f, ReadPacing* pacing, std::span<std::uint8_t> out) {
  if (pacing == nullptr) return read_some(f, out);
  while (true) {
    auto n = pacing->read(f.fd(), out);
    if (n || n.error().kind() != IoErrorKind::Interrupted) return n;
  }
}

class FileSource final : public blob::PlaintextSource {
 public:
  // Keeps a reference to the file, which must therefore stay open for as long as the encrypting
  // reader draws on this source.
  FileSource(const File& f, ReadPacing* pacing) : f_(f), pacing_(pacing) {}
  std::expected<std::size_t, IoError> read(std::span<std::uint8_t> out) override {
    return paced_read(f_, pacing_, out);
  }

 private:
  const File& f_;
  ReadPacing* pacing_;
};

// The made blob, read front to back as the outboard computation asks for it.
class StreamAt final : public platform::bao::ReadAt {
 public:
  explicit StreamAt(blob::EncryptingReader& r) : r_(r) {}
  std::expected<std::size_t, IoError> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override {
    // The encrypting reader cannot go back, so a read is accepted only where the previous one
    // ended. pos_ moves by the bytes actually returned: after a short read of 100 bytes at offset
    // 0, the next offset must be 100.
    if (offset != pos_) return std::unexpected(IoError(IoErrorKind::InvalidInput, "blob stream read out of order"));
    auto n = r_.read(buf);
    if (!n) {
      // The interface can carry only an IoError, so the typed error is kept aside. hash_open_file
      // looks at it to tell a failure of the shared file or cipher from one of the outboards
      // folder.
      error_ = n.error();
      return std::unexpected(IoError(IoErrorKind::Other, n.error().message()));
    }
    pos_ += *n;
    return *n;
  }
  std::optional<blob::BlobFormatError> error_;

 private:
  blob::EncryptingReader& r_;
  std::uint64_t pos_ = 0;
};

class FileAt final : public platform::bao::WriteAt {
 public:
  explicit FileAt(const File& f) : f_(f) {}
  std::expected<void, IoError> write_at(std::uint64_t offset, std::span<const std::uint8_t> data) override {
    return f_.write_all_at({reinterpret_cast<const char*>(data.data()), data.size()}, offset);
  }

 private:
  const File& f_;
};

// One 64-byte record for each group after the first. With group_log 4 a group is 2^14 = 16,384
// bytes: a size of 16,384 gives 1 group and 0 bytes, 16,385 gives 2 groups and 64 bytes, 40,000
// gives 3 groups and 128 bytes. Size 0 counts as one group, which also keeps size - 1 from
// wrapping round.
std::uint64_t outboard_len(std::uint64_t size, unsigned group_log) {
  const std::uint64_t group = std::uint64_t{1} << (group_log + 10);
  const std::uint64_t groups = size == 0 ? 1 : (size - 1) / group + 1;
  return (groups - 1) * 64;
}

// Seconds since 1970 of a file time; 0 before it.
std::uint64_t mtime_secs_of(const struct stat& st) {
  // Without the test a negative time would turn into a huge unsigned number.
  return st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

// A temporary outboard in the outboards folder, held locked until it is
// renamed or removed: the clean-up of old outboards leaves a locked one
// alone. Removed unless it took its final name.
class TempOutboard {
 public:
  static std::expected<TempOutboard, IoError> make(const fs::path& outboards) {
    std::error_code ec;
    fs::create_directories(outboards, ec);
    if (ec) return std::unexpected(IoError::from_errno(ec.value()));
    const auto rnd = platform::crypto::random_array<8>();
    std::string temp_name(1, '.');
    temp_name.append(base::to_hex(rnd)).append(".obao.partial");
    TempOutboard t;
    t.path_ = outboards / temp_name;
    auto out = platform::fs::open_no_follow(t.path_, {.access = platform::fs::Access::ReadWrite,
                                                      .create = platform::fs::Create::New});
    if (!out) return std::unexpected(std::move(out.error()));
    t.file_ = std::move(*out);
    // Does not wait for the lock. Between the creation and this call the clean-up may have locked
    // the new file as a leftover; making the outboard then fails here, and the destructor of t
    // removes the name.
    if (::flock(t.file_->fd(), LOCK_EX | LOCK_NB) != 0) return std::unexpected(IoError::last_os_error());
    return t;
  }
  TempOutboard(TempOutboard&&) = default;
  TempOutboard& operator=(TempOutboard&&) = delete;
  // finish empties file_ on each of its paths, so an outboard that was finished is left alone
  // here. One abandoned by an early return, for example after a failed read, is deleted.
  ~TempOutboard() {
    if (file_) drop();
  }

  const File& file() const { return *file_; }

  // Gives it the name of the outboard of `blob_hash` (a blob of `blob_len`
  // bytes), unless an equal one is there already: the served one is left
  // untouched.
  std::expected<void, IoError> finish(const fs::path& outboards, const Hash& blob_hash, std::uint64_t blob_len) {
    const fs::path final_path = outboard_file_path(outboards, blob_hash);
    std::error_code sec;
    const auto existing = fs::file_size(final_path, sec);
    // The cheap length test comes first, so both files are read through only when the existing one
    // has the right length. One with the wrong length or other bytes is replaced by the rename
    // below.
    if (!sec && existing == outboard_len(blob_len, chunk_group_log) && files_equal(final_path, path_)) {
      drop();
      return {};
    }
    // Both names are in the same folder, so the rename swaps the complete file in at once and a
    // reader of the final name does not meet a partial one.
    fs::rename(path_, final_path, sec);
    if (sec) {
      drop();
      return std::unexpected(IoError::from_errno(sec.value()));
    }
    file_.reset();  // closed after the rename: the lock is held until then
    return {};
  }

 private:
  TempOutboard() = default;
  void drop() {
    std::error_code ignored;
    // The name goes before the descriptor is closed, so the lock covers the file until it can no
    // longer be found in the folder.
    fs::remove(path_, ignored);
    file_.reset();
  }

  fs::path path_;
  std::optional<File> file_;
};

}  // namespace

fs::path outboards_dir(const fs::path& cache_folder) { return cache_folder / "outboards"; }

fs::path outboard_file_path(const fs::path& outboards, const Hash& hash) {
  return outboards / (base::to_hex(hash) + ".obao");
}

std::expected<HashedFile, ManifestError> hash_shared_file(std::string coffer_path, const fs::path& file,
                                                          std::shared_ptr<const blob::BlobCipher> cipher,
                                                          ReadPacing* pacing, const std::optional<fs::path>& outboards) {
  auto f = open_read(file);
  if (!f) return std::unexpected(ManifestError(ManifestError::Io{file, std::move(f.error())}));
  return hash_open_file(std::move(coffer_path), std::move(*f), file, std::move(cipher), pacing, outboards);
}

std::expected<HashedFile, ManifestError> hash_open_file(std::string coffer_path, File opened, const fs::path& file,
                                                        std::shared_ptr<const blob::BlobCipher> cipher,
                                                        ReadPacing* pacing, const std::optional<fs::path>& outboards) {
  return hash_open_file(std::move(coffer_path), std::move(opened), file, std::move(cipher), pacing, outboards,
                        parallel::Tuning{});
}

// The other overloads end here. The steps depend on each other: the plaintext hash must be
// complete before the blob can be started, and the blob's hash must be known before the outboard
// can get its name. The returned size is the count of bytes read in the first pass, not the size
// from the stat.
std::expected<HashedFile, ManifestError> hash_open_file(std::string coffer_path, File opened, const fs::path& file,
                                                        std::shared_ptr<const blob::BlobCipher> cipher,
                                                        ReadPacing* pacing, const std::optional<fs::path>& outboards,
                                                        const parallel::Tuning& tuning) {
  auto io = [&](IoError e) { return std::unexpected(ManifestError(ManifestError::Io{file, std::move(e)})); };
  auto blob_error = [&](blob::BlobFormatError e) -> std::unexpected<ManifestError> {
    if (const auto* inner = e.get_if<blob::BlobFormatError::Io>()) return io(inner->error);
    return std::unexpected(ManifestError(ManifestError::Blob{file, std::move(e)}));
  };

  const File* f = &opened;
  struct stat st {};
  // The modification time that goes into the entry is taken before the first read, so a write
  // during the passes is not hidden behind a newer recorded time.
  if (::fstat(f->fd(), &st) != 0) return io(IoError::last_os_error());
  if (pacing != nullptr) pacing->begin_file();

  // Large files share their hashing and encryption out over threads.
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The size from the stat only chooses between the parallel and the sequential way; the length
  // used later is counted while reading.
  const bool wide = size >= tuning.parallel_from && parallel::crew_size(tuning) > 1;
  // One crew for both reads.
  std::optional<Crew> own_crew;
  parallel::Tuning shared = tuning;
  // A crew given by the caller is used as it is. Otherwise one is started here, for wide files
  // only, and own_crew keeps it alive until the function returns, since shared holds just a
  // pointer to it.
  if (wide && shared.crew == nullptr) shared.crew = &own_crew.emplace(parallel::crew_size(tuning));
  // Sorts a parallel failure into the same two error forms as the sequential way, so callers
  // cannot tell from the error which way was taken.
  auto failed = [&](parallel::Failure e) -> std::unexpected<ManifestError> {
    if (auto* i = std::get_if<IoError>(&e)) return io(std::move(*i));
    return blob_error(std::get<blob::BlobFormatError>(std::move(e)));
  };

  // First pass: the plaintext hash and length.
  std::vector<std::uint8_t> buf(piece_len);
  Hash plaintext_hash{};
  std::uint64_t len = 0;
  if (wide) {
    auto hashed = parallel::plaintext_hash(*f, pacing, shared);
    if (!hashed) return failed(std::move(hashed.error()));
    plaintext_hash = hashed->first;
    len = hashed->second;
  } else {
    platform::blake3::Hasher plain;
    while (true) {
      auto n = paced_read(*f, pacing, buf);
      if (!n) return io(n.error());
      if (*n == 0) break;
      plain.update(std::span(buf).first(*n));
      len += *n;
    }
    plaintext_hash = plain.finalize();
  }
  // Both passes read from the descriptor's position, which the first has left at the end. Without
  // going back, the second pass would find no plaintext.
  if (::lseek(f->fd(), 0, SEEK_SET) != 0) return io(IoError::last_os_error());
  // Tested before anything is encrypted, so a file that is too long costs one read and leaves no
  // temporary outboard behind.
  if (blob::chunk_count(len) > blob::max_chunks) {
    return std::unexpected(ManifestError(ManifestError::Blob{file, blob::BlobFormatError::TooManyChunks{}}));
  }

  // Second pass: the made blob, its hash and outboard.
  const std::uint64_t blob_len = blob::encrypted_size(*cipher, len);
  // A wide file whose blob is at most 2 * 16,384 = 32,768 bytes still takes the sequential way
  // below. With the default tuning or a test's, the blob's length decides this, not the
  // plaintext's.
  const bool wide_blob = wide && blob_len > 2 * chunk_group_len;
  FileSource source(*f, pacing);
  // The reader needs the finished plaintext hash from the start, which is why one pass over the
  // file cannot do both jobs.
  blob::EncryptingReader reader(cipher, plaintext_hash, source);
  Hash blob_hash{};

  // Three cases follow: a wide blob without an outboard, a blob hashed in sequence because no
  // outboard is wanted or its outboard would be empty, and a blob that gets an outboard. At
  // exactly 16,384 bytes outboard_len is 0, so the second case applies and no file is written.
  if (wide_blob && !outboards) {
    auto made = parallel::blob_hash(*f, pacing, *cipher, plaintext_hash, len, nullptr, shared);
    if (!made) return failed(std::move(made.error()));
    blob_hash = *made;
  } else if (!outboards || blob_len <= chunk_group_len) {
    platform::blake3::Hasher h;
    while (true) {
      auto piece = reader.next();
      if (!piece) return blob_error(piece.error());
      if (piece->empty()) break;
      h.update(*piece);
    }
    blob_hash = h.finalize();
  } else {
    // Failures of the outboard are of Lumbrel's own folder, not the file's.
    auto own = [&](IoError e) { return std::unexpected(ManifestError(ManifestError::Io{*outboards, std::move(e)})); };
    // From here on each early return destroys out, which deletes the temporary file.
    auto out = TempOutboard::make(*outboards);
    if (!out) return own(out.error());
    if (wide_blob) {
      auto made = parallel::blob_hash(*f, pacing, *cipher, plaintext_hash, len, &out->file(), shared);
      if (!made) return failed(std::move(made.error()));
      blob_hash = *made;
    } else {
      StreamAt at(reader);
      FileAt sink(out->file());
      auto root = platform::bao::compute_outboard(at, blob_len, sink);
      if (!root) {
        // The stream's own error goes first: compute_outboard passes on a failed read as a plain
        // IoError, which would otherwise be blamed on the outboards folder.
        if (at.error_) return blob_error(*at.error_);
        return own(root.error());
      }
      // The stream must end exactly where the blob's length says.
      std::array<std::uint8_t, 1> extra{};
      auto tail = reader.read(extra);
      if (!tail) return blob_error(tail.error());
      // The computation was told to expect blob_len bytes, a number derived from the first pass. A
      // byte beyond them means the second pass produced more than the first one counted.
      if (*tail != 0) return blob_error(blob::BlobFormatError::PlaintextChanged{});
      blob_hash = *root;
    }
    // The root doubles as the file name, so this can only come once the whole blob has been read.
    if (auto done = out->finish(*outboards, blob_hash, blob_len); !done) return own(done.error());
  }

  HashedFile result;
  result.entry.path = std::move(coffer_path);
  result.entry.size = len;
  result.entry.mtime_secs = mtime_secs_of(st);
  result.entry.hash = blob_hash;
  result.plaintext_hash = plaintext_hash;
  return result;
}

std::expected<HashedFile, ManifestError> hash_file_copies(std::string coffer_path, const fs::path& file,
                                                          std::uint64_t mtime_secs, std::span<const std::uint8_t> first,
                                                          std::span<const std::uint8_t> second,
                                                          const blob::BlobCipher& cipher,
                                                          const std::optional<fs::path>& outboards) {
  auto blob_error = [&](blob::BlobFormatError e) {
    return std::unexpected(ManifestError(ManifestError::Blob{file, std::move(e)}));
  };
  // The sizes are compared first because std::equal, given only the start of the second range,
  // would read past its end if that were shorter.
  if (first.size() != second.size() || !std::equal(first.begin(), first.end(), second.begin())) {
    return blob_error(blob::BlobFormatError::PlaintextChanged{});
  }
  const std::uint64_t len = first.size();
  const std::uint64_t chunks = blob::chunk_count(len);
  if (chunks > blob::max_chunks) return blob_error(blob::BlobFormatError::TooManyChunks{});
  const Hash plaintext_hash = platform::blake3::hash(first);

  // The made blob, into this thread's buffer: kept for its next file unless large.
  thread_local std::vector<std::uint8_t> made;
  // Its destructor runs on each return below, errors included. A buffer with a capacity above 2^20
  // bytes is given back by the swap with an empty vector; clear() would keep the memory. Smaller
  // ones stay for the thread's next file.
  struct Trim {
    ~Trim() {
      if (made.capacity() > (std::size_t{1} << 20)) std::vector<std::uint8_t>().swap(made);
    }
  } trim;
  const blob::BlobHeader header = blob::make_blob_header(cipher, plaintext_hash);
  const std::size_t tag = cipher.tag_len();
  // Sized once for the header and the sealed chunks, before spans into it are taken; a later
  // resize could move the bytes from under them.
  made.resize(blob::encrypted_size(cipher, len));
  std::copy(header.bytes().begin(), header.bytes().end(), made.begin());
  const std::size_t sealed_at = header.bytes().size();
  // Chunk c starts at c * chunk_size in the plaintext but at sealed_at + c * (chunk_size + tag) in
  // the blob, as each chunk before it has grown by its tag. If the second of two chunks holds 10
  // bytes, c = 1 gives clen 10, an output span of 10 + tag bytes, and the mark of the last chunk.
  for (std::uint64_t c = 0; c < chunks; ++c) {
    const std::size_t from = c * blob::chunk_size;
    const std::size_t clen = std::min<std::size_t>(blob::chunk_size, len - from);
    auto out = std::span(made).subspan(sealed_at + c * (blob::chunk_size + tag), clen + tag);
    auto ok = cipher.encrypt_chunk_into(header, static_cast<std::uint32_t>(c), c + 1 == chunks,
                                        second.subspan(from, clen), out);
    if (!ok) return blob_error(std::move(ok.error()));
  }

  Hash blob_hash{};
  if (!outboards || made.size() <= chunk_group_len) {
    blob_hash = platform::blake3::hash(made);
  } else {
    // The whole tree is computed in memory before the temporary file exists, so a file is created
    // only when its contents are ready to be written.
    platform::bao::Outboard tree = platform::bao::compute_outboard(made);
    // Failures of the outboard are of Lumbrel's own folder, not the file's.
    auto own = [&](IoError e) { return std::unexpected(ManifestError(ManifestError::Io{*outboards, std::move(e)})); };
    auto out = TempOutboard::make(*outboards);
    if (!out) return own(out.error());
    const std::string_view records(reinterpret_cast<const char*>(tree.data.data()), tree.data.size());
    if (auto w = out->file().write_all_at(records, 0); !w) return own(w.error());
    if (auto done = out->finish(*outboards, tree.root, made.size()); !done) return own(done.error());
    blob_hash = tree.root;
  }

  HashedFile result;
  result.entry.path = std::move(coffer_path);
  result.entry.size = len;
  result.entry.mtime_secs = mtime_secs;
  result.entry.hash = blob_hash;
  result.plaintext_hash = plaintext_hash;
  return result;
}

namespace {

IoError not_its_length() { return IoError(IoErrorKind::InvalidData, "the outboard is not of its blob's length"); }

// The checks of `open_no_follow` and of the length, on the one stat of the file.
std::expected<void, IoError> check_outboard_stat(const struct stat& st, std::uint64_t size, unsigned group_log) {
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError(IoErrorKind::InvalidInput, "not a regular file"));
  if (static_cast<std::uint64_t>(st.st_size) != outboard_len(size, group_log)) return std::unexpected(not_its_length());
  return {};
}

}  // namespace

std::expected<File, IoError> open_checked_outboard(const fs::path& outboards, const Hash& hash, std::uint64_t size,
                                                   unsigned group_log) {
  // One open and one stat: the export opens an outboard for every blob it serves.
  auto opened = blob::open_regular_file(outboard_file_path(outboards, hash));
  if (!opened) return std::unexpected(std::move(opened.error()));
  // The stat came with the opening, so the length checked is that of the file handed back, even if
  // the name is given to another file meanwhile.
  if (auto ok = check_outboard_stat(opened->stat, size, group_log); !ok) return std::unexpected(std::move(ok.error()));
  return std::move(opened->file);
}

std::expected<void, IoError> check_outboard_length(const fs::path& outboards, const Hash& hash, std::uint64_t size,
                                                   unsigned group_log) {
  // Not opened: a stat of the name, not following a link there, says as much.
  struct stat st {};
  // A missing outboard comes back as the system's error, and a link at the name fails the regular
  // file test, since lstat describes the link itself.
  if (::lstat(outboard_file_path(outboards, hash).c_str(), &st) != 0) return std::unexpected(IoError::last_os_error());
  return check_outboard_stat(st, size, group_log);
}

bool files_equal(const fs::path& a, const fs::path& b) {
  auto fa = open_read(a);
  auto fb = open_read(b);
  if (!fa || !fb) return false;
  std::vector<std::uint8_t> ba(piece_len), bb(piece_len);
  while (true) {
    auto n = read_some(*fa, ba);
    if (!n) return false;
    std::size_t got = 0;
    // The second file may deliver its bytes in smaller portions, so it is read until it matches
    // the first: for 65,536 bytes from a and 40,000 from b, another 25,536 are asked for. If b
    // ends before that, the files differ.
    while (got < *n) {
      auto m = read_some(*fb, std::span(bb).subspan(got, *n - got));
      if (!m || *m == 0) return false;
      got += *m;
    }
    if (!std::equal(ba.begin(), ba.begin() + static_cast<std::ptrdiff_t>(*n), bb.begin())) return false;
    // The first file has ended; they are equal only if the second has no byte left either, which
    // the read of one byte finds out.
    if (*n == 0) {
      std::array<std::uint8_t, 1> one{};
      auto m = read_some(*fb, one);
      return m && *m == 0;
    }
  }
}

namespace {

// Must match the names that TempOutboard::make gives. If the two drifted apart, the clean-up would
// delete outboards still being written without trying their lock.
bool is_temporary_outboard(std::string_view name) { return name.starts_with('.') && name.ends_with(".obao.partial"); }

// A temporary outboard that a making step holds locked is being written.
// A leftover (no lock) is taken locked, so no maker can start on it meanwhile.
std::optional<platform::fs::File> lock_leftover(const fs::path& path) {
  // O_NONBLOCK keeps the open from hanging on a pipe that bears such a name.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return platform::fs::File();  // gone, or not a plain file: removed like any other entry
  platform::fs::File held(fd);
  if (::flock(held.fd(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  return held;
}

}  // namespace

std::expected<void, IoError> remove_old_outboards(const fs::path& outboards, const HashSet& keep) {
  return remove_outboards_but(outboards, [&keep](const Hash& h) { return keep.contains(h); });
}

// Works from names: an entry stays if it is a well-formed outboard that keep accepts, or a
// temporary one locked by its maker. Anything else goes, subfolders included, so nothing else
// should be stored in this folder.
std::expected<void, IoError> remove_outboards_but(const fs::path& outboards,
                                                  const std::function<bool(const Hash&)>& keep) {
  DIR* dir = ::opendir(outboards.c_str());
  if (dir == nullptr) {
    if (errno == ENOENT) return {};
    return std::unexpected(IoError::last_os_error());
  }
  // The whole listing first: a failure while listing still leaves every
  // name read so far to look at, and a failed deletion stops nothing.
  std::optional<IoError> first;
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart, hence
  // the reset before each call. One failure is tried again; two in a row end the listing, so a
  // lasting error cannot loop for ever.
  for (int failures_in_a_row = 0; failures_in_a_row < 2;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno == 0) break;
      if (!first) first = IoError::last_os_error();
      ++failures_in_a_row;
      continue;
    }
    failures_in_a_row = 0;
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);

  for (const std::string& name : names) {
    // 64 hex digits and the 5 characters of ".obao" make 69. A name that fails this test or the
    // one for digits is never put to keep and falls through to the removal.
    if (name.size() == 64 + 5 && name.ends_with(".obao")) {
      Hash h;
      // Lowercase digits only: an upper-case name is not one this program writes.
      const bool lower = std::none_of(name.begin(), name.begin() + 64, [](char c) { return c >= 'A' && c <= 'F'; });
      if (lower && base::from_hex(std::string_view(name).substr(0, 64), h) && keep(h)) continue;
    }
    const fs::path path = outboards / name;
    // Declared outside the if so that a leftover's lock lasts until remove_all is done, and is let
    // go at the end of this round of the loop.
    std::optional<platform::fs::File> held;
    if (is_temporary_outboard(name)) {
      held = lock_leftover(path);
      if (!held) continue;
    }
    std::error_code rec;
    fs::remove_all(path, rec);
    // An entry that has vanished since the listing is as good as removed. Other failures are
    // noted, the first one winning, and the loop goes on to the next name.
    if (rec && rec != std::errc::no_such_file_or_directory && !first) first = IoError::from_errno(rec.value());
  }
  if (first) return std::unexpected(*first);
  return {};
}

}  // namespace lumbrel_core::manifest
