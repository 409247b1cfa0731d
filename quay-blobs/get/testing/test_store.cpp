/*
 * An in-memory blob store for tests, run as an actor that reads messages from one channel. The
 * actor records each request, answers observe and shutdown itself, and gives every export and
 * import a task of its own. All of them share one State, whose mutex guards the blob map, the
 * counters and the blobs' contents; it is held for short steps and not across a wait. Each
 * transfer copies the fault settings when it starts, so a test must set them before the request is
 * taken on.
 */
#include "quay-blobs/get/testing/test_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/bao/encoder.hpp"
#include "platform/bao/outboard.hpp"
#include "platform/bao/tree.hpp"
#include "platform/error/overloaded.hpp"
#include "quay-blobs/protocol/bitfield.hpp"

namespace quay_blobs::get::testing {

using namespace quay_blobs::api;  // NOLINT: the message vocabulary
using platform::error::IoError;
using platform::error::IoErrorKind;
using State = TestStore::State;

// The blob owns its descriptor, and a negative one means the content is in `data`. Tasks share the
// blob by pointer, so the file stays open until the last of them lets go, even if the map entry
// has been replaced.
TestBlob::~TestBlob() {
  if (fd >= 0) ::close(fd);
}

namespace {

// Reads of a blob's content, wherever it lies.
struct ContentReader {
  explicit ContentReader(const TestBlob& b) : mem(b.data), file(b.fd) {}
  // Both readers are built whatever the blob's kind, and the choice is made here. Pass the same
  // blob the reader was built from.
  platform::bao::ReadAt& get(const TestBlob& b) {
    if (b.fd >= 0) return file;
    return mem;
  }
  platform::bao::MemReader mem;
  platform::bao::FileReader file;
};

// Returns the root through `hash`. Everything is marked present with an unbounded range;
// add_partial narrows it afterwards.
std::shared_ptr<TestBlob> make_blob(std::span<const std::uint8_t> bytes, Hash& hash) {
  auto ob = platform::bao::compute_outboard(bytes);
  hash = Hash(ob.root);
  auto blob = std::make_shared<TestBlob>();
  blob->size = bytes.size();
  blob->data.assign(bytes.begin(), bytes.end());
  blob->outboard = std::move(ob.data);
  blob->present = ChunkRanges::all();
  return blob;
}

// Tests for containment rather than equality, so both the unbounded range of an added blob and the
// exact chunks gathered by an import count as complete.
bool is_complete(const TestBlob& b) {
  return b.present.contains_range(0, platform::bao::chunk_count(b.size));
}

// A null pointer stands for an unknown hash and gives size 0 with no chunks.
protocol::Bitfield bitfield_of(const std::shared_ptr<TestBlob>& b) {
  if (!b) return protocol::Bitfield{0, ChunkRanges{}};
  if (is_complete(*b)) return protocol::Bitfield::complete(b->size);
  return protocol::bitfield_from_ranges(b->present, b->size);
}

// False means the item could not be sent, and the export then stops, since nobody is left to read
// the rest.
template <class T>
asio::awaitable<bool> put(ItemSender<T>& tx, T item) {
  auto r = co_await tx.send(std::move(item));
  co_return r.has_value();
}

// Sends Size, then the encoder's parents and leaves, then Done; an Error item takes the place of
// whatever would have followed. The shared pointer keeps the blob alive for the whole export.
asio::awaitable<void> export_task(std::shared_ptr<State> st, ExportBaoMsg m) {
  std::shared_ptr<TestBlob> blob;
  TestStore::Faults faults;
  {
    std::lock_guard lock(st->m);
    auto it = st->blobs.find(m.request.hash);
    if (it != st->blobs.end()) blob = it->second;
    faults = st->faults;
  }
  if (!blob) {
    ExportBaoItem missing(export_bao::Error{IoError(IoErrorKind::NotFound, "hash not found")});
    (void)co_await put(m.reply, std::move(missing));
    co_return;
  }
  ExportBaoItem size(export_bao::Size{blob->size});
  const bool sized = co_await put(m.reply, std::move(size));
  if (!sized) co_return;
  if (faults.export_error_after_size) {
    ExportBaoItem failed(export_bao::Error{IoError(IoErrorKind::Other, "disk on fire")});
    (void)co_await put(m.reply, std::move(failed));
    co_return;
  }
  platform::bao::RangeEncoder encoder(m.request.hash.as_bytes(), blob->size, m.request.ranges);
  for (;;) {
    std::optional<std::expected<platform::bao::EncodedItem, platform::bao::EncodeError>> next;
    {
      // Locked for one item at a time, because an import may be writing the same blob. The lock
      // must be gone before the send below: that can suspend, and the coroutine may resume on
      // another thread, which must not unlock this mutex.
      std::lock_guard lock(st->m);
      ContentReader data(*blob);
      platform::bao::MemReader outboard(blob->outboard);
      next = encoder.next(data.get(*blob), outboard);
    }
    // An empty optional is the normal end of the encoding; a held error is a failed step, reported
    // as InvalidData.
    if (!next) break;
    if (!*next) {
      ExportBaoItem failed(export_bao::Error{IoError(IoErrorKind::InvalidData, next->error().message())});
      (void)co_await put(m.reply, std::move(failed));
      co_return;
    }
    ExportBaoItem item = std::visit(
        platform::error::overloaded{
            [](platform::bao::ParentItem& p) -> ExportBaoItem {
              return export_bao::Parent{p.node, Hash(p.left), Hash(p.right)};
            },
            [&](platform::bao::LeafItem& l) -> ExportBaoItem {
              // The bit is flipped after the encoder has produced the leaf, so the hashes sent
              // with it no longer match and a verifying receiver must refuse it.
              if (faults.corrupt_leaf_at == l.offset && !l.data.empty()) l.data[0] ^= 1;
              return export_bao::Leaf{l.offset, protocol::Bytes(std::move(l.data))};
            },
        },
        **next);
    const bool sent = co_await put(m.reply, std::move(item));
    if (!sent) co_return;
  }
  ExportBaoItem done(export_bao::Done{});
  (void)co_await put(m.reply, std::move(done));
}

// Counts an import as active from when the actor takes it on until its task ends.
struct ActiveImport {
  std::shared_ptr<State> st;
  // Only the decrement is here; the actor does the increment before it starts the task. As a
  // destructor it also covers early returns and exceptions.
  ~ActiveImport() {
    std::lock_guard lock(st->m);
    --st->active_imports;
  }
};

asio::awaitable<void> import_task(std::shared_ptr<State> st, ImportBaoMsg m) {
  // Declared before any lock is taken, so that unwinding releases the lock first. In the other
  // order the destructor would lock a mutex its own thread already holds.
  ActiveImport active{st};
  const Hash hash = m.request.hash;
  const std::uint64_t size = m.request.size;
  TestStore::Faults faults;
  std::shared_ptr<TestBlob> blob;
  {
    std::lock_guard lock(st->m);
    ++st->imports;
    faults = st->faults;
    auto& slot = st->blobs[hash];
    // A blob of the same size is kept, so a second import adds to the chunks already present. A
    // different size starts again with an empty blob.
    if (!slot || slot->size != size) {
      slot = std::make_shared<TestBlob>();
      slot->size = size;
      // The comparison is strict: a blob of exactly the threshold size stays in memory.
      if (!st->import_dir.empty() && size > st->file_threshold) {
        const std::string path = st->import_dir + "/import-" + std::to_string(st->files++);
        slot->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // Giving the file its full length at once lets leaves be written at their own offsets, and
        // unwritten parts read as zeros.
        if (slot->fd < 0 || ::ftruncate(slot->fd, static_cast<off_t>(size)) != 0) {
          throw std::runtime_error("cannot make an import file in " + st->import_dir);
        }
      } else {
        slot->data.assign(size, 0);
      }
      slot->outboard.assign(platform::bao::outboard_size(size), 0);
    }
    // `slot` refers into the map and may be used only under the lock. The copied pointer lets this
    // import go on writing its own blob even if another import replaces the entry.
    blob = slot;
  }
  std::size_t taken = 0;
  while (auto run = co_await m.updates.recv()) {
    for (const auto& item : *run) {
      // Checked before an item is counted: with a value of 2, two items are stored and the arrival
      // of the third ends the task, leaving the reply unanswered.
      if (faults.give_up_import_after && taken == *faults.give_up_import_after) co_return;
      ++taken;
      if (faults.import_item_delay.count() > 0) {
        asio::steady_timer slow(co_await asio::this_coro::executor, faults.import_item_delay);
        co_await slow.async_wait(asio::use_awaitable);
      }
      // Taken only after the delay above, so a slowed import does not block the other tasks while
      // it waits.
      std::lock_guard lock(st->m);
      ++st->items;
      if (auto* p = std::get_if<bao_import::Parent>(&item)) {
        // Nodes that are not persisted have no place in the outboard, so their hashes are dropped.
        if (platform::bao::node_is_persisted(p->node, size)) {
          // A stored pair takes 64 bytes, the left hash and then the right. Index 3 starts at byte
          // 192, with its right hash at 224.
          const std::uint64_t at = platform::bao::pre_order_index(p->node, size) * 64;
          std::copy(p->left.as_bytes().begin(), p->left.as_bytes().end(), blob->outboard.begin() + at);
          std::copy(p->right.as_bytes().begin(), p->right.as_bytes().end(), blob->outboard.begin() + at + 32);
        }
      } else if (auto* l = std::get_if<bao_import::Leaf>(&item)) {
        if (blob->fd >= 0) {
          platform::bao::FileWriter out(blob->fd);
          if (!out.write_at(l->offset, l->data.span())) throw std::runtime_error("cannot write an import file");
        } else {
          std::copy(l->data.span().begin(), l->data.span().end(), blob->data.begin() + l->offset);
        }
        // The end is rounded up so that a short last chunk counts. With 1024-byte chunks, 100
        // bytes at offset 16384 give first 16 and end 17. An empty leaf at offset 0 gives end 0,
        // which the maximum raises to 1, so the empty blob can become complete.
        const std::uint64_t first = l->offset / platform::bao::chunk_size;
        const std::uint64_t end = (l->offset + l->data.size() + platform::bao::chunk_size - 1) / platform::bao::chunk_size;
        blob->present |= ChunkRanges::range(first, std::max(end, first + 1));
      }
    }
  }
  // Both faults act after the items were stored, so the blob can be complete although the caller
  // gets no answer or an error.
  if (faults.drop_import_reply) co_return;
  if (faults.import_error) {
    (void)m.reply.send(std::unexpected(protocol::BlobApiError::io(IoErrorKind::Other, "disk full")));
    co_return;
  }
  (void)m.reply.send({});
}

// Messages are taken in order, and each is recorded before it is handled, so requests() also lists
// those left unanswered. Transfers run beside the loop, so a slow one does not hold up later
// messages.
asio::awaitable<void> run(std::shared_ptr<State> st, ItemReceiver<StoreMessage> rx) {
  const auto ex = co_await asio::this_coro::executor;
  while (auto msg = co_await rx.recv()) {
    {
      std::lock_guard lock(st->m);
      st->requests.push_back(request_debug(message_request(*msg)));
    }
    if (auto* exp = std::get_if<ExportBaoMsg>(&*msg)) {
      asio::co_spawn(ex, export_task(st, std::move(*exp)), asio::detached);
    } else if (auto* imp = std::get_if<ImportBaoMsg>(&*msg)) {
      {
        std::lock_guard lock(st->m);
        // Counted before the task is spawned; otherwise imports_done could see zero for an import
        // that was accepted but had not started.
        ++st->active_imports;
      }
      asio::co_spawn(ex, import_task(st, std::move(*imp)), asio::detached);
    } else if (auto* obs = std::get_if<ObserveMsg>(&*msg)) {
      protocol::Bitfield b;
      {
        std::lock_guard lock(st->m);
        auto it = st->blobs.find(obs->request.hash);
        b = bitfield_of(it == st->blobs.end() ? nullptr : it->second);
      }
      (void)obs->reply.try_send(std::move(b));
    } else if (auto* down = std::get_if<ShutdownMsg>(&*msg)) {
      (void)down->reply.send(std::monostate{});
      // Ends the loop and drops the receiver; transfers already spawned carry on with their share
      // of the state.
      co_return;
    }
    // Anything else is dropped unanswered.
  }
}

}  // namespace

Hash TestStore::add(std::span<const std::uint8_t> bytes) {
  Hash hash;
  auto blob = make_blob(bytes, hash);
  std::lock_guard lock(state_->m);
  state_->blobs[hash] = std::move(blob);
  return hash;
}

// The outboard stays whole and only the content and the present ranges are cut down, so the chunks
// that are kept can still be proved against the root.
Hash TestStore::add_partial(std::span<const std::uint8_t> bytes, const ChunkRanges& present) {
  Hash hash;
  auto blob = make_blob(bytes, hash);
  blob->present = present & ChunkRanges::range(0, platform::bao::chunk_count(bytes.size()));
  // What is absent is really absent.
  std::vector<std::uint8_t> kept(blob->data.size(), 0);
  for (std::size_t i = 0; i < blob->present.run_count(); ++i) {
    const auto run = blob->present.run(i);
    const std::uint64_t lo = run.start * platform::bao::chunk_size;
    // Clamped to the blob's length, since the last chunk may be short: with 1024-byte chunks,
    // chunk 2 of a 2500-byte blob covers bytes 2048 to 2500. An open-ended run is cut at the same
    // place.
    const std::uint64_t hi = std::min<std::uint64_t>(run.end.value_or(~0ull / 2048) * platform::bao::chunk_size, bytes.size());
    std::copy(bytes.begin() + lo, bytes.begin() + hi, kept.begin() + lo);
  }
  blob->data = std::move(kept);
  std::lock_guard lock(state_->m);
  state_->blobs[hash] = std::move(blob);
  return hash;
}

// The content is read from the file in place and `data` stays empty, so the file must not change
// while the store uses it. The blob owns the descriptor from the start, so the throws below close
// it.
Hash TestStore::add_file(const std::string& path) {
  auto blob = std::make_shared<TestBlob>();
  blob->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (blob->fd < 0 || ::fstat(blob->fd, &st) != 0) throw std::runtime_error("cannot open " + path);
  blob->size = static_cast<std::uint64_t>(st.st_size);
  blob->outboard.assign(platform::bao::outboard_size(blob->size), 0);
  platform::bao::FileReader data(blob->fd);
  platform::bao::VecWriter outboard(blob->outboard);
  auto root = platform::bao::compute_outboard(data, blob->size, outboard);
  if (!root) throw std::runtime_error("cannot read " + path);
  blob->present = ChunkRanges::all();
  const Hash hash(*root);
  std::lock_guard lock(state_->m);
  state_->blobs[hash] = std::move(blob);
  return hash;
}

// Affects blobs whose storage is created after this call; existing ones stay where they are.
void TestStore::import_to_files(std::string dir, std::uint64_t threshold) {
  std::lock_guard lock(state_->m);
  state_->import_dir = std::move(dir);
  state_->file_threshold = threshold;
}

// The actor holds its own share of the state, so it can run on after the TestStore object is gone.
BlobStoreClient TestStore::start(asio::any_io_executor ex, std::size_t capacity) {
  auto channel = local_store_channel(capacity);
  asio::co_spawn(ex, run(state_, std::move(channel.second)), asio::detached);
  return std::move(channel.first);
}

std::optional<std::vector<std::uint8_t>> TestStore::complete_bytes(const Hash& hash) const {
  std::lock_guard lock(state_->m);
  auto it = state_->blobs.find(hash);
  if (it == state_->blobs.end() || !is_complete(*it->second)) return std::nullopt;
  return it->second->data;
}

// An unknown hash and a blob with no chunks both give empty ranges.
ChunkRanges TestStore::present(const Hash& hash) const {
  std::lock_guard lock(state_->m);
  auto it = state_->blobs.find(hash);
  return it == state_->blobs.end() ? ChunkRanges{} : it->second->present;
}

std::size_t TestStore::imports() const {
  std::lock_guard lock(state_->m);
  return state_->imports;
}

std::size_t TestStore::items_imported() const {
  std::lock_guard lock(state_->m);
  return state_->items;
}

asio::awaitable<void> TestStore::imports_done(BlobStoreClient client) const {
  // A round trip through the actor: every import sent earlier is taken on by now.
  ObserveRequest probe{Hash()};
  auto answer = co_await client.server_streaming(std::move(probe), 1);
  // The answer's content is ignored; its arrival shows that the actor has passed all earlier
  // messages. The probe itself also appears in requests().
  if (answer) (void)co_await answer->recv();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    {
      std::lock_guard lock(state_->m);
      if (state_->active_imports == 0) co_return;
    }
    // Waits with the mutex released, because the imports need it to make progress and to lower the
    // count.
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

std::vector<std::string> TestStore::requests() const {
  std::lock_guard lock(state_->m);
  return state_->requests;
}

}  // namespace quay_blobs::get::testing
