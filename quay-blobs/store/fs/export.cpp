// The exports of one hash: to a path, as a verified range stream, and as
// plain byte ranges. Reads take the entry's lock for one read at a time;
// items are made on the blocking pool in bounded runs and sent from here.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/bao/encoder.hpp"
#include "platform/bao/tree.hpp"
#include "platform/error/overloaded.hpp"
#include "platform/runtime/runtime.hpp"
#include "quay-blobs/store/fs/ops.hpp"

namespace quay_blobs::store::fs {

using platform::error::IoError;
using platform::error::IoErrorKind;
using platform::log::Span;
using protocol::Bytes;
namespace dl = entry_state::data_location;
namespace ol = entry_state::outboard_location;

namespace {

// Reads of an entry's data or outboard, each under the storage's read lock.
class StorageReader final : public platform::bao::ReadAt {
 public:
  StorageReader(std::shared_ptr<EntryCell> cell, bool outboard) : cell_(std::move(cell)), outboard_(outboard) {}
  std::expected<std::size_t, IoError> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override {
    auto view = cell_->storage.borrow();
    // The outboard's count is passed on as it comes, so it may be less than asked. The data branch
    // gives either the full `buf.size()` or an error.
    if (outboard_) return bao_file::fs_data_read_at(*view, offset, buf);
    // Data is read exactly, so a short store reports its own words.
    auto bytes = bao_file::fs_data_read_bytes_at(*view, offset, buf.size());
    if (!bytes) return std::unexpected(bytes.error());
    std::copy(bytes->span().begin(), bytes->span().end(), buf.begin());
    return buf.size();
  }

