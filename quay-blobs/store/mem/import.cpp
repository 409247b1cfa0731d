// Imports of whole blobs: bytes in the request, a byte stream from the
// client, a file. Each collects the bytes into one buffer, reports Size and
// CopyDone, and hands the data with its hash and outboard to the loop.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/bao/outboard.hpp"
#include "platform/fs/file.hpp"
#include "platform/runtime/runtime.hpp"
#include "quay-blobs/store/mem/mem.hpp"
#include "quay-blobs/store/mem/tasks.hpp"

namespace quay_blobs::store::mem {

namespace {

using platform::error::IoErrorKind;
namespace ip = protocol::import_progress;

// How far the buffer grows before each read of a file, and so the most that lies between two
// progress items.
constexpr std::size_t read_piece = 65536;

IoError receiver_gone() { return IoError(IoErrorKind::BrokenPipe, "the import's progress receiver is gone"); }

// Wraps the error as the result of an import. It goes to the store loop, which logs it; no error
// item is sent to the client from here.
MemTaskResult failed(IoError e) { return task_result::Import{std::unexpected(std::move(e))}; }

asio::awaitable<bool> send_progress(api::ItemSender<protocol::ImportProgressItem>& tx, protocol::ImportProgressItem item) {
  auto sent = co_await tx.send(std::move(item));
  co_return sent.has_value();
}

// Sends Size and CopyDone, then hashes the data and computes its outboard on
// the blocking pool (a large blob would hold a worker for long).
asio::awaitable<MemTaskResult> import_compute_outboard(Bytes data, protocol::BlobFormat format, protocol::Scope scope,
                                                       api::ItemSender<protocol::ImportProgressItem> progress) {
  // Both sends are awaited before the hashing starts, so an import whose client has left costs no
  // hashing.
  protocol::ImportProgressItem size(ip::Size{data.size()});
  const bool sized = co_await send_progress(progress, std::move(size));
  if (!sized) co_return failed(receiver_gone());
  protocol::ImportProgressItem copied(ip::CopyDone{});
  const bool done = co_await send_progress(progress, std::move(copied));
  if (!done) co_return failed(receiver_gone());
  // The job gets its own Bytes, because `data` is moved into the entry further down.
  auto work = [data] { return platform::bao::compute_outboard(data.span()); };
  platform::bao::Outboard outboard = co_await platform::runtime::run_blocking(std::move(work));
  MemImportEntry entry;
  entry.data = std::move(data);
  entry.outboard = Bytes(std::move(outboard.data));
  // The root comes from the bytes just hashed, not from the request, so the entry is filed under
  // what it really holds.
  entry.root = Hash(outboard.root);
  entry.format = format;
  entry.scope = scope;
  // The sender travels on with the entry: Done carries a temporary tag, and just the store loop
  // can make that once the blob is in its table.
  entry.progress = std::move(progress);
  co_return task_result::Import{std::move(entry)};
}

// The file of a path import and the buffer its reads fill, owned by the
// blocking jobs too, so an aborted import leaves them nothing dangling.
struct PathRead {
  platform::fs::File file;
  // Needs no lock, since each blocking job is awaited before the next one starts. Between jobs its
  // length is exactly the number of bytes read so far.
  std::vector<std::uint8_t> buffer;
};

}  // namespace

asio::awaitable<MemTaskResult> mem_import_bytes_task(api::ImportBytesMsg msg) {
  co_return co_await import_compute_outboard(std::move(msg.request.data), msg.request.format, msg.request.scope,
                                             std::move(msg.reply));
}

asio::awaitable<MemTaskResult> mem_import_byte_stream_task(api::ImportByteStreamMsg msg) {
  std::vector<std::uint8_t> buffer;
  for (;;) {
    std::optional<protocol::ByteStreamUpdate> update = co_await msg.updates.recv();
    // A stream that closes without End counts as cut off, so half an upload does not turn into a
    // valid blob with a different hash.
    if (!update) co_return failed(IoError(IoErrorKind::UnexpectedEof, "byte stream ended unexpectedly"));
    if (std::holds_alternative<protocol::byte_stream::End>(*update)) break;
    const Bytes& chunk = std::get<protocol::byte_stream::Chunk>(*update).data;
    buffer.insert(buffer.end(), chunk.span().begin(), chunk.span().end());
    // Carries the running total: chunks of 10 and 20 bytes report 10 and then 30.
    protocol::ImportProgressItem item(ip::CopyProgress{buffer.size()});
    const bool sent = co_await send_progress(msg.reply, std::move(item));
    if (!sent) co_return failed(receiver_gone());
  }
  // Lets go of the update channel before the hashing, as nothing after End is read.
  msg.updates = {};
  Bytes data(std::move(buffer));
  co_return co_await import_compute_outboard(std::move(data), msg.request.format, msg.request.scope,
                                             std::move(msg.reply));
}

asio::awaitable<MemTaskResult> mem_import_path_task(api::ImportPathMsg msg) {
  auto open = [path = msg.request.path]() -> std::expected<std::shared_ptr<PathRead>, IoError> {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(IoError::from_errno(errno));
    auto state = std::make_shared<PathRead>();
    state->file = platform::fs::File(fd);
    return state;
  };
  // A placeholder, needed because the result is assigned inside the try block and read after it.
  std::expected<std::shared_ptr<PathRead>, IoError> opened = std::unexpected(IoError(IoErrorKind::Other, "background task failed"));
  try {
    opened = co_await platform::runtime::run_blocking(std::move(open));
  } catch (const platform::runtime::TaskCancelled&) {
    // Turns a cancelled job into an ordinary failed import instead of letting the exception reach
    // the task wrapper.
    opened = std::unexpected(IoError(IoErrorKind::Other, "background task failed"));
  }
  if (!opened) co_return failed(std::move(opened.error()));
  std::shared_ptr<PathRead> state = std::move(*opened);
  for (;;) {
    // One job per piece gives the coroutine a chance to report progress in between, and a slow
    // client holds back the reading.
    auto read = [state]() -> std::expected<std::size_t, IoError> {
      const std::size_t at = state->buffer.size();
      // Grows by a full piece first and is cut to what arrived afterwards: at 65536, a read of
      // 1000 bytes leaves 66536. Without the cut, zeros would become part of the blob.
      state->buffer.resize(at + read_piece);
      for (;;) {
        const ssize_t n = ::read(state->file.fd(), state->buffer.data() + at, read_piece);
        // A signal interrupted the call before any byte was read, so the same place is tried
        // again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          // Saved at once, because later calls may overwrite errno.
          const int err = errno;
          state->buffer.resize(at);
          return std::unexpected(IoError::from_errno(err));
        }
        state->buffer.resize(at + static_cast<std::size_t>(n));
        return static_cast<std::size_t>(n);
      }
    };
    std::expected<std::size_t, IoError> n = co_await platform::runtime::run_blocking(std::move(read));
    if (!n) co_return failed(std::move(n.error()));
    // The end is found by a read of zero bytes rather than from a size asked beforehand, so a file
    // that grows or shrinks meanwhile is taken as it was read.
    if (*n == 0) break;
    protocol::ImportProgressItem item(ip::CopyProgress{state->buffer.size()});
    const bool sent = co_await send_progress(msg.reply, std::move(item));
    if (!sent) co_return failed(receiver_gone());
  }
  state->file.close();
  // The last job has ended by now, so nothing else uses the buffer and it can be moved out without
  // a copy.
  Bytes data(std::move(state->buffer));
  state.reset();
  co_return co_await import_compute_outboard(std::move(data), msg.request.format, msg.request.scope,
                                             std::move(msg.reply));
}

}  // namespace quay_blobs::store::mem
