// Imports: bring the data to memory, a temp file or the requester's own
// file, compute hash and outboard, and hand the entry to the main actor,
// which finishes it on the hash's entity.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <linux/fs.h>

#include <deque>

#include "platform/bao/io.hpp"
#include "platform/bao/outboard.hpp"
#include "platform/bao/tree.hpp"
#include "platform/blake3/blake3.hpp"
#include "platform/error/overloaded.hpp"
#include "platform/runtime/runtime.hpp"
#include "quay-blobs/store/fs/entry_state/entry_state.hpp"
#include "quay-blobs/store/fs/ops.hpp"

namespace quay_blobs::store::fs {

using platform::error::IoError;
using platform::error::IoErrorKind;
using platform::error::overloaded;
using platform::fs::File;
using platform::log::Span;
using protocol::Bytes;
using protocol::ImportProgressItem;
namespace ip = protocol::import_progress;

using ProgressSender = api::ItemSender<ImportProgressItem>;

IoError requester_gone() { return IoError(IoErrorKind::BrokenPipe, "the requester has gone"); }

// Recognises the blob of zero bytes by its hash alone. The reference value is computed on each
// call by hashing no input.
bool is_empty_hash(const Hash& hash) {
  const auto e = platform::blake3::hash(std::span<const std::uint8_t>());
  return std::equal(e.begin(), e.end(), hash.as_bytes().begin());
}

// A missing file counts as removed, because tasks note a temp path before they create the file and
// may fail in between. Any other failure is only logged, so cleaning up never changes the outcome
// of an import.
void remove_temp_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
  const IoError e = IoError::last_os_error();
  LOG_WARN(import_log_target, "failed to remove temp file " + platform::error::display_path(path) + ": " + e.message());
}

// Takes the paths by value and moves them into the job, because unlinking can block and so runs on
// the blocking pool.
asio::awaitable<void> remove_temp_files(TempPaths paths) {
  auto work = [paths = std::move(paths)] {
    for (const auto& p : paths) remove_temp_file(p);
  };
  co_await platform::runtime::run_blocking(std::move(work));
}

// Names only files the store made itself. An External source is left out because it is the
// requester's own file and must never be removed: with an outboard in a file it yields one path,
// where a TempFile source would yield two.
TempPaths import_entry_temp_paths(const ImportEntry& entry) {
  TempPaths out;
  if (const auto* t = std::get_if<import_source::TempFile>(&entry.source)) out.push_back(t->path);
  if (const auto* p = std::get_if<std::filesystem::path>(&entry.outboard)) out.push_back(*p);
  return out;
}

std::uint64_t import_source_size(const ImportSource& source) {
  return std::visit(overloaded{[](const import_source::TempFile& t) { return t.size; },
                               [](const import_source::External& e) { return e.size; },
                               [](const import_source::Memory& m) { return static_cast<std::uint64_t>(m.bytes.size()); }},
                    source);
}

std::string import_entry_debug(const ImportEntry& e) {
  std::string source = std::visit(
      overloaded{[](const import_source::TempFile& t) { return "TempFile(" + t.path.string() + ")"; },
                 [](const import_source::External& x) { return "External(" + x.path.string() + ")"; },
                 [](const import_source::Memory& m) { return "Memory(" + std::to_string(m.bytes.size()) + ")"; }},
      e.source);
  std::string outboard = "File";
  if (const auto* b = std::get_if<Bytes>(&e.outboard)) {
    const auto addr = reinterpret_cast<std::uintptr_t>(b->storage_address());
    std::array<std::uint8_t, 8> raw{};
    // Splits the address lowest byte first with shifts, so the result does not depend on the
    // machine's byte order: 0x1234 becomes 0x34, 0x12 and six zeros.
    for (std::size_t i = 0; i < 8; ++i) raw[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(addr) >> (8 * i));
    outboard = "Mem(size=" + std::to_string(b->size()) + ",addr=" + entry_state::path_emoji_fingerprint(raw) + ")";
  }
  return "ImportEntry { hash: " + e.hash.debug() + ", format: " + std::string(protocol::blob_format_debug(e.format)) +
         ", scope: " + protocol::scope_debug(e.scope) + ", source: " + source + ", outboard: " + outboard + " }";
}

