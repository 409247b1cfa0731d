/*
 * Moves a blob's data, outboard, size record and bitfield between files, memory and the metadata
 * row's state. Loading turns a row's state into an `EntryStorage`; saving writes the files and
 * then the bitfield; completing decides which parts stay files and which are carried inline. The
 * read functions dispatch on the storage's alternative, after one shared check has turned away
 * those without bytes. Order on disk matters throughout: content is flushed before anything that
 * vouches for it, be it a bitfield record or a row marked complete.
 */
#include "quay-blobs/store/fs/bao_file/bao_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <stdexcept>

#include "platform/bao/io.hpp"
#include "platform/bao/tree.hpp"
#include "platform/bao/valid_ranges.hpp"
#include "platform/blake3/blake3.hpp"
#include "platform/error/overloaded.hpp"
#include "platform/fs/folder_sync.hpp"
#include "platform/log/log.hpp"
#include "quay-blobs/store/fs/util/stop_point.hpp"

namespace quay_blobs::store::fs::bao_file {

namespace {
constexpr std::string_view log_target = "quay_blobs::store::fs::bao_file";
using platform::error::IoErrorKind;
using platform::error::overloaded;
namespace dl = entry_state::data_location;
namespace ol = entry_state::outboard_location;

// The mode 0644 takes effect only when `flags` includes O_CREAT; without it a missing file is an
// error, which some callers rely on. O_CLOEXEC keeps the descriptor out of programs the process
// starts.
std::expected<File, IoError> open_with(const std::filesystem::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  return File(fd);
}

std::expected<std::uint64_t, IoError> file_len(const File& f) {
  struct stat st{};
  if (::fstat(f.fd(), &st) != 0) return std::unexpected(IoError::last_os_error());
  return static_cast<std::uint64_t>(st.st_size);
}

// LEB128: seven bits per byte, lowest first, with the top bit set on each byte but the last. For
// 300 the loop emits 0xAC and leaves 2, which ends the number as 0x02.
template <class Out>
void put_varint(Out& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

platform::blake3::Hash root_of(const Hash& h) {
  platform::blake3::Hash r;
  std::copy(h.as_bytes().begin(), h.as_bytes().end(), r.begin());
  return r;
}

// Reads the bitfield file and empties it; the record it held, checked.
std::expected<Bitfield, IoError> read_and_empty_bitfield(const std::filesystem::path& path) {
  auto f = open_with(path, O_RDWR);
  if (!f) return std::unexpected(f.error());
  auto bytes = f->read_from_start(std::numeric_limits<std::size_t>::max());
  if (!bytes) return std::unexpected(bytes.error());
  // The file is emptied and flushed before its content is judged, so even a bad record is gone
  // from disk once the entry is in use. The checks below work on the copy in memory.
  if (auto r = f->set_len(0); !r) return std::unexpected(r.error());
  if (auto r = f->sync_all(); !r) return std::unexpected(r.error());
  // An empty file is what the truncation above leaves when no later save replaced it, so the
  // chunks written since are not recorded anywhere in it.
  if (bytes->empty()) return std::unexpected(IoError(IoErrorKind::InvalidData, "File marked dirty"));
  if (bytes->size() < 32) return std::unexpected(IoError(IoErrorKind::InvalidData, "File too short"));
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes->data());
  // The checksum takes the first 32 bytes and covers all the rest, so a record cut short while
  // being written fails the comparison and is not decoded.
  const std::span<const std::uint8_t> payload(p + 32, bytes->size() - 32);
  const auto check = platform::blake3::hash(payload);
  if (!std::equal(check.begin(), check.end(), p)) return std::unexpected(IoError(IoErrorKind::InvalidData, "Hash mismatch"));
  auto decoded = protocol::decode_bitfield(payload);
  if (!decoded) {
    return std::unexpected(IoError(IoErrorKind::Other, std::string(protocol::decode_failure_text(decoded.error()))));
  }
  return *decoded;
}

bool is_empty_hash(const Hash& h) {
  const auto e = platform::blake3::hash(std::span<const std::uint8_t>());
  return std::equal(e.begin(), e.end(), h.as_bytes().begin());
}

}  // namespace

// ---- helpers ----

std::expected<File, IoError> open_read_write(const std::filesystem::path& path) { return open_with(path, O_RDWR | O_CREAT); }

// Opening read-only is enough for a flush and also works for a folder, which cannot be opened for
// writing.
std::expected<void, IoError> sync_path(const std::filesystem::path& path) {
  auto f = open_with(path, O_RDONLY);
  if (!f) return std::unexpected(f.error());
  auto synced = f->sync_all();
  if (synced && std::filesystem::is_directory(path)) util::stop_point(util::StopPoint::FolderSynced);
  return synced;
}

std::expected<void, IoError> sync_folder(const std::filesystem::path& folder) {
  auto synced = platform::fs::sync_folder_shared(folder);
  if (synced) util::stop_point(util::StopPoint::FolderSynced);
  return synced;
}

std::expected<void, IoError> sync_folder_since(const std::filesystem::path& folder,
                                               const std::optional<platform::fs::FolderMark>& made) {
  // With no mark there is nothing to compare earlier flushes with, so a flush of the whole folder
  // is asked for.
  if (!made) return sync_folder(folder);
  auto synced = platform::fs::sync_folder_since(*made);
  if (synced) util::stop_point(util::StopPoint::FolderSynced);
  return synced;
}

// `pwrite` may take fewer bytes than asked, so the span and the offset advance together until
// nothing is left: if 100 bytes at offset 50 are cut to 60, the next call writes 40 at 110. An
// interrupted call is repeated unchanged. After an error, a leading part may already be in the
// file.
std::expected<void, IoError> write_all_at(const File& file, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(file.fd(), bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    // No write-zero kind among the portable kinds: Other with the same words.
    if (n == 0) return std::unexpected(IoError(IoErrorKind::Other, "failed to write whole buffer"));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

std::expected<void, IoError> read_exact_at(const File& file, std::uint64_t offset, std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const ssize_t n = ::pread(file.fd(), out.data(), out.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    // Zero means the file ended before the span was full. The caller gets an error rather than a
    // count, and the start of `out` may already have been overwritten.
    if (n == 0) return std::unexpected(IoError(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
    out = out.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

std::expected<void, IoError> SparseMemFile::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  // Compared by subtraction because offset plus length could wrap: with room for 3 more bytes
  // below the largest offset, a 4-byte write is refused.
  if (bytes.size() > std::numeric_limits<std::uint64_t>::max() - offset) {
    return std::unexpected(IoError(IoErrorKind::InvalidInput, "write past the largest offset"));
  }
  const std::uint64_t end = offset + bytes.size();
  // Growing fills the gap before `offset` with zeros. The gap is not added to `written_`, so
  // `for_each_range` never passes those zeros on as written content.
  if (end > data_.size()) data_.resize(static_cast<std::size_t>(end));
  std::copy(bytes.begin(), bytes.end(), data_.begin() + static_cast<std::ptrdiff_t>(offset));
  if (!bytes.empty()) written_ |= platform::bao::ByteRanges::range(offset, end);
  return {};
}

std::uint64_t CompleteStorage::size() const {
  // For a data file this is the size recorded beside the handle; the file itself is not asked.
  return std::visit(overloaded{[](const Bytes& b) { return static_cast<std::uint64_t>(b.size()); },
                               [](const DataFile& f) { return f.size; }},
                    data);
}

std::expected<Bytes, IoError> file_read_prefix_bytes(const File& file, std::uint64_t n) {
  std::vector<std::uint8_t> out;
  std::uint8_t buf[4096];
  while (out.size() < n) {
    // Each read is capped by what is still missing, so nothing past `n` is taken: for 5000 bytes
    // the reads ask for 4096 and then 904. The count gathered so far doubles as the file offset.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, n - out.size()));
    const ssize_t got = ::pread(file.fd(), buf, want, static_cast<off_t>(out.size()));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    if (got == 0) break;
    out.insert(out.end(), buf, buf + got);
  }
  return Bytes(std::move(out));
}

std::expected<std::uint64_t, IoError> file_read_exact_at(const File& sizes) {
  auto len = file_len(sizes);
  if (!len) return std::unexpected(len.error());
  if (*len < 8) return 0;
  std::uint8_t b[8];
  // Rounding down to whole slots skips a torn tail: a 20-byte file has two whole slots, so the
  // read starts at 16 - 8 = 8 and leaves bytes 16 to 19 alone.
  if (auto r = read_exact_at(sizes, (*len / 8) * 8 - 8, b); !r) return std::unexpected(r.error());
  std::uint64_t v = 0;
  // Goes from the highest byte down, because the slot is little-endian and each step shifts the
  // earlier bytes up.
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
  return v;
}

// ---- load, sync, complete ----

std::expected<PartialFileStorage, IoError> bao_file_load(const Hash& hash, const options::FsStoreOptions& options) {
  // Opening creates missing files, so a partial entry whose files are gone still loads, with empty
  // ones. A failure to open any of the three ends the load before the bitfield file is touched,
  // leaving its record intact.
  auto data = open_read_write(options::data_path(options, hash));
  if (!data) return std::unexpected(data.error());
  auto outboard = open_read_write(options::outboard_path(options, hash));
  if (!outboard) return std::unexpected(outboard.error());
  auto sizes = open_read_write(options::sizes_path(options, hash));
  if (!sizes) return std::unexpected(sizes.error());
  const auto bitfield_path = options::bitfield_path(options, hash);
  auto read = read_and_empty_bitfield(bitfield_path);
  // A storage loaded from disk starts with no tree in memory and no folder mark, so completing it
  // later flushes the folder afresh.
  if (read) {
    return PartialFileStorage{std::move(*read), std::move(*data), std::move(*outboard), std::move(*sizes), std::nullopt,
                              std::nullopt};
  }

  LOG_TRACE(log_target, "failed to read bitfield for " + hash.to_hex() + " at " +
                            platform::error::display_path(bitfield_path) + ": " + read.error().message());
  LOG_TRACE(log_target, "reconstructing bitfield from outboard");
  // A sizes file that is unreadable or has no whole slot counts as size 0 here instead of failing
  // the load.
  const std::uint64_t size = file_read_exact_at(*sizes).value_or(0);
  platform::bao::FileReader data_reader(data->fd());
  platform::bao::FileReader outboard_reader(outboard->fd());
  // Checks the data and the outboard against the root hash, so the rebuilt bitfield rests on the
  // bytes found in the files and not on any earlier claim about them.
  const auto valid = platform::bao::valid_ranges(root_of(hash), size, data_reader, outboard_reader);
  LOG_INFO(log_target, "reconstructed range is " + valid.debug());
  Bitfield bitfield = bitfield_from_ranges(valid, size);
  return PartialFileStorage{std::move(bitfield), std::move(*data), std::move(*outboard), std::move(*sizes), std::nullopt,
                            std::nullopt};
}

// The storage is changed only after both files have been written. On an error `in_memory` is still
// there, so a later call starts over and writes the same bytes at the same offsets.
std::expected<void, IoError> tree_to_files(PartialFileStorage& s, const Hash& hash, const options::FsStoreOptions& options) {
  if (!s.in_memory) return {};
  auto outboard = open_read_write(options::outboard_path(options, hash));
  if (!outboard) return std::unexpected(outboard.error());
  auto sizes = open_read_write(options::sizes_path(options, hash));
  if (!sizes) return std::unexpected(sizes.error());
  // The range callback cannot stop the iteration, so the first error is kept here and the
  // remaining ranges are skipped.
  std::expected<void, IoError> written;
  s.in_memory->outboard.for_each_range([&](std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    if (written) written = write_all_at(*outboard, offset, bytes);
  });
  if (!written) return written;
  const SizeInfo info = s.in_memory->size_info;
  std::array<std::uint8_t, 8> slot{};
  for (std::size_t i = 0; i < slot.size(); ++i) slot[i] = static_cast<std::uint8_t>(info.size >> (8 * i));
  // The slot's place follows from the leaf's chunk group: a leaf in the group with index 2 goes to
  // byte 16. In a new file the slots before it read as zero, and `file_read_exact_at` finds this
  // one because it is the last.
  if (auto r = write_all_at(*sizes, (info.offset / platform::bao::group_size) * 8, slot); !r) return r;
  // From here on the files are the only holders of the outboard and size; readers choose by
  // `in_memory`, so the handles are set before it is cleared.
  s.outboard = std::move(*outboard);
  s.sizes = std::move(*sizes);
  s.in_memory.reset();
  // Their names are newer than the data file's: a flush must begin after them.
  if (s.names_made) s.names_made = platform::fs::mark_folder_shared(options.data_dir);
  return {};
}

// The three files are flushed before the bitfield is written. In the other order a crash could
// leave a record with a good checksum that claims chunks the data file never received.
std::expected<void, IoError> bao_file_sync(PartialFileStorage& s, const Hash& hash, const options::FsStoreOptions& options) {
  if (auto r = tree_to_files(s, hash, options); !r) return r;
  const auto bitfield_path = options::bitfield_path(options, hash);
  for (const File* f : {&s.data, &s.outboard, &s.sizes}) {
    if (auto r = f->sync_all(); !r) return r;
  }
  LOG_TRACE(log_target, "writing bitfield " + protocol::bitfield_debug(s.bitfield) + " to " +
                            platform::error::display_path(bitfield_path));
  // The first 32 bytes are held free for the checksum, which can be computed only once the payload
  // behind them is finished.
  std::vector<std::uint8_t> buf(32, 0);
  const auto bounds = s.bitfield.ranges.boundaries();
  // The count includes the size that follows it: four boundaries give a count of 5, then the size,
  // then the four values.
  put_varint(buf, bounds.size() + 1);
  put_varint(buf, s.bitfield.size);
  for (auto x : bounds) put_varint(buf, x);
  const auto check = platform::blake3::hash(std::span<const std::uint8_t>(buf).subspan(32));
  std::copy(check.begin(), check.end(), buf.begin());
  // Truncating first means a crash before the final flush leaves an empty or incomplete record,
  // which the next load rejects and replaces by a rebuild.
  auto f = open_with(bitfield_path, O_WRONLY | O_CREAT | O_TRUNC);
  if (!f) return std::unexpected(f.error());
  if (auto r = write_all_at(*f, 0, buf); !r) return r;
  return f->sync_all();
}

namespace {
// Stops at the first failure, so the folder is flushed only when every file's content is already
// on disk. The stop point marks the moment between the two.
std::expected<void, IoError> flush_completed(std::span<const File* const> files, bool folder,
                                             const std::optional<platform::fs::FolderMark>& names_made,
                                             const options::FsStoreOptions& options) {
  for (const File* f : files) {
    if (auto r = f->sync_all(); !r) return r;
  }
  util::stop_point(util::StopPoint::CompletionFilesFlushed);
  if (folder) return sync_folder_since(options.data_dir, names_made);
  return {};
}

// The duplicate refers to the same open file, so flushing it flushes what was written through the
// original, and it stays usable after the original is closed.
std::expected<File, IoError> own_descriptor(const File& f) {
  const int fd = ::fcntl(f.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  return File(fd);
}
}  // namespace

std::expected<void, IoError> completion_flush(const CompletionFlush& flush, const options::FsStoreOptions& options) {
  std::vector<const File*> files;
  // The pointers refer to the files inside `flush`, which the caller keeps alive during the call.
  for (const File& f : flush.files) files.push_back(&f);
  return flush_completed(files, flush.folder, flush.names_made, options);
}

// Takes the storage by value and moves its handles into the result. The steps are ordered: settle
// which parts are owned, put an owned outboard on file, flush or hand over the flush, and only
// then move handles and read the inline parts.
std::expected<std::pair<CompleteStorage, EntryState>, IoError> partial_file_into_complete(
    PartialFileStorage s, const Hash& hash, std::uint64_t size, const options::FsStoreOptions& options,
    CompletionFlush* deferred) {
  // What the caller records as complete must be on disk first, the names
  // of its files included. A part that goes inline is carried by the row
  // itself, so its file needs no flush.
  const bool data_owned = size > options.max_data_inlined;
  // A part exactly at its limit still goes inline; only a larger one keeps its file.
  const bool outboard_owned = platform::bao::outboard_size(size) > options.max_outboard_inlined;
  // An outboard held in memory has no open file yet. It must get one before its handle is flushed
  // or duplicated below, and this step also renews `names_made`, which the flush then uses.
  if (outboard_owned) {
    if (auto r = tree_to_files(s, hash, options); !r) return std::unexpected(r.error());
  }
  std::vector<const File*> owned;
  if (data_owned) owned.push_back(&s.data);
  if (outboard_owned) owned.push_back(&s.outboard);
  if (deferred) {
    // The folder needs a flush only when the row will name at least one file; with both parts
    // inline there is nothing to flush at all.
    CompletionFlush flush{{}, !owned.empty(), s.names_made};
    for (const File* f : owned) {
      auto own = own_descriptor(*f);
      if (!own) return std::unexpected(own.error());
      flush.files.push_back(std::move(*own));
    }
    *deferred = std::move(flush);
  } else if (auto r = flush_completed(owned, !owned.empty(), s.names_made, options); !r) {
    return std::unexpected(r.error());
  }
  CompleteStorage out;
  entry_state::Complete state;
  if (data_owned) {
    out.data = DataFile{std::move(s.data), size};
    state.data_location = dl::Owned{size};
  } else {
    // Reads the first `size` bytes and no more, so anything the file holds beyond the blob's end
    // stays out of the row.
    auto bytes = file_read_prefix_bytes(s.data, size);
    if (!bytes) return std::unexpected(bytes.error());
    out.data = *bytes;
    state.data_location = dl::Inline{*bytes};
  }
  const std::uint64_t o = platform::bao::outboard_size(size);
  if (outboard_owned) {
    out.outboard = std::move(s.outboard);
    // A blob that fits in one chunk group has no inner hashes to store, so its outboard is empty
    // and the state says that none is needed.
    state.outboard_location = ol::Owned{};
  } else if (size <= platform::bao::group_size) {
    out.outboard = Bytes();
    state.outboard_location = ol::NotNeeded{};
  } else if (s.in_memory) {
    // The buffer reaches only as far as the highest write, so it is cut or padded with zeros to
    // the exact outboard size. With 64 bytes held and 128 expected, the last 64 become zeros, as
    // unwritten bytes read elsewhere.
    const auto& held = s.in_memory->outboard.buffer();
    std::vector<std::uint8_t> bytes(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(o, held.size())));
    bytes.resize(static_cast<std::size_t>(o));
    Bytes b(std::move(bytes));
    out.outboard = b;
    state.outboard_location = ol::Inline{b};
  } else {
    auto bytes = file_read_prefix_bytes(s.outboard, o);
    if (!bytes) return std::unexpected(bytes.error());
    LOG_TRACE(log_target, "read outboard from file: " + std::to_string(bytes->size()));
    out.outboard = *bytes;
    state.outboard_location = ol::Inline{*bytes};
  }
  return std::pair<CompleteStorage, EntryState>(std::move(out), EntryState(std::move(state)));
}

// The bitfield comes from the storage itself for both partial kinds, is the default one for an
// absent entry, and is derived from the size alone for a complete one.
std::expected<Bitfield, IoError> entry_storage_check_usable(const EntryStorage& storage) {
  return std::visit(
      overloaded{
          [](const storage::Initial&) -> std::expected<Bitfield, IoError> {
            throw std::logic_error("initial storage should not be used");
          },
          [](const storage::Loading&) -> std::expected<Bitfield, IoError> {
            throw std::logic_error("loading storage should not be used");
          },
          [](const storage::NonExisting&) -> std::expected<Bitfield, IoError> { return Bitfield{}; },
          [](const PartialMemStorage& m) -> std::expected<Bitfield, IoError> { return m.bitfield; },
          [](const PartialFileStorage& f) -> std::expected<Bitfield, IoError> { return f.bitfield; },
          [](const CompleteStorage& c) -> std::expected<Bitfield, IoError> { return Bitfield::complete(c.size()); },
          [](const storage::Poisoned&) -> std::expected<Bitfield, IoError> {
            return std::unexpected(IoError(IoErrorKind::Other, "poisoned storage"));
          },
      },
      storage);
}

// ---- reads by state ----

namespace {
// Success leaves just three possibilities: partial in memory, partial on file, or complete. The
// readers below depend on this when they take `CompleteStorage` without a further test.
std::expected<void, IoError> not_readable(const EntryStorage& s) {
  if (std::holds_alternative<storage::Initial>(s)) return std::unexpected(IoError(IoErrorKind::Other, "initial"));
  if (std::holds_alternative<storage::Loading>(s)) return std::unexpected(IoError(IoErrorKind::Other, "loading"));
  if (std::holds_alternative<storage::Poisoned>(s)) return std::unexpected(IoError(IoErrorKind::Other, "poisoned storage"));
  if (std::holds_alternative<storage::NonExisting>(s)) return std::unexpected(IoError(IoErrorKind::NotFound, ""));
  return {};
}
std::expected<Bytes, IoError> read_file_bytes(const File& f, std::uint64_t offset, std::uint64_t length) {
  // The whole length is allocated before reading, and a file that ends early gives an error, not a
  // shorter result.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(length));
  if (auto r = read_exact_at(f, offset, out); !r) return std::unexpected(r.error());
  return Bytes(std::move(out));
}
}  // namespace

std::expected<Bytes, IoError> fs_data_read_bytes_at(const EntryStorage& s, std::uint64_t offset, std::uint64_t length) {
  if (auto r = not_readable(s); !r) return std::unexpected(r.error());
  if (const auto* m = std::get_if<PartialMemStorage>(&s)) {
    const auto& buf = m->data.buffer();
    // Testing the offset first keeps the subtraction from going below zero, and no sum can
    // overflow. In a 100-byte buffer, offset 90 with length 20 fails because only 10 remain, while
    // offset 100 with length 0 gives empty bytes.
    if (offset > buf.size() || length > buf.size() - offset) {
      return std::unexpected(IoError(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
    }
    return Bytes::copy_of(std::span<const std::uint8_t>(buf).subspan(static_cast<std::size_t>(offset),
                                                                      static_cast<std::size_t>(length)));
  }
  if (const auto* f = std::get_if<PartialFileStorage>(&s)) return read_file_bytes(f->data, offset, length);
  const auto& c = std::get<CompleteStorage>(s);
  if (const auto* b = std::get_if<Bytes>(&c.data)) {
    if (offset > b->size() || length > b->size() - offset) {
      return std::unexpected(IoError(IoErrorKind::UnexpectedEof, "Read past end of buffer"));
    }
    return b->slice(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
  }
  return read_file_bytes(std::get<DataFile>(c.data).file, offset, length);
}

// Reads the outboard, despite its name, and unlike `fs_data_read_bytes_at` may return less than
// asked. At or past the end the count is 0, which is not an error.
std::expected<std::size_t, IoError> fs_data_read_at(const EntryStorage& s, std::uint64_t offset, std::span<std::uint8_t> buf) {
  if (auto r = not_readable(s); !r) return std::unexpected(r.error());
  auto from_memory = [&](std::span<const std::uint8_t> mem) -> std::size_t {
    if (offset >= mem.size()) return 0;
    const std::size_t n = std::min<std::size_t>(buf.size(), mem.size() - static_cast<std::size_t>(offset));
    std::copy_n(mem.begin() + static_cast<std::ptrdiff_t>(offset), n, buf.begin());
    return n;
  };
  auto from_file = [&](const File& f) -> std::expected<std::size_t, IoError> {
    for (;;) {
      // One successful `pread` is enough, even if it is short; the loop exists only to repeat
      // interrupted calls.
      const ssize_t n = ::pread(f.fd(), buf.data(), buf.size(), static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(IoError::last_os_error());
      return static_cast<std::size_t>(n);
    }
  };
  if (const auto* m = std::get_if<PartialMemStorage>(&s)) return from_memory(m->outboard.buffer());
  if (const auto* f = std::get_if<PartialFileStorage>(&s)) {
    // Memory is asked first, because the outboard file is not open while the tree is held there.
    if (f->in_memory) return from_memory(f->in_memory->outboard.buffer());
    return from_file(f->outboard);
  }
  const auto& c = std::get<CompleteStorage>(s);
  if (const auto* b = std::get_if<Bytes>(&c.outboard)) return from_memory(b->span());
  return from_file(std::get<File>(c.outboard));
}

std::expected<std::uint64_t, IoError> bao_file_current_size(const EntryStorage& s) {
  if (auto r = not_readable(s); !r) return std::unexpected(r.error());
  if (const auto* m = std::get_if<PartialMemStorage>(&s)) return m->bitfield.size;
  if (const auto* f = std::get_if<PartialFileStorage>(&s)) {
    // The same rule as for the outboard: the sizes file is consulted only once the size record has
    // left memory.
    if (f->in_memory) return f->in_memory->size_info.size;
    return file_read_exact_at(f->sizes);
  }
  return std::get<CompleteStorage>(s).size();
}

std::expected<Bitfield, IoError> bao_file_bitfield(const EntryStorage& s) {
  // Without this check Initial and Loading would throw in the next call, and an absent entry would
  // give an empty bitfield instead of NotFound.
  if (auto r = not_readable(s); !r) return std::unexpected(r.error());
  return entry_storage_check_usable(s);
}

// ---- loading rules ----

CompleteStorage empty_blob_storage() { return CompleteStorage{Bytes(), Bytes()}; }

// Failures do not reach the caller as errors: an entry whose files cannot be opened or completed
// becomes Poisoned, and later reads of it report that.
LoadedEntry entry_storage_from_state(const Hash& hash, const std::optional<EntryState>& state,
                                     const options::FsStoreOptions& options) {
  if (is_empty_hash(hash)) return {empty_blob_storage(), std::nullopt};
  if (!state) return {storage::NonExisting{}, std::nullopt};
  if (std::holds_alternative<entry_state::Partial>(*state)) {
    auto loaded = bao_file_load(hash, options);
    if (!loaded) return {storage::Poisoned{}, std::nullopt};
    if (!bitfield_is_complete(loaded->bitfield)) return {std::move(*loaded), std::nullopt};
    // Copied out before `loaded` is moved from in the next call.
    const std::uint64_t size = loaded->bitfield.size;
    // No `deferred` is passed, so the files the new state names are already flushed when it is
    // returned for storing.
    auto complete = partial_file_into_complete(std::move(*loaded), hash, size, options);
    if (!complete) return {storage::Poisoned{}, std::nullopt};
    LOG_DEBUG(log_target, "File was reconstructed as complete");
    return {std::move(complete->first), std::move(complete->second)};
  }
  const auto& c = std::get<entry_state::Complete>(*state);
  CompleteStorage out;
  if (const auto* i = std::get_if<dl::Inline>(&c.data_location)) {
    out.data = i->bytes;
  } else if (const auto* o = std::get_if<dl::Owned>(&c.data_location)) {
    // Opened read-only and without creating: a complete row whose file is missing must become
    // Poisoned, not a new empty file posing as the blob.
    auto f = open_with(options::data_path(options, hash), O_RDONLY);
    if (!f) return {storage::Poisoned{}, std::nullopt};
    out.data = DataFile{std::move(*f), o->size};
  } else {
    const auto& e = std::get<dl::External>(c.data_location);
    if (e.paths.empty()) return {storage::Poisoned{}, std::nullopt};  // "no external data path"
    // Only the first external path is tried; the others are not used as a fallback. The size comes
    // from the row, as for owned data.
    auto f = open_with(e.paths.front(), O_RDONLY);
    if (!f) return {storage::Poisoned{}, std::nullopt};
    out.data = DataFile{std::move(*f), e.size};
  }
  if (const auto* i = std::get_if<ol::Inline>(&c.outboard_location)) {
    out.outboard = i->bytes;
  } else if (std::holds_alternative<ol::Owned>(c.outboard_location)) {
    auto f = open_with(options::outboard_path(options, hash), O_RDONLY);
    if (!f) return {storage::Poisoned{}, std::nullopt};
    out.outboard = std::move(*f);
  } else {
    // The remaining state is the one that needs no outboard, represented by empty bytes so that
    // reads find its end at offset 0.
    out.outboard = Bytes();
  }
  return {std::move(out), std::nullopt};
}

}  // namespace quay_blobs::store::fs::bao_file
