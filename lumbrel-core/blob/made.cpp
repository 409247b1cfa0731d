/*
 * Makes any byte range of a sealed blob by reading the plaintext file chunk by chunk and
 * encrypting on demand. A range read walks from the header into the chunks; each chunk comes from
 * the caller's pre-sealed set, else from the one-entry cache, else from a fresh read and seal.
 * Chunks travel as shared pointers, so a copy can go on after the cache has moved to another
 * chunk. Opening judges the file by its descriptor and uses the same stat to decide whether chunks
 * are probed for holes.
 */
#include "lumbrel-core/blob/made.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace lumbrel_core::blob {

using platform::error::IoErrorKind;

namespace {

IoError past_the_end() { return IoError(IoErrorKind::UnexpectedEof, "past the end of the blob"); }

// The cause of a chunk index that does not fit the format's 32 bits.
class IndexConversionError final : public platform::error::Error {
 public:
  std::string message() const override { return "out of range integral type conversion attempted"; }
  std::string debug() const override { return "TryFromIntError(())"; }
};

// Whether the file's bytes [start, start + n) lie wholly in a hole: no data
// there, and the file reaches past them (a file cut shorter is read, and so
// says so). Unknown (an older file system, a failure) counts as data.
bool wholly_in_hole(int fd, std::uint64_t start, std::size_t n) {
  // off_t is signed, so a larger start would turn negative in the cast. Answering false sends the
  // chunk to the ordinary read, which makes the same check and reports the file as too short.
  if (start > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return false;
  // SEEK_DATA finds the first data at or after start. The call moves the descriptor's file
  // position, which the pread calls below ignore.
  const off_t data = ::lseek(fd, static_cast<off_t>(start), SEEK_DATA);
  // Data found after the range: the file reaches past it.
  if (data >= 0) return static_cast<std::uint64_t>(data) >= start + n;
  // ENXIO means either a hole up to the end of the file or a start at or past that end. Only the
  // file's size tells the two apart, hence the fstat.
  if (errno != ENXIO) return false;
  struct stat st;
  return ::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= start + n;
}

}  // namespace

// pread may give fewer bytes than asked, so each turn drops the filled front of buf and moves
// offset by the same amount. An empty buf succeeds without touching the file.
std::expected<void, IoError> read_file_range_exact(const platform::fs::File& file, std::span<std::uint8_t> buf,
                                                   std::uint64_t offset) {
  while (!buf.empty()) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
      return std::unexpected(IoError(IoErrorKind::UnexpectedEof, "the file is shorter than recorded"));
    }
    const ssize_t n = ::pread(file.fd(), buf.data(), buf.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    // Zero bytes for a buffer that is not empty means the end of the file; without this return the
    // loop would never finish.
    if (n == 0) return std::unexpected(IoError(IoErrorKind::UnexpectedEof, "the file is shorter than recorded"));
    buf = buf.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

IoError blob_error_as_io(BlobFormatError e) {
  return IoError(IoErrorKind::Other, std::make_shared<const BlobFormatError>(std::move(e)));
}

// The cipher parameter is moved from first, so the header and size are made from cipher_, which
// must stay declared ahead of them. The cache sits behind a pointer because its mutex and atomic
// cannot move, while the reader must.
MadeBlobReader::MadeBlobReader(platform::fs::File file, std::shared_ptr<const BlobCipher> cipher,
                               const platform::blake3::Hash& plaintext_hash, std::uint64_t plaintext_size)
    : cipher_(std::move(cipher)),
      header_(make_blob_header(*cipher_, plaintext_hash)),
      file_(std::move(file)),
      plaintext_size_(plaintext_size),
      size_(encrypted_size(*cipher_, plaintext_size)),
      chunks_(chunk_count(plaintext_size)),
      cache_(std::make_unique<Cache>()) {}

// With a 21-byte header and 16-byte tags, offset 65,572 gives 65,551 / 65,552 = 0 and offset
// 65,573 gives 1. The upper bound is not checked.
std::uint64_t MadeBlobReader::chunk_at(std::uint64_t offset) const {
  if (offset < header_.size()) return 0;
  return (offset - header_.size()) / (chunk_size + cipher_->tag_len());
}

// The deleter holds a reference to the pool, so the pool outlives each buffer it lends. The pool
// must therefore itself be owned by a shared_ptr, or shared_from_this throws.
std::shared_ptr<std::vector<std::uint8_t>> ChunkBuffers::take(std::size_t size) {
  std::unique_ptr<std::vector<std::uint8_t>> buffer;
  {
    std::lock_guard lock(mutex_);
    if (!free_.empty()) {
      buffer = std::move(free_.back());
      free_.pop_back();
    }
  }
  if (!buffer) buffer = std::make_unique<std::vector<std::uint8_t>>();
  // Shrinking keeps the capacity, so a buffer used for a short last chunk can take a full one
  // later without a new allocation.
  buffer->resize(size);
  return std::shared_ptr<std::vector<std::uint8_t>>(
      buffer.release(), [self = shared_from_this()](std::vector<std::uint8_t>* b) { self->give(b); });
}

// The buffer is owned before the lock is taken, and so destroyed after the lock is released: a
// surplus buffer is freed outside the mutex.
void ChunkBuffers::give(std::vector<std::uint8_t>* buffer) {
  std::unique_ptr<std::vector<std::uint8_t>> owned(buffer);
  std::lock_guard lock(mutex_);
  if (free_.size() < keep_) free_.push_back(std::move(owned));
}

// Requires k < chunks(), or the subtraction can wrap. For 200,000 bytes, chunk 3 holds 200,000 -
// 196,608 = 3,392 bytes, sealed to 3,408 with a 16-byte tag.
std::size_t MadeBlobReader::sealed_len(std::uint64_t k) const {
  return static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, plaintext_size_ - k * chunk_size)) +
         cipher_->tag_len();
}