// The ioctl is issued on the target and takes the source as its argument; swapping the two would
// overwrite the source. It clones the whole file and fails when the two are on file systems that
// cannot share blocks.
std::expected<void, IoError> clone_file_system(const File& source, const File& target) {
  if (::ioctl(target.fd(), FICLONE, source.fd()) != 0) return std::unexpected(IoError::last_os_error());
  return {};
}

namespace {

constexpr std::size_t copy_piece = 1 << 20;

// O_CLOEXEC keeps the descriptor out of programs the process starts. The mode 0644 matters only to
// callers that pass O_CREAT.
std::expected<File, IoError> open_file(const std::filesystem::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  return File(fd);
}

// Copies `size` bytes in pieces of 1 MiB, each read exactly at its offset
// and written whole; `piece(offset)` is told of each piece before the next.
template <class OnPiece>
std::expected<void, IoError> copy_pieces(const File& from, const File& to, std::uint64_t size, OnPiece&& piece) {
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min<std::uint64_t>(copy_piece, size)));
  for (std::uint64_t offset = 0; offset < size;) {
    // A size of 2.5 MiB gives pieces at 0, 1 MiB and 2 MiB, the last of half a MiB. A size of 0
    // never enters the loop and succeeds without a report.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(copy_piece, size - offset));
    const std::span<std::uint8_t> part(buf.data(), n);
    if (auto r = bao_file::read_exact_at(from, offset, part); !r) return r;
    if (auto r = bao_file::write_all_at(to, offset, part); !r) return r;
    // The offset told is where the piece just written starts, so reports begin at 0 and stay below
    // the size. An error from here stops the copy, which is how a failed progress report ends it.
    if (auto r = piece(offset); !r) return r;
    offset += n;
  }
  return {};
}

// The reader borrows the bytes or the descriptor of the source, so the source must outlive it and
// must not be moved while it is in use.
std::unique_ptr<platform::bao::ReadAt> source_reader(const ImportSource& source) {
  if (const auto* m = std::get_if<import_source::Memory>(&source)) {
    return std::make_unique<platform::bao::MemReader>(m->bytes.span());
  }
  if (const auto* t = std::get_if<import_source::TempFile>(&source)) {
    return std::make_unique<platform::bao::FileReader>(t->file.fd());
  }
  return std::make_unique<platform::bao::FileReader>(std::get<import_source::External>(source).file.fd());
}

// What every import ends with: the data in place, its size and CopyDone
// already announced.
asio::awaitable<std::expected<void, IoError>> hash_and_hand_over(ImportSource source, protocol::BlobFormat format,
                                                                 protocol::Scope scope, ProgressSender reply,
                                                                 std::shared_ptr<StoreTaskContext> ctx, Span span,
                                                                 TempPaths& made) {
  // The blocking job shares ownership of the source, so the data stays alive for as long as the
  // job reads it. It is moved into the entry only after the job has finished.
  auto held = std::make_shared<ImportSource>(std::move(source));
  auto work = [held, options = ctx->options, reply] { return compute_import_outboard(*held, *options, reply); };
  auto computed = co_await platform::runtime::run_blocking(std::move(work));
  // The source's temp file, if there is one, is still listed in made here, so the caller removes
  // it.
  if (!computed) co_return std::unexpected(computed.error());
  ImportEntry entry{computed->hash, format, scope, std::move(*held), std::move(computed->outboard)};
  // Taken before the entry is moved into the command. This list also has the outboard's temp file,
  // whose path was chosen inside the job and is not in made.
  TempPaths handed = import_entry_temp_paths(entry);
  internal::FinishImport finish{std::move(entry), std::move(reply), std::move(span)};
  FsInternalCommand command(std::move(finish));
  auto internal = ctx->internal;
  // A main actor that is gone drops the entry (the requester's stream
  // closes), and its files are still this task's to remove.
  const bool sent = static_cast<bool>(co_await internal.send(std::move(command)));
  // The files now belong to whoever finishes the entry; leaving them in made would have end_import
  // delete them from under it.
  if (sent) {
    made.clear();
  } else {
    // Replaces the list rather than adding to it: handed already names the source's temp file, and
    // adding would list it twice.
    made = std::move(handed);
  }
  co_return std::expected<void, IoError>();
}