 private:
  std::shared_ptr<EntryCell> cell_;
  bool outboard_;
};

// An I/O failure is unwrapped so that its own kind and system error reach the client; other
// encoder errors become InvalidData with the encoder's text.
IoError encode_failure(const platform::bao::EncodeError& e) {
  if (const auto* io = e.get_if<platform::bao::EncodeError::Io>()) return io->source;
  return IoError(IoErrorKind::InvalidData, e.message());
}

Hash to_hash(const platform::blake3::Hash& h) { return Hash(h); }
platform::blake3::Hash to_root(const Hash& h) {
  platform::blake3::Hash r;
  std::copy(h.as_bytes().begin(), h.as_bytes().end(), r.begin());
  return r;
}

// Closes a reply stream with an error. The result of the send is dropped because nothing follows
// it: callers return right afterwards.
template <class Item, class ErrorItem>
asio::awaitable<void> send_last_error(const api::ItemSender<Item>& reply, IoError e) {
  ErrorItem error{std::move(e)};
  Item item(std::move(error));
  (void)co_await announce(reply, std::move(item));
}

// Items of the verified stream made in one trip to the blocking pool: at
// most this many leaf bytes.
constexpr std::size_t run_bytes = 1 << 20;

// `finished` is set together with a closing Done or Error as the last item. The sending loop
// relies on it to know that the encoder must not be stepped again.
struct EncodedRun {
  std::vector<protocol::ExportBaoItem> items;
  bool finished = false;
};

}  // namespace

// ---- export_bao ----

asio::awaitable<void> export_bao(api::ExportBaoMsg msg, EntityContext ctx) {
  namespace eb = protocol::export_bao;
  const auto reply = msg.reply;
  co_await entity_load_state(ctx);
  // The blocking jobs hold this shared cell by value, so the entry's storage stays alive even if
  // the coroutine returns while a job is still running.
  auto cell = ctx.state;
  auto measure = [cell] {
    auto view = cell->storage.borrow();
    return bao_file::bao_file_current_size(*view);
  };
  auto size = co_await platform::runtime::run_blocking(std::move(measure));
  if (!size) {
    co_await send_last_error<protocol::ExportBaoItem, eb::Error>(reply, std::move(size.error()));
    co_return;
  }
  // Zero cannot be the true size of a blob whose hash is not the empty one, so there is nothing to
  // export and the stream ends without an item. The empty blob goes on, since zero is its real
  // size.
  if (*size == 0 && !is_empty_hash(ctx.hash)) co_return;
  LOG_TRACE(log_target, "exporting bao: " + ctx.hash.to_hex() + " " + msg.request.ranges.debug() +
                            " size=" + std::to_string(*size));
  protocol::ExportBaoItem size_item(eb::Size{*size});
  if (auto r = co_await announce(reply, std::move(size_item)); !r) {
    co_await send_last_error<protocol::ExportBaoItem, eb::Error>(reply, std::move(r.error()));
    co_return;
  }
  // Asking for no ranges is a way to learn the size: the client gets Size and Done, and no encoder
  // is built.
  if (msg.request.ranges.is_empty()) {
    protocol::ExportBaoItem done(eb::Done{});
    (void)co_await announce(reply, std::move(done));
    co_return;
  }
  // The encoder keeps its position between runs, so the steps share one instance. It has no lock
  // of its own here; what keeps it sound is that two steps never run at once.
  auto encoder = std::make_shared<platform::bao::RangeEncoder>(to_root(ctx.hash), *size, msg.request.ranges);
  auto step = [encoder, cell]() {
    EncodedRun run;
    StorageReader data(cell, false);
    StorageReader outboard(cell, true);
    std::size_t bytes = 0;
    while (bytes < run_bytes) {
      // `next` has three outcomes: empty means the stream is complete, an error ends it, and
      // otherwise it holds a parent or a leaf.
      auto next = encoder->next(data, outboard);
      if (!next) {
        run.items.emplace_back(eb::Done{});
        run.finished = true;
        break;
      }
      if (!*next) {
        // The error goes in as an ordinary last item, so the items made before it in this run are
        // still sent first.
        run.items.emplace_back(eb::Error{encode_failure(next->error())});
        run.finished = true;
        break;
      }
      if (auto* p = std::get_if<platform::bao::ParentItem>(&**next)) {
        run.items.emplace_back(eb::Parent{p->node, to_hash(p->left), to_hash(p->right)});
        // A parent counts as its two 32-byte hashes, which bounds a run made up of parents alone:
        // 1048576 / 64 = 16384 of them.
        bytes += 64;
      } else {
        auto& leaf = std::get<platform::bao::LeafItem>(**next);
        // The size must be read before the data is moved out below. The extra 1 makes even an
        // empty leaf count towards the limit. As the limit is tested before an item is made, the
        // last leaf may pass it.
        bytes += leaf.data.size() + 1;
        run.items.emplace_back(eb::Leaf{leaf.offset, Bytes(std::move(leaf.data))});
      }
    }
    return run;
  };
  // The next run is read and checked while this one is sent: at most two
  // runs are held.
  const platform::runtime::Handle handle = platform::runtime::Handle::of(co_await asio::this_coro::executor);
  auto job = handle.spawn_blocking(step);
  for (;;) {
    EncodedRun run = co_await job.join();
    // Must come after the join, as both steps use the same encoder, and before the sends, so that
    // reading overlaps with them. A finished run starts no further job.
    if (!run.finished) job = handle.spawn_blocking(step);
    for (auto& item : run.items) {
      if (auto r = co_await announce(reply, std::move(item)); !r) {
        co_await send_last_error<protocol::ExportBaoItem, eb::Error>(reply, std::move(r.error()));
        co_return;
      }
    }
    if (run.finished) co_return;
  }
}

// ---- export_ranges ----

asio::awaitable<void> export_ranges(api::ExportRangesMsg msg, EntityContext ctx) {
  namespace er = protocol::export_ranges;
  const auto reply = msg.reply;
  co_await entity_load_state(ctx);
  auto cell = ctx.state;
  auto read_bitfield = [cell] {
    auto view = cell->storage.borrow();
    return bao_file::bao_file_bitfield(*view);
  };
  // This one snapshot of size and present chunks is what the runs below are clamped to and checked
  // against; it is not read again between runs.
  auto bitfield = co_await platform::runtime::run_blocking(std::move(read_bitfield));
  LOG_TRACE(log_target, "exporting ranges: " + ctx.hash.to_hex() + " " + msg.request.ranges.debug() +
                            " size=" + (bitfield ? std::to_string(bitfield->size) : std::string("?")));
  if (!bitfield) {
    co_await send_last_error<protocol::ExportRangesItem, er::Error>(reply, std::move(bitfield.error()));
    co_return;
  }
  const std::uint64_t size = bitfield->size;
  const auto& ranges = msg.request.ranges;
  for (std::size_t i = 0; i < ranges.run_count(); ++i) {
    const auto run = ranges.run(i);
    // Clamps the run to the blob. An open end becomes `size`, and a run that starts past the end
    // shrinks to an empty one at `size`.
    const std::uint64_t start = std::min(run.start, size);
    const std::uint64_t end = std::min(run.end.value_or(size), size);
    // Widens bytes to the chunks that hold them. With size 5000 and a run from 4000 on: start 4000
    // / 1024 = 3, end 4999 / 1024 + 1 = 5, so chunks 3 and 4 are needed. Using `end - 1` keeps an
    // aligned end from pulling in the next chunk. An empty run gives the empty set, which passes
    // the check.
    const auto chunks = start < end ? protocol::ChunkRanges::range(start / platform::bao::chunk_size,
                                                                   (end - 1) / platform::bao::chunk_size + 1)
                                    : protocol::ChunkRanges();
    // Checked run by run, so data of earlier runs may already be sent when a later one turns out
    // to be missing. The message names the whole chunk range the run needs, not just the absent
    // part.
    if (!chunks.is_subset_of(bitfield->ranges)) {
      IoError missing(IoErrorKind::Other,
                      "missing range: " + chunks.debug() + ", present: " + protocol::bitfield_debug(*bitfield));
      co_await send_last_error<protocol::ExportRangesItem, er::Error>(reply, std::move(missing));
      co_return;
    }
    // Pieces of 1 KiB from the run's start, read a run of them at a time.
    std::uint64_t offset = start;
    // Lets an empty run through once, so it is answered with one zero-length Data item at `start`
    // instead of silence.
    bool first = true;
    while (first || offset < end) {
      auto read = [cell, offset, end]() -> std::expected<std::vector<protocol::ExportRangesItem>, IoError> {
        std::vector<protocol::ExportRangesItem> items;
        // The view is held for the whole trip, which the limit of 64 pieces keeps to 64 KiB of
        // reads. It is released before the items are sent, so a slow receiver does not hold the
        // lock.
        auto view = cell->storage.borrow();
        std::uint64_t at = offset;
        do {
          const std::uint64_t n = std::min<std::uint64_t>(platform::bao::chunk_size, end - at);
          auto bytes = bao_file::fs_data_read_bytes_at(*view, at, n);
          // Pieces already read in this trip are dropped with it; the client sees the error next.
          if (!bytes) return std::unexpected(bytes.error());
          items.emplace_back(er::Data{at, std::move(*bytes)});
          at += n;
        } while (at < end && items.size() < 64);
        return items;
      };
      auto items = co_await platform::runtime::run_blocking(std::move(read));
      if (!items) {
        co_await send_last_error<protocol::ExportRangesItem, er::Error>(reply, std::move(items.error()));
        co_return;
      }
      first = false;
      for (auto& item : *items) {
        // Advance before sending: the item is moved from on the next line, and its length would be
        // lost.
        offset += std::get<er::Data>(item).data.size();
        if (auto r = co_await announce(reply, std::move(item)); !r) co_return;
      }
    }
  }
}

// ---- export_path ----

namespace {

using protocol::ExportProgressItem;
namespace ep = protocol::export_progress;

// Either `inline_data` is set and `file` stays empty, or `file` names where the bytes lie. `size`
// is filled in both cases.
struct ExportSource {
  std::optional<Bytes> inline_data;
  std::filesystem::path file;
  std::uint64_t size = 0;
};

// The file work of an export, after the size item: a copy, or the owned
// file handed over to the target. Gives the state to record, if any.
struct PathWork {
  // Set for exports by reference. A plain copy leaves it empty, and then the row is not touched.
  std::optional<entry_state::EntryState> record;
  bool moved = false;          // the owned file was renamed to the target
  bool linked = false;         // the target was made a new name of the owned file
  bool release_owned = false;  // the owned name goes once the row no longer names it
};

// AlreadyThere means the target is the same inode as the owned file, under another name or the
// very same one. NotSupported makes the caller fall back to a rename.
enum class Linked { Made, AlreadyThere, NotSupported };

// Makes `target` a second name of the owned file, replacing what lies there.
// The owned name stays, so the entry stays whole until the row that names
// the target is committed. Fails with EXDEV across file systems.
std::expected<Linked, IoError> link_owned_at(const std::filesystem::path& owned, const std::filesystem::path& target) {
  struct stat have {};
  if (::stat(owned.c_str(), &have) != 0) return std::unexpected(IoError::last_os_error());
  struct stat there {};
  // This test has to precede the unlink below: if the target were the owned path itself, unlinking
  // it could remove the blob's last name. `lstat` does not follow a symlink at the target, so such
  // a link counts as something to replace, not as the file it points to.
  if (::lstat(target.c_str(), &there) == 0 && there.st_dev == have.st_dev && there.st_ino == have.st_ino) {
    return Linked::AlreadyThere;
  }
  if (::link(owned.c_str(), target.c_str()) == 0) return Linked::Made;
  // `link` does not overwrite, so an existing target is removed and the link tried once more.
  if (errno == EEXIST) {
    if (::unlink(target.c_str()) != 0) return std::unexpected(IoError::last_os_error());
    if (::link(owned.c_str(), target.c_str()) == 0) return Linked::Made;
  }
  // `errno` comes from the last `link` that failed, the first or the second. EXDEV is not among
  // these and is returned, as the caller answers it with a copy.
  if (errno == EPERM || errno == EMLINK || errno == ENOTSUP || errno == EOPNOTSUPP) return Linked::NotSupported;
  return std::unexpected(IoError::last_os_error());
}

// Whether two paths name one directory entry (not merely one file).
bool same_name(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ea;
  std::error_code eb;
  // Resolves just the parents, not the last component, so two hard links or a symlink and its file
  // remain different names. For example, "/s/x" and "/s/../s/x" are one name when "/s" is a plain
  // directory. If a parent cannot be resolved, the paths are compared as written.
  const auto da = std::filesystem::weakly_canonical(a.parent_path(), ea);
  const auto db = std::filesystem::weakly_canonical(b.parent_path(), eb);
  if (ea || eb) return a == b;
  return da / a.filename() == db / b.filename();
}

// Ends the open write batch: once this is answered, the rows written before
// it are on disk and the files they no longer name are gone.
asio::awaitable<void> commit_now(const meta::CommandSender& meta_tx, const Span& span) {
  // The reply is awaited for its timing; its value is dropped, and a command that could not be
  // sent returns at once.
  auto [reply_tx, reply_rx] = platform::runtime::oneshot::channel<protocol::UnitResult>();
  meta::cmd::SyncDb sync;
  sync.tx = std::move(reply_tx);
  sync.span = span;
  meta::MetaCommand command(std::move(sync));
  const auto sent = co_await meta::meta_send(meta_tx, std::move(command));
  if (!sent) co_return;
  (void)co_await reply_rx.recv();
}

std::expected<void, IoError> write_whole_file(const std::filesystem::path& target, const Bytes& bytes) {
  std::FILE* f = std::fopen(target.c_str(), "wb");
  if (!f) return std::unexpected(IoError::last_os_error());
  const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // Saved before `fclose`, which may overwrite it, so that a failed write is reported by its own
  // cause.
  const int err = errno;
  // `fclose` stands first in the condition so that it runs even after a failed write. Its result
  // counts too: buffered bytes may reach the file just then, and a full disk can first show up
  // here.
  if (std::fclose(f) != 0 || !ok) return std::unexpected(IoError::from_errno(ok ? errno : err));
  return {};
}

std::vector<std::filesystem::path> with_path(std::vector<std::filesystem::path> paths, const std::filesystem::path& p) {
  paths.push_back(p);
  // `unique` drops neighbours alone, so the list must be sorted first. The cut to eight comes last
  // and keeps the paths that sort first, which need not include `p`.
  std::sort(paths.begin(), paths.end(), [](const auto& a, const auto& b) { return a.compare(b) < 0; });
  paths.erase(std::unique(paths.begin(), paths.end(), [](const auto& a, const auto& b) { return a.compare(b) == 0; }),
              paths.end());
  if (paths.size() > 8) paths.resize(8);
  return paths;
}

// Takes `msg` and `ctx` by reference, so the caller has to keep both alive until this is finished.
// Failures are returned, not sent; the caller turns them into the closing item.
asio::awaitable<std::expected<void, IoError>> export_path_impl(const api::ExportPathMsg& msg, const EntityContext& ctx,
                                                               const Span& span) {
  using R = std::expected<void, IoError>;
  const auto& reply = msg.reply;
  const std::filesystem::path target = msg.request.target;
  // A relative path would depend on the working directory, and an export by reference stores the
  // path in the row for later reads.
  if (!target.is_absolute()) co_return std::unexpected(IoError(IoErrorKind::InvalidInput, "path is not absolute"));
  if (target.has_parent_path()) {
    auto make_dirs = [parent = target.parent_path()]() -> R {
      std::error_code ec;
      std::filesystem::create_directories(parent, ec);
      if (ec) return std::unexpected(IoError::from_errno(ec.value()));
      return {};
    };
    if (auto r = co_await platform::runtime::run_blocking(std::move(make_dirs)); !r) co_return r;
  }
  entry_state::Complete state;
  // The empty blob needs no row: its content is known from the hash, so it can be exported from a
  // store that has no entry for it.
  if (is_empty_hash(ctx.hash)) {
    state = entry_state::Complete{dl::Inline{Bytes()}, ol::NotNeeded{}};
  } else {
    auto got = co_await meta::meta_get(ctx.global->meta, ctx.hash, span);
    if (!got) co_return std::unexpected(got.error());
    if (!*got) co_return std::unexpected(IoError(IoErrorKind::NotFound, "no entry found"));
    auto* complete = std::get_if<entry_state::Complete>(&**got);
    if (!complete) co_return std::unexpected(IoError(IoErrorKind::InvalidInput, "cannot export partial entry"));
    state = std::move(*complete);
  }
  LOG_TRACE_IN(span, log_target, "exporting " + ctx.hash.to_hex() + " to " + platform::error::display_path(target));
  ExportSource source;
  if (const auto* i = std::get_if<dl::Inline>(&state.data_location)) {
    source.inline_data = i->bytes;
    source.size = i->bytes.size();
  } else if (const auto* o = std::get_if<dl::Owned>(&state.data_location)) {
    source.file = options::data_path(*ctx.global->options, ctx.hash);
    source.size = o->size;
  } else {
    const auto& e = std::get<dl::External>(state.data_location);
    // The first path is the one used; the others are not tried if it fails.
    if (e.paths.empty()) co_return std::unexpected(IoError(IoErrorKind::NotFound, "no external data path"));
    source.file = e.paths.front();
    source.size = e.size;
  }
  ExportProgressItem size_item(ep::Size{source.size});
  if (auto r = co_await announce(reply, std::move(size_item)); !r) co_return r;

  // Inline bytes have no file to refer to, so the mode makes no difference here: the target is
  // written out and the row stays as it is.
  if (source.inline_data) {
    auto write = [target, bytes = *source.inline_data] { return write_whole_file(target, bytes); };
    if (auto r = co_await platform::runtime::run_blocking(std::move(write)); !r) co_return r;
  } else {
    const bool reference = msg.request.mode == protocol::ImportMode::TryReference;
    const bool owned = std::holds_alternative<dl::Owned>(state.data_location);
    // Runs on the blocking pool, hence the captures by value. It does file work and reports what
    // to record; the row itself is changed afterwards, back in the coroutine.
    auto work = [target, source, state, reference, owned, reply, clone = ctx.global->clone_file,
                 span]() -> std::expected<PathWork, IoError> {
      PathWork out;
      if (!reference) {
        auto outcome = fs_export_copy_data(source.file, target, source.size, reply, clone);
        if (!outcome) return std::unexpected(outcome.error());
        LOG_TRACE_IN(span, log_target, "exported " + platform::error::display_path(source.file) + " to " +
                                           platform::error::display_path(target) + ", " +
                                           std::string(copy_outcome_name(*outcome)));
        return out;
      }
      // The source is outside the store and not its to move or link, so the target gets a copy and
      // joins the list of paths.
      if (!owned) {
        auto outcome = fs_export_copy_data(source.file, target, source.size, reply, clone);
        if (!outcome) return std::unexpected(outcome.error());
        LOG_TRACE_IN(span, log_target, "exported " + platform::error::display_path(source.file) + " also to " +
                                           platform::error::display_path(target) + ", " +
                                           std::string(copy_outcome_name(*outcome)));
        const auto& e = std::get<dl::External>(state.data_location);
        out.record = entry_state::Complete{dl::External{with_path(e.paths, target), e.size}, state.outboard_location};
        return out;
      }
      // The target is linked first and the owned name released only after
      // the commit: a crash at any point leaves a row naming a file that is
      // there. Without hard links the owned file is renamed.
      auto linked = link_owned_at(source.file, target);
      if (linked && *linked == Linked::Made) {
        out.linked = true;
        out.release_owned = true;
      } else if (linked && *linked == Linked::AlreadyThere) {
        // The two names already share one file, for instance when an earlier export linked it but
        // its row was not recorded. `linked` stays false, so a failed row update does not remove a
        // target that was there before. If the target is the owned path itself, releasing it would
        // delete the data the new row names.
        out.release_owned = !same_name(source.file, target);
      } else if (linked) {
        if (std::rename(source.file.c_str(), target.c_str()) != 0) return std::unexpected(IoError::last_os_error());
        // The rename has already taken the owned name away, so nothing is left to release.
        out.moved = true;
      } else if (linked.error().raw_os_error() == EXDEV) {
        // A hard link cannot cross file systems, so the bytes are copied and the owned file is
        // released after the commit.
        auto outcome = fs_export_copy_data(source.file, target, source.size, reply, clone);
        if (!outcome) return std::unexpected(outcome.error());
        out.release_owned = true;
      } else {
        return std::unexpected(linked.error());
      }
      // Just the data changes place; the outboard location is carried over unchanged.
      out.record = entry_state::Complete{dl::External{{target}, source.size}, state.outboard_location};
      return out;
    };
    auto done = co_await platform::runtime::run_blocking(std::move(work));
    if (!done) co_return std::unexpected(done.error());
    if (done->record) {
      auto stored = co_await meta::meta_update(ctx.global->meta, ctx.hash, std::move(*done->record), span);
      if (!stored) {
        // The flags say how to undo the file work: a link made here is removed, a rename is
        // reversed. Either way the caller gets the row update's error, and a failed move back is
        // just logged.
        if (done->linked) {
          // The entry still names the owned file, which is still there.
          auto unlink_target = [target] { (void)::unlink(target.c_str()); };
          co_await platform::runtime::run_blocking(std::move(unlink_target));
        }
        if (done->moved) {
          // The entry still names the owned file: put it back.
          auto back = [from = target, to = source.file]() -> R {
            if (std::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(IoError::last_os_error());
            return {};
          };
          if (auto r = co_await platform::runtime::run_blocking(std::move(back)); !r) {
            LOG_ERROR_IN(span, log_target, "failed to move " + platform::error::display_path(target) + " back to " +
                                               platform::error::display_path(source.file) + ": " + r.error().message());
          }
        }
        co_return std::unexpected(stored.error());
      }
      if (done->release_owned) {
        // Marked after the row update has succeeded, because until then the entry still needs the
        // owned file. Just the data part is marked, as the new row keeps its outboard.
        ctx.global->delete_set->add(ctx.hash, delete_set::BlobFilePart::Data);
        co_await commit_now(ctx.global->meta, span);
      }
    }
  }
  // Sent last, so for an owned blob exported by reference the client sees Done after the wait for
  // the commit.
  ExportProgressItem done_item(ep::Done{});
  if (auto r = co_await announce(reply, std::move(done_item)); !r) co_return r;
  co_return R();
}

}  // namespace

// Runs the export and turns a failure into the closing Error item. That includes a failed send of
// Size or Done, for which the error is still tried once. `msg`, `ctx` and `span` live in this
// frame, which keeps the references passed on valid.
asio::awaitable<void> export_path(api::ExportPathMsg msg, EntityContext ctx) {
  LOG_TRACE(log_target, protocol::request_debug(msg.request));
  co_await entity_load_state(ctx);
  const Span span = msg.span;
  auto r = co_await export_path_impl(msg, ctx, span);
  if (!r) {
    ep::Error error{std::move(r.error())};
    ExportProgressItem item(std::move(error));
    (void)co_await announce(msg.reply, std::move(item));
  }
}

}  // namespace quay_blobs::store::fs