std::expected<void, IoError> MadeBlobReader::seal_chunk_into(std::uint64_t k, std::span<std::uint8_t> out) const {
  if (k >= chunks_) return std::unexpected(past_the_end());
  // The nonce has four bytes for the index. The cast further down would turn 2^32 into 0 and
  // repeat chunk 0's nonce for other plaintext.
  if (k > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(IoError(IoErrorKind::Other, std::make_shared<const IndexConversionError>()));
  }
  const std::uint64_t start = k * chunk_size;
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, plaintext_size_ - start));
  // Sealed in place: the plaintext is read into the front of `out`.
  const std::span<std::uint8_t> plain = out.first(n);
  // The zeros must be written out, since a pooled buffer still holds an earlier chunk's bytes.
  if (holes_possible_ && wholly_in_hole(file_.fd(), start, n)) {
    std::fill(plain.begin(), plain.end(), std::uint8_t{0});
  } else if (turns_) {
    // The exchange lets exactly one caller see the first read, even when several threads seal at
    // once. It is used up before the turn is asked for, so a refused turn spends it too.
    const bool first = !cache_->first_read_done.exchange(true);
    auto work = [&]() -> std::expected<std::uint64_t, IoError> {
      if (auto read = read_file_range_exact(file_, plain, start); !read) return std::unexpected(read.error());
      return n;
    };
    if (auto read = disk::run_in_disk_turn(*turns_, first, work); !read) return std::unexpected(read.error());
  } else if (auto read = read_file_range_exact(file_, plain, start); !read) {
    return std::unexpected(read.error());
  }
  // Taken from the recorded size, not from where the file ends now.
  const bool last = k + 1 == chunks_;
  if (auto ok = cipher_->encrypt_chunk_into(header_, static_cast<std::uint32_t>(k), last, plain, out); !ok) {
    return std::unexpected(blob_error_as_io(std::move(ok.error())));
  }
  return {};
}

std::expected<std::shared_ptr<const std::vector<std::uint8_t>>, IoError> MadeBlobReader::seal_chunk(
    std::uint64_t k, ChunkBuffers* buffers) const {
  // Checked before sealed_len, which needs a valid index to size the buffer.
  if (k >= chunks_) return std::unexpected(past_the_end());
  const std::size_t len = sealed_len(k);
  auto sealed = buffers != nullptr ? buffers->take(len) : std::make_shared<std::vector<std::uint8_t>>(len);
  if (auto ok = seal_chunk_into(k, *sealed); !ok) return std::unexpected(std::move(ok.error()));
  return sealed;
}