// The end of an import task: the temp files it made and did not hand over
// go (they hold nothing anyone will read), then a failure is told.
asio::awaitable<void> end_import(const ProgressSender& reply, std::expected<void, IoError> outcome, TempPaths made) {
  // Files go before the error is told, so a requester that sees the failure finds the attempt's
  // temp files already dealt with.
  if (!made.empty()) co_await remove_temp_files(std::move(made));
  if (outcome) co_return;
  ip::Error error{std::move(outcome.error())};
  ImportProgressItem item(std::move(error));
  (void)co_await announce(reply, std::move(item));
}

// The chunks of a byte stream, with room to put some back in front.
class ChunkStream {
 public:
  // Without a receiver the stream consists of just the chunks put in front, which is how bytes
  // already in memory take the same path as a real stream.
  explicit ChunkStream(std::optional<api::ItemReceiver<protocol::ByteStreamUpdate>> rx) : rx_(std::move(rx)) {}
  // Appends behind the chunks already waiting, while push_front goes ahead of them.
  void put_back(Bytes b) { front_.push_back(std::move(b)); }
  void push_front(Bytes b) { front_.push_front(std::move(b)); }
  // The next chunk; none at the end marker; an error when the stream closes
  // before it.
  asio::awaitable<std::expected<std::optional<Bytes>, IoError>> next() {
    using R = std::expected<std::optional<Bytes>, IoError>;
    // Waiting chunks are served before the end is looked at, so a chunk put back after the end
    // marker was read is still delivered.
    if (!front_.empty()) {
      Bytes b = std::move(front_.front());
      front_.pop_front();
      co_return R(std::move(b));
    }
    if (ended_ || !rx_) co_return R(std::nullopt);
    auto update = co_await rx_->recv();
    // A close without the end marker means the sender stopped halfway; taking it for the end would
    // import a truncated blob as if it were whole.
    if (!update) co_return R(std::unexpected(IoError(IoErrorKind::UnexpectedEof, "")));
    if (auto* chunk = std::get_if<protocol::byte_stream::Chunk>(&*update)) co_return R(std::move(chunk->data));
    // Remembered because next is called again after the end: when a single chunk is over the
    // limit, the marker is read while looking for a second chunk, and the loop in collect_stream
    // then asks once more.
    ended_ = true;
    co_return R(std::nullopt);
  }

 private:
  std::optional<api::ItemReceiver<protocol::ByteStreamUpdate>> rx_;
  std::deque<Bytes> front_;
  bool ended_ = false;
};

