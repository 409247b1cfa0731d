#include "lumbrel-core/download/streamed/streamed.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cctype>
#include <charconv>
#include <sstream>
#include <vector>

#include "lumbrel-core/blocking/blocking.hpp"
#include "lumbrel-core/download/files/marks.hpp"
#include "lumbrel-core/errors/fetch_error.hpp"
#include "platform/bao/tree.hpp"
#include "platform/fs/beneath.hpp"
#include "platform/fs/file.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"

namespace lumbrel_core::download::streamed {

namespace {

constexpr std::string_view log_target = "lumbrel_core::download::streamed";
constexpr std::string_view record_magic = "lumbrel partial copy 1";

using Result = std::expected<void, DownloadError>;
using platform::error::IoError;

DownloadError storage_error(std::string text) {
  return DownloadError(errors::FetchError(errors::FetchError::Storage{std::move(text)}));
}

// What a record says.
struct Record {
  std::string hash_hex;
  std::uint64_t blob_size = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::string boot;             // the system's boot the record was written in
  std::uint64_t durable = 0;    // chunks flushed to the disk before it was written
  blob::OpenedPoint point;      // point.chunks: chunks written (in the page cache at least)
};

// This boot of the system: bytes written before a kill of the process are
// still there in the same boot; after a restart of the system only what was
// flushed is.
const std::string& this_boot() {
  static const std::string boot = [] {
    std::string id;
    const int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return id;
    char buf[64];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    for (ssize_t i = 0; i < n; ++i) {
      if (std::isxdigit(static_cast<unsigned char>(buf[i]))) id.push_back(buf[i]);
    }
    return id;
  }();
  return boot;
}

std::string hex_of(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> bytes_of_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    std::uint8_t b = 0;
    const auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, b, 16);
    if (ec != std::errc{} || end != hex.data() + i + 2) return std::nullopt;
    out.push_back(b);
  }
  return out;
}

std::string encode_record(const Record& r) {
  std::ostringstream out;
  out << record_magic << '\n'
      << r.hash_hex << '\n'
      << r.blob_size << '\n'
      << r.device << '\n'
      << r.inode << '\n'
      << (r.boot.empty() ? "-" : r.boot) << '\n'
      << r.durable << '\n'
      << r.point.chunks << '\n'
      << hex_of(r.point.header) << '\n';
  return out.str();
}

std::optional<std::uint64_t> number_of(std::string_view text) {
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return n;
}

std::optional<Record> decode_record(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    lines.push_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  if (lines.size() != 9 || lines[0] != record_magic) return std::nullopt;
  Record r;
  r.hash_hex = std::string(lines[1]);
  const auto size = number_of(lines[2]);
  const auto device = number_of(lines[3]);
  const auto inode = number_of(lines[4]);
  r.boot = lines[5] == "-" ? std::string() : std::string(lines[5]);
  const auto durable = number_of(lines[6]);
  const auto chunks = number_of(lines[7]);
  auto header = bytes_of_hex(lines[8]);
  if (!size || !device || !inode || !durable || !chunks || !header || *durable > *chunks) return std::nullopt;
  r.durable = *durable;
  r.blob_size = *size;
  r.device = *device;
  r.inode = *inode;
  r.point = blob::OpenedPoint{std::move(*header), *chunks};
  return r;
}