std::expected<std::shared_ptr<const std::vector<std::uint8_t>>, IoError> MadeBlobReader::sealed_chunk(
    std::uint64_t k, const SealedChunks* ahead) const {
  // The order of the tests keeps k - first from wrapping. With first 1 and three entries, chunk 3
  // is entry 2, while chunk 4 goes to the cache, as a null entry does.
  if (ahead != nullptr && k >= ahead->first && k - ahead->first < ahead->chunks.size()) {
    if (auto chunk = ahead->chunks[static_cast<std::size_t>(k - ahead->first)]) return chunk;
  }
  // A second caller missing the same chunk waits here, then finds it made.
  std::lock_guard lock(cache_->mutex);
  if (cache_->chunk && cache_->index == k) return cache_->chunk;
  auto made = seal_chunk(k);
  if (!made) return std::unexpected(std::move(made.error()));
  // Index and chunk change together, and only after a successful seal, so the index keeps naming
  // the chunk held.
  cache_->index = k;
  cache_->chunk = *made;
  return made;
}

std::expected<void, IoError> MadeBlobReader::read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const {
  return read_with(offset, buf, nullptr);
}

std::expected<void, IoError> MadeBlobReader::read_at(std::uint64_t offset, std::span<std::uint8_t> buf,
                                                     const SealedChunks& ahead) const {
  return read_with(offset, buf, &ahead);
}

std::expected<void, IoError> MadeBlobReader::read_with(std::uint64_t offset, std::span<std::uint8_t> buf,
                                                       const SealedChunks* ahead) const {
  // Compared by subtraction because offset + length could wrap around and pass.
  if (offset > size_ || buf.size() > size_ - offset) return std::unexpected(past_the_end());
  const std::size_t header_len = header_.size();
  const std::uint64_t stride = chunk_size + cipher_->tag_len();
  std::uint64_t x = offset;
  while (!buf.empty()) {
    if (x < header_len) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), header_len - x));
      std::memcpy(buf.data(), header_.bytes().data() + x, n);
      buf = buf.subspan(n);
      x += n;
      continue;
    }
    // For offset 65,536 and 16,384 bytes behind a 21-byte header, m is 65,515: the last 37 bytes
    // of chunk 0 are copied, then 16,347 from the start of chunk 1.
    const std::uint64_t m = x - header_len;
    const std::uint64_t k = m / stride;
    const std::uint64_t within = m % stride;
    auto sealed = sealed_chunk(k, ahead);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    // This reference keeps the bytes alive during the copy, as another thread may replace the
    // cached chunk meanwhile.
    const std::shared_ptr<const std::vector<std::uint8_t>> chunk = std::move(*sealed);
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), chunk->size() - within));
    std::memcpy(buf.data(), chunk->data() + within, n);
    buf = buf.subspan(n);
    x += n;
  }
  return {};
}

std::expected<OpenedFile, IoError> open_regular_file(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  OpenedFile out{platform::fs::File(fd), {}};
  if (::fstat(fd, &out.stat) != 0) return std::unexpected(IoError::last_os_error());
  // Tested on the open descriptor, so a name that is swapped meanwhile changes nothing. A folder
  // opens for reading without an error and is turned away here.
  if (!S_ISREG(out.stat.st_mode)) return std::unexpected(IoError(IoErrorKind::InvalidInput, "not a regular file"));
  return out;
}

std::expected<MadeBlobReader, IoError> open_made_reader(const std::filesystem::path& path,
                                                        std::shared_ptr<const BlobCipher> cipher,
                                                        std::uint64_t plaintext_size,
                                                        const platform::blake3::Hash& plaintext_hash) {
  auto opened = open_regular_file(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  MadeBlobReader reader(std::move(opened->file), std::move(cipher), plaintext_hash, plaintext_size);
  reader.set_device(static_cast<std::uint64_t>(opened->stat.st_dev));
  // st_blocks counts units of 512 bytes. A file of 196,608 bytes needs 384 of them to be fully
  // allocated; with fewer, each chunk is probed before it is read.
  reader.set_holes_possible(static_cast<std::uint64_t>(opened->stat.st_blocks) * 512 <
                            static_cast<std::uint64_t>(opened->stat.st_size));
  return reader;
}

std::expected<std::vector<std::uint8_t>, IoError> read_made_bytes(const MadeBlobReader& reader, std::uint64_t offset,
                                                                  std::size_t length) {
  std::vector<std::uint8_t> out(length);
  if (auto ok = reader.read_at(offset, out); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

}  // namespace lumbrel_core::blob