// Decides where a stream of unknown length ends up: in memory while it fits max_data_inlined, else
// in a temp file. It looks up to two chunks ahead, so that a single small chunk is used without
// being gathered into a buffer; in other cases the chunks go back and are collected one by one.
asio::awaitable<std::expected<ImportSource, IoError>> collect_stream(ChunkStream& chunks, const ProgressSender& reply,
                                                                     const StoreTaskContext& ctx, const Span& span,
                                                                     TempPaths& made) {
  using R = std::expected<ImportSource, IoError>;
  const std::uint64_t limit = ctx.options->max_data_inlined;
  std::optional<ImportSource> source;
  // A stream of nothing or of one small chunk is used as it is.
  auto first = co_await chunks.next();
  if (!first) co_return std::unexpected(first.error());
  if (!*first) {
    source = import_source::Memory{Bytes()};
  } else {
    auto second = co_await chunks.next();
    if (!second) co_return std::unexpected(second.error());
    // Both conditions matter: a lone chunk over the limit belongs in a file, and a small first
    // chunk says nothing about the total while more follow.
    if (!*second && (*first)->size() <= limit) {
      source = import_source::Memory{std::move(**first)};
    } else {
      if (*second) chunks.push_front(std::move(**second));
      // The second chunk went in front first, so putting the first one before it restores their
      // order.
      chunks.push_front(std::move(**first));
    }
  }
  if (!source) {
    std::uint64_t total = 0;
    std::vector<std::uint8_t> buffer;
    std::shared_ptr<File> file;
    std::filesystem::path temp;
    for (;;) {
      auto chunk = co_await chunks.next();
      if (!chunk) co_return std::unexpected(chunk.error());
      if (!*chunk) break;
      Bytes bytes = std::move(**chunk);
      total += bytes.size();
      // With a limit of 100 and chunks of 60, 30 and 50, the totals 60 and 90 stay in the buffer
      // and 140 opens the file. Once there is a file, later chunks go there directly.
      if (!file && total <= limit) {
        buffer.insert(buffer.end(), bytes.span().begin(), bytes.span().end());
        ImportProgressItem item(ip::CopyProgress{total});
        if (auto r = offer(reply, std::move(item)); !r) co_return R(std::unexpected(r.error()));
        continue;
      }
      if (!file) {
        temp = options::temp_file_path(*ctx.options);
        // Noted before the file is created, so that a failure while opening or writing it still
        // leads to its removal.
        made.push_back(temp);
        LOG_TRACE_IN(span, import_log_target, "writing to temp file: " + platform::error::debug_path(temp));
        // Writes what was buffered at 0 and the current chunk right after it. In the example that
        // is 90 bytes at 0 and 50 bytes at 90.
        auto start = [temp, head = std::move(buffer), bytes]() -> std::expected<File, IoError> {
          auto f = open_file(temp, O_RDWR | O_CREAT | O_TRUNC);
          if (!f) return f;
          if (auto r = bao_file::write_all_at(*f, 0, head); !r) return std::unexpected(r.error());
          if (auto r = bao_file::write_all_at(*f, head.size(), bytes.span()); !r) return std::unexpected(r.error());
          return f;
        };
        auto opened = co_await platform::runtime::run_blocking(std::move(start));
        if (!opened) co_return std::unexpected(opened.error());
        file = std::make_shared<File>(std::move(*opened));
        buffer = {};
        // The current chunk went out together with the buffer; falling through would write it a
        // second time.
        continue;
      }
      // The total already includes this chunk, so its offset is the total less its size: a chunk
      // of 30 that brings the total to 170 goes to 140. Each write is awaited before the next
      // chunk is read.
      auto append = [file, at = total - bytes.size(), bytes] { return bao_file::write_all_at(*file, at, bytes.span()); };
      auto written = co_await platform::runtime::run_blocking(std::move(append));
      if (!written) co_return R(std::unexpected(written.error()));
      ImportProgressItem item(ip::CopyProgress{total});
      if (auto r = co_await announce(reply, std::move(item)); !r) co_return R(std::unexpected(r.error()));
    }
    if (file) {
      // The file can be moved out of the shared pointer because every write job was awaited and
      // none still uses it.
      source = import_source::TempFile{std::move(temp), std::move(*file), total};
    } else {
      source = import_source::Memory{Bytes(std::move(buffer))};
    }
  }
  co_return R(std::move(*source));
}