// The record under `name` in the partial folder, when there is a readable one.
std::optional<Record> read_record(const platform::fs::File& partial, const std::string& name) {
  const int fd = platform::fs::open_beneath(partial.fd(), name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const platform::fs::File in(fd);
  std::string text(4096, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(in.fd(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return decode_record(text);
}

}  // namespace

std::filesystem::path resume_record_of(const StreamedFile& file) {
  return file.partial_copy.parent_path() / (file.hash.to_hex() + ".resume");
}

struct StreamedLanding::State {
  StreamedFile file;
  std::shared_ptr<const blob::BlobCipher> cipher;
  std::shared_ptr<const platform::fs::File> partial_dir;
  std::shared_ptr<files::PartialCopy> copy;
  std::uint64_t kept_chunks = 0;     // as the record last written says
  std::uint64_t durable_chunks = 0;  // of those, flushed to the disk
  std::optional<DownloadError> failure;
  // Set from the fetch's task while a write may run on the blocking pool.
  std::atomic<bool> let_go{false};
};

namespace {

using State = StreamedLanding::State;

std::string record_name(const State& st) { return resume_record_of(st.file).filename().string(); }

// Overwrites the record with `text` in place, with no flush (what it claims
// past its durable count holds only within this boot). No new file and no
// rename: a rename over the old record freed its block, and on a disk that
// discards freed blocks it waited behind the copy's writeback while the
// stream stood still. A killed process cannot tear one write; the record
// only shrinks after a restart of the system, and a kill between the write
// and the cut then leaves a record that does not decode, which starts the
// copy afresh.
std::expected<void, IoError> overwrite_beneath(const platform::fs::File& dir, const std::string& name,
                                               const std::string& text) {
  const int fd = platform::fs::open_beneath(dir.fd(), name, O_WRONLY | O_CREAT | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  const platform::fs::File out(fd);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pwrite(out.fd(), text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(IoError::last_os_error());
    done += static_cast<std::size_t>(n);
  }
  struct stat st {};
  if (::fstat(out.fd(), &st) != 0) return std::unexpected(IoError::last_os_error());
  if (static_cast<std::uint64_t>(st.st_size) > text.size() && ::ftruncate(out.fd(), static_cast<off_t>(text.size())) != 0) {
    return std::unexpected(IoError::last_os_error());
  }
  return {};
}

// Records the copy's point: when `flush`, or once `keep_step` was written
// since the last flush, the copy is flushed first and the record written
// durably; else the record claims the written chunks for this boot alone.
Result keep_now(State& st, bool flush) {
  if (!st.copy || st.failure || st.let_go.load()) return {};
  const auto point = st.copy->point();
  if (!point || point->chunks == st.kept_chunks) return {};
  auto identity = st.copy->identity();
  if (!identity) return std::unexpected(std::move(identity.error()));
  flush = flush || (point->chunks - st.durable_chunks) * blob::chunk_size >= keep_step;
  if (flush) {
    if (auto synced = st.copy->sync_data(); !synced) return synced;
  }
  const std::uint64_t durable = flush ? point->chunks : st.durable_chunks;
  const Record record{st.file.hash.to_hex(), st.file.blob_size, identity->first, identity->second, this_boot(),
                      durable,               *point};
  const std::string text = encode_record(record);
  auto written = flush ? platform::fs::replace_durably_beneath(st.partial_dir->fd(), record_name(st), text)
                       : overwrite_beneath(*st.partial_dir, record_name(st), text);
  if (!written) {
    return std::unexpected(DownloadError(DownloadError::Io{resume_record_of(st.file), std::move(written.error())}));
  }
  st.kept_chunks = point->chunks;
  st.durable_chunks = durable;
  return {};
}

Result write_now(State& st, std::uint64_t offset, std::span<std::uint8_t> bytes) {
  if (st.let_go.load()) return {};
  const std::uint64_t at = st.copy->pushed();
  if (offset > at) return std::unexpected(storage_error("the fetch skipped bytes the partial copy needs"));
  const std::uint64_t skip = at - offset;
  if (skip >= bytes.size()) return {};
  if (auto w = st.copy->write(bytes.subspan(static_cast<std::size_t>(skip))); !w) return w;
  const auto point = st.copy->point();
  if (point && (point->chunks - st.kept_chunks) * blob::chunk_size >= note_step) return keep_now(st, false);
  return {};
}

// The copy an earlier attempt recorded, taken up where it stood; none when
// the record is missing or does not fit.
std::optional<std::shared_ptr<files::PartialCopy>> take_up(State& st, const files::EntryFile& entry,
                                                           std::uint64_t& kept) {
  const auto record = read_record(*st.partial_dir, record_name(st));
  if (!record || record->hash_hex != st.file.hash.to_hex() || record->blob_size != st.file.blob_size) {
    return std::nullopt;
  }
  // After a restart of the system only what was flushed counts.
  blob::OpenedPoint point = record->point;
  if (record->boot.empty() || record->boot != this_boot()) point.chunks = record->durable;
  auto copy = files::PartialCopy::reopen_in(entry, st.file.partial_copy, st.file.folder, st.partial_dir, st.cipher,
                                            st.file.blob_size, point);
  if (!copy) return std::nullopt;
  const auto identity = copy->identity();
  if (!identity || identity->first != record->device || identity->second != record->inode) return std::nullopt;
  kept = point.chunks;
  st.durable_chunks = record->durable;
  return std::make_shared<files::PartialCopy>(std::move(*copy));
}

Result open_copy(State& st) {
  auto dirs = files::open_landing_dirs(st.file.folder);
  if (!dirs) return std::unexpected(dirs.error());
  st.partial_dir = dirs->partial;
  const files::EntryFile entry{st.file.saved_path, st.file.size, st.file.time};
  if (auto copy = take_up(st, entry, st.kept_chunks)) {
    st.copy = std::move(*copy);
    LOG_DEBUG(log_target, "a partial copy is taken up where it was recorded",
              {{"path", st.file.saved_path}, {"from", st.copy->pushed()}});
    return {};
  }
  const std::filesystem::path partial_folder = st.file.folder / files::partial_folder_name;
  if (auto cleared = files::clear_partial_names(partial_folder,
                                                {st.file.blob_file, st.file.partial_copy, resume_record_of(st.file)});
      !cleared) {
    return cleared;
  }
  auto copy = files::PartialCopy::create_in(entry, st.file.partial_copy, st.file.folder, st.partial_dir, st.cipher,
                                            st.file.blob_size);
  if (!copy) return std::unexpected(copy.error());
  st.copy = std::make_shared<files::PartialCopy>(std::move(*copy));
  st.kept_chunks = 0;
  st.durable_chunks = 0;
  return {};
}

asio::awaitable<std::expected<files::Placed, DownloadError>> land(std::shared_ptr<State> st,
                                                                 std::optional<files::FileStamp> expected) {
  auto work = [st, expected]() -> std::expected<files::Placed, DownloadError> {
    if (st->failure) return std::unexpected(*st->failure);
    // Without its record the copy is never taken up again, only cleared.
    if (::unlinkat(st->partial_dir->fd(), record_name(*st).c_str(), 0) != 0 && errno != ENOENT) {
      return std::unexpected(DownloadError(DownloadError::Io{resume_record_of(st->file), IoError::last_os_error()}));
    }
    return st->copy->land(expected);
  };
  co_return co_await blocking::run_blocking(std::move(work));
}

}  // namespace

StreamedLanding::StreamedLanding(std::shared_ptr<State> state) : state_(std::move(state)) {}

StreamedLanding::~StreamedLanding() = default;

asio::awaitable<std::expected<StreamedLanding, DownloadError>> StreamedLanding::start(
    StreamedFile file, std::shared_ptr<const blob::BlobCipher> cipher) {
  auto st = std::make_shared<State>();
  st->file = std::move(file);
  st->cipher = std::move(cipher);
  auto open = [st] { return open_copy(*st); };
  auto opened = co_await blocking::run_blocking(std::move(open));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return StreamedLanding(std::move(st));
}

std::uint64_t StreamedLanding::held() const { return state_->copy->pushed(); }

platform::bao::ChunkRanges StreamedLanding::wanted() const {
  const std::uint64_t group = held() / platform::bao::group_size;
  return platform::bao::ChunkRanges::from(group * platform::bao::group_chunks);
}

asio::awaitable<bool> StreamedLanding::write(std::uint64_t offset, std::span<std::uint8_t> bytes) {
  if (state_->failure || state_->let_go.load()) co_return false;
  auto work = [st = state_, offset, bytes] { return write_now(*st, offset, bytes); };
  auto written = co_await blocking::run_blocking(std::move(work));
  if (written) co_return !state_->let_go.load();
  state_->failure = std::move(written.error());
  co_return false;
}

const std::optional<DownloadError>& StreamedLanding::failure() const { return state_->failure; }

void StreamedLanding::let_go() { state_->let_go.store(true); }

asio::awaitable<void> StreamedLanding::keep() {
  auto work = [st = state_] { return keep_now(*st, true); };
  auto kept = co_await blocking::run_blocking(std::move(work));
  if (!kept) {
    LOG_WARN(log_target, "a partial copy's point was not recorded; the next attempt starts it again",
             {{"path", state_->file.saved_path}, {"error", kept.error().message()}});
  }
}

StreamedLanding::Landing StreamedLanding::finish(std::optional<files::FileStamp> expected) && {
  return platform::runtime::spawn(land(std::move(state_), expected));
}

}  // namespace lumbrel_core::download::streamed