// The stream's pieces come in as plain values (a receiver, a first chunk):
// a parameter whose move may throw makes g++ 12 warn about the frame.
asio::awaitable<std::expected<void, IoError>> stream_impl(std::optional<api::ItemReceiver<protocol::ByteStreamUpdate>> rx,
                                                          std::optional<Bytes> first, protocol::BlobFormat format,
                                                          protocol::Scope scope, ProgressSender reply,
                                                          std::shared_ptr<StoreTaskContext> ctx, Span span,
                                                          TempPaths& made) {
  ChunkStream chunks(std::move(rx));
  if (first) chunks.put_back(std::move(*first));
  auto source = co_await collect_stream(chunks, reply, *ctx, span, made);
  if (!source) co_return std::unexpected(source.error());
  // The length of a stream is known only once it has been read, so here Size follows any
  // CopyProgress items, whereas a path import announces it before copying.
  ImportProgressItem size_item(ip::Size{import_source_size(*source)});
  if (auto r = co_await announce(reply, std::move(size_item)); !r) co_return r;
  ImportProgressItem done_item(ip::CopyDone{});
  if (auto r = co_await announce(reply, std::move(done_item)); !r) co_return r;
  auto handed = co_await hash_and_hand_over(std::move(*source), format, scope, std::move(reply), std::move(ctx),
                                            std::move(span), made);
  co_return handed;
}

asio::awaitable<std::expected<void, IoError>> bytes_impl(protocol::ImportBytes request, ProgressSender reply,
                                                         std::shared_ptr<StoreTaskContext> ctx, Span span,
                                                         TempPaths& made) {
  const std::uint64_t n = request.data.size();
  const auto& o = *ctx->options;
  // Both limits must hold for the short way, which keeps everything in memory and makes no temp
  // file. Data that is small enough but has too large an outboard takes the stream route, where
  // the outboard can go to a file.
  if (n <= o.max_data_inlined && platform::bao::outboard_size(n) <= o.max_outboard_inlined) {
    ImportProgressItem size_item(ip::Size{n});
    if (auto r = co_await announce(reply, std::move(size_item)); !r) co_return r;
    ImportProgressItem done_item(ip::CopyDone{});
    if (auto r = co_await announce(reply, std::move(done_item)); !r) co_return r;
    Bytes data = std::move(request.data);
    // The job has its own handle on the data, which leaves this one free to be moved into the
    // entry once the root is known.
    auto work = [data] { return platform::bao::compute_outboard(data.span()); };
    auto computed = co_await platform::runtime::run_blocking(std::move(work));
    ImportEntry entry{Hash(computed.root), request.format, request.scope, import_source::Memory{std::move(data)},
                      Bytes(std::move(computed.data))};
    internal::FinishImport finish{std::move(entry), std::move(reply), std::move(span)};
    FsInternalCommand command(std::move(finish));
    // Whether the send succeeds is ignored: no files were made, so a refused entry leaves nothing
    // to remove.
    auto internal = ctx->internal;
    (void)co_await internal.send(std::move(command));
    co_return std::expected<void, IoError>();
  }
  // Passed as a stream of one chunk with no receiver, so it ends right after that chunk.
  co_return co_await stream_impl(std::nullopt, std::move(request.data), request.format, request.scope, std::move(reply), std::move(ctx),
                                 std::move(span), made);
}

asio::awaitable<std::expected<void, IoError>> path_impl(protocol::ImportPathRequest request, ProgressSender reply,
                                                        std::shared_ptr<StoreTaskContext> ctx, Span span,
                                                        TempPaths& made) {
  const std::filesystem::path path = request.path;
  // A relative path would depend on the working directory of the process, and the path may be kept
  // as a reference.
  if (!path.is_absolute()) co_return std::unexpected(IoError(IoErrorKind::InvalidInput, "path must be absolute"));
  auto measure = [path]() -> std::expected<std::uint64_t, IoError> {
    struct stat link {};
    if (::lstat(path.c_str(), &link) != 0) return std::unexpected(IoError::last_os_error());
    struct stat target {};
    const bool followed = ::stat(path.c_str(), &target) == 0;
    // A regular file passes, while a directory or device named directly is refused. A link passes
    // this check even when it leads nowhere, and is dealt with by the next one.
    if (!S_ISLNK(link.st_mode) && !(followed && S_ISREG(target.st_mode))) {
      return std::unexpected(IoError(IoErrorKind::InvalidInput, "path is not a file or symlink"));
    }
    // Reached for a dangling link. errno is still the one set by stat, as nothing since then has
    // made a system call, so the requester is told that the target is missing.
    if (!followed) return std::unexpected(IoError::last_os_error());
    return static_cast<std::uint64_t>(target.st_size);
  };
  auto measured = co_await platform::runtime::run_blocking(std::move(measure));
  if (!measured) co_return std::unexpected(measured.error());
  // Measured once and used throughout: it picks the branch below, limits how much is read or
  // copied, and is the size that gets hashed.
  const std::uint64_t size = *measured;
  ImportProgressItem size_item(ip::Size{size});
  if (auto r = co_await announce(reply, std::move(size_item)); !r) co_return r;

  std::optional<ImportSource> source;
  // Comes before the mode is looked at, so a small file is read into memory even when the request
  // asks for a reference.
  if (size <= ctx->options->max_data_inlined) {
    auto read = [path, size]() -> std::expected<Bytes, IoError> {
      auto f = open_file(path, O_RDONLY);
      if (!f) return std::unexpected(f.error());
      return bao_file::file_read_prefix_bytes(*f, size);
    };
    auto bytes = co_await platform::runtime::run_blocking(std::move(read));
    if (!bytes) co_return std::unexpected(bytes.error());
    ImportProgressItem done_item(ip::CopyDone{});
    if (auto r = co_await announce(reply, std::move(done_item)); !r) co_return r;
    source = import_source::Memory{std::move(*bytes)};
  } else if (request.mode == protocol::ImportMode::TryReference) {
    // Opened now because the outboard is computed through this handle, and a file that cannot be
    // read fails the import here. The path is not added to made, since the file is not the store's
    // to delete.
    auto open = [path] { return open_file(path, O_RDONLY); };
    auto f = co_await platform::runtime::run_blocking(std::move(open));
    if (!f) co_return std::unexpected(f.error());
    source = import_source::External{path, std::move(*f), size};
  } else {
    const auto temp = options::temp_file_path(*ctx->options);
    made.push_back(temp);
    auto copy = [path, temp, size, reply, clone = ctx->clone_file, span]() -> std::expected<File, IoError> {
      auto from = open_file(path, O_RDONLY);
      if (!from) return from;
      // Opened for reading as well as writing, because the same handle is read again to compute
      // the outboard.
      auto to = open_file(temp, O_RDWR | O_CREAT | O_TRUNC);
      if (!to) return to;
      std::string outcome = "Reflinked";
      // An empty clone function and a failed clone are treated alike: the error is dropped and the
      // bytes are copied from offset 0, over whatever the attempt left.
      if (!clone || !clone(*from, *to)) {
        outcome = "Copied";
        auto copied = copy_pieces(*from, *to, size, [&](std::uint64_t offset) {
          // A plain call rather than an awaited one, as this runs in a job on the blocking pool
          // where nothing can be awaited.
          return offer(reply, ImportProgressItem(ip::CopyProgress{offset}));
        });
        if (!copied) return std::unexpected(copied.error());
      }
      LOG_TRACE_IN(span, import_log_target, "imported " + platform::error::display_path(path) + " to " +
                                               platform::error::display_path(temp) + ", " + outcome);
      return to;
    };
    auto f = co_await platform::runtime::run_blocking(std::move(copy));
    if (!f) co_return std::unexpected(f.error());
    ImportProgressItem done_item(ip::CopyDone{});
    if (auto r = co_await announce(reply, std::move(done_item)); !r) co_return r;
    source = import_source::TempFile{temp, std::move(*f), size};
  }
  co_return co_await hash_and_hand_over(std::move(*source), request.format, request.scope, std::move(reply),
                                        std::move(ctx), std::move(span), made);
}

}  // namespace

// Reads the whole source and computes its hash and outboard together. It blocks, so
// hash_and_hand_over runs it in a blocking job. On failure it leaves no file behind, because its
// caller never learns the path of an outboard that was not finished.
std::expected<ImportOutboard, IoError> compute_import_outboard(const ImportSource& source,
                                                               const options::FsStoreOptions& options,
                                                               const ProgressSender& progress) {
  const std::uint64_t size = import_source_size(source);
  const auto reader = source_reader(source);
  // Passes back the result of the offer, so a failed report can end the computation instead of
  // hashing on for nobody.
  const platform::bao::OutboardProgress on_group = [&progress](std::uint64_t offset) {
    return offer(progress, ImportProgressItem(ip::OutboardProgress{offset}));
  };
  // The size of an outboard follows from the size of the data alone, so the destination is chosen
  // before any hashing.
  if (platform::bao::outboard_size(size) > options.max_outboard_inlined) {
    const auto path = options::temp_file_path(options);
    LOG_TRACE(import_log_target, "Creating outboard file in " + platform::error::display_path(path));
    auto file = open_file(path, O_RDWR | O_CREAT | O_TRUNC);
    if (!file) return std::unexpected(file.error());
    platform::bao::FileWriter writer(file->fd());
    platform::bao::CoalescingWriter records(writer);
    auto root = platform::bao::compute_outboard(*reader, size, records, on_group);
    std::expected<void, IoError> flushed;
    // Records may still sit in the coalescing writer when the computation ends; without the flush
    // the file could lack its last ones. It is skipped when there is no root, as the file is then
    // thrown away.
    if (root) flushed = records.flush();
    if (!root || !flushed) {
      // Nothing will ever read a half-made outboard.
      remove_temp_file(path);
      return std::unexpected(!root ? root.error() : flushed.error());
    }
    // The handle closes on return and only the path goes on, which hash_and_hand_over picks up
    // from the finished entry.
    return ImportOutboard{Hash(*root), path};
  }
  LOG_TRACE(import_log_target, "Creating outboard in memory");
  // Stays empty for a blob of one chunk group, which has no outboard records, and that empty value
  // is the entry's valid outboard.
  std::vector<std::uint8_t> buffer;
  platform::bao::VecWriter writer(buffer);
  auto root = platform::bao::compute_outboard(*reader, size, writer, on_group);
  if (!root) return std::unexpected(root.error());
  return ImportOutboard{Hash(*root), Bytes(std::move(buffer))};
}

std::string_view copy_outcome_name(CopyOutcome outcome) {
  return outcome == CopyOutcome::Reflinked ? "Reflinked" : "Copied";
}

std::expected<CopyOutcome, IoError> fs_export_copy_data(const std::filesystem::path& source,
                                                        const std::filesystem::path& target, std::uint64_t size,
                                                        const api::ItemSender<protocol::ExportProgressItem>& progress,
                                                        const CloneFile& clone_file) {
  // The source is opened before the target is touched, so a missing source neither creates the
  // target nor empties an existing one.
  auto from = open_file(source, O_RDONLY);
  if (!from) return std::unexpected(from.error());
  // A target that is the source itself (its own path, or a hard link) already
  // holds the bytes: opening it for writing would truncate them away.
  struct stat have {};
  struct stat there {};
  // Device and inode together identify a file whatever name it goes by, and stat follows links, so
  // a symlink to the source is caught as well. A target that does not exist fails the stat and
  // takes the normal way.
  if (::fstat(from->fd(), &have) == 0 && ::stat(target.c_str(), &there) == 0 && have.st_dev == there.st_dev &&
      have.st_ino == there.st_ino) {
    return CopyOutcome::Copied;
  }
  // O_TRUNC drops earlier content; otherwise exporting 10 bytes over a file of 50 would leave 40
  // old bytes at the end.
  auto to = open_file(target, O_WRONLY | O_CREAT | O_TRUNC);
  if (!to) return std::unexpected(to.error());
  // A clone reports no progress at all; only the copy below does.
  if (clone_file && clone_file(*from, *to)) return CopyOutcome::Reflinked;
  auto copied = copy_pieces(*from, *to, size, [&](std::uint64_t offset) {
    return offer(progress, protocol::ExportProgressItem(protocol::export_progress::CopyProgress{offset}));
  });
  if (!copied) return std::unexpected(copied.error());
  return CopyOutcome::Copied;
}

// ---- the tasks ----

asio::awaitable<void> import_bytes(api::ImportBytesMsg msg, std::shared_ptr<StoreTaskContext> ctx) {
  const Span span = msg.span.is_none()
                        ? Span(import_log_target, "import_bytes", {{"data", std::to_string(msg.request.data.size())}})
                        : msg.span.child(import_log_target, "import_bytes", {{"data", std::to_string(msg.request.data.size())}});
  LOG_TRACE_IN(span, log_target, "ImportBytes { data: " + std::to_string(msg.request.data.size()) + " bytes, format: " +
                                     std::string(protocol::blob_format_debug(msg.request.format)) + ", scope: " +
                                     protocol::scope_debug(msg.request.scope) + " }");
  // A second handle on the requester's stream, because msg.reply is moved into the import and
  // end_import may still have an error to send.
  const ProgressSender reply = msg.reply;
  // Lives here rather than in the import coroutine, which fills it through a reference, so that
  // the list survives however that coroutine ends.
  TempPaths made;
  auto r = co_await bytes_impl(std::move(msg.request), std::move(msg.reply), std::move(ctx), span, made);
  co_await end_import(reply, std::move(r), std::move(made));
}

asio::awaitable<void> import_byte_stream(api::ImportByteStreamMsg msg, std::shared_ptr<StoreTaskContext> ctx) {
  const Span span = msg.span.is_none() ? Span(import_log_target, "import_byte_stream")
                                       : msg.span.child(import_log_target, "import_byte_stream");
  LOG_TRACE_IN(span, log_target, "ImportByteStreamRequest { format: " +
                                     std::string(protocol::blob_format_debug(msg.request.format)) + ", scope: " +
                                     protocol::scope_debug(msg.request.scope) + " }");
  const ProgressSender reply = msg.reply;
  TempPaths made;
  // There is no first chunk to put in front: everything comes from the receiver.
  auto r = co_await stream_impl(std::move(msg.updates), std::nullopt, msg.request.format, msg.request.scope, std::move(msg.reply),
                                std::move(ctx), span, made);
  co_await end_import(reply, std::move(r), std::move(made));
}

asio::awaitable<void> import_path(api::ImportPathMsg msg, std::shared_ptr<StoreTaskContext> ctx) {
  // Copied out of the request, which is moved away further down, for use as a field of the span.
  const std::string path_text = msg.request.path.string();
  const Span span = msg.span.is_none() ? Span(import_log_target, "import_path", {{"path", path_text}})
                                       : msg.span.child(import_log_target, "import_path", {{"path", path_text}});
  LOG_TRACE_IN(span, log_target, "ImportPathRequest { path: " + platform::error::debug_path(msg.request.path) +
                                     ", mode: " + protocol::import_mode_debug(msg.request.mode) + ", .. }");
  const ProgressSender reply = msg.reply;
  TempPaths made;
  auto r = co_await path_impl(std::move(msg.request), std::move(msg.reply), std::move(ctx), span, made);
  // Also runs after success. The list is then empty if the entry was handed over, and names the
  // entry's temp files if the main actor was gone.
  co_await end_import(reply, std::move(r), std::move(made));
}

}  // namespace quay_blobs::store::fs
