/*
 * Runs a blob store as one actor loop on a small runtime of its own. Requests arrive on a channel,
 * and the loop answers them itself, passes them to the metadata actor, routes them by hash to an
 * entity, or spawns a task for them. An entity's state sits in a watched cell that is loaded once
 * on demand and taken out again by `persist`, which saves partial entries and closes files.
 * Loading prepares the directories and the database and sweeps leftovers before the loop takes its
 * first request. Once the command channel closes, the entities, the tasks, the metadata actor and
 * the runtime end in that order.
 */
#include "quay-blobs/store/fs/fs.hpp"

#include <chrono>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "platform/error/overloaded.hpp"
#include "platform/runtime/select.hpp"
#include "quay-blobs/api/runtime_holder.hpp"
#include "quay-blobs/store/fs/ops.hpp"
#include "quay-blobs/util/temp_tag.hpp"

namespace quay_blobs::store::fs {

namespace {

using platform::error::IoError;
using platform::error::IoErrorKind;
using platform::error::overloaded;
using platform::log::Span;
namespace mpsc = platform::runtime::mpsc;
namespace oneshot = platform::runtime::oneshot;
namespace qutil = ::quay_blobs::util;

// Shared by the whole process: runtime workers and metadata threads of all stores draw from it, so
// two stores never produce the same thread name.
std::atomic<std::uint64_t> thread_counter{0};

hash::Hash to_hash(const Hash& h) { return hash::Hash(h.as_bytes()); }
Hash from_hash(const hash::Hash& h) { return Hash(h.as_bytes()); }
hash::HashAndFormat to_hf(const protocol::HashAndFormat& v) {
  // The cast goes by number, so both BlobFormat enums must give a format the same value.
  // Reordering one of them would change formats silently, here and in `from_hf`.
  return hash::HashAndFormat{to_hash(v.hash), static_cast<hash::BlobFormat>(v.format)};
}
protocol::HashAndFormat from_hf(const hash::HashAndFormat& v) {
  return protocol::HashAndFormat{from_hash(v.hash), static_cast<protocol::BlobFormat>(v.format)};
}

// The refusal error of a per-hash request its entity did not take. The
// portable kinds have no "resource busy": WouldBlock carries its words.
IoError refusal(const EntityTaskArg& arg) {
  if (std::holds_alternative<util::entity_manager::task_arg::Busy>(arg)) {
    return IoError(IoErrorKind::WouldBlock, "resource busy");
  }
  // Callers have already ruled out Active, so whatever is not Busy counts as a dead entity.
  return IoError(IoErrorKind::Other, "entity is dead");
}

// Names the span of one operation and tags it with the first 10 hex digits of the hash, enough to
// tell blobs apart in a log.
Span operation_span(const Span& dispatch, std::string_view name, const Hash& hash) {
  const std::string short_hash = hash.to_hex().substr(0, 10);
  // Without a dispatching request the span is a root. `persist` takes this way, since it passes an
  // empty span.
  if (dispatch.is_none()) return Span(log_target, name, {{"hash", short_hash}});
  return dispatch.child(log_target, name, {{"hash", short_hash}});
}

// The store's workers only hand messages on and wait: file work and hashing run on
// its blocking pool and the metadata on a thread of its own. One worker per core
// would wake another for nearly every hand-off (about eleven per received blob);
// two keep one that waits on a lock from holding up the rest.
constexpr std::size_t store_worker_threads = 2;

}  // namespace

// `fetch_add` returns the value before the addition, so the first thread is quay-blob-store-0. It
// may be called from several threads at once.
std::string fs_store_thread_name() {
  const std::uint64_t n = thread_counter.fetch_add(1);
  std::string name = "quay-blob-store-";
  name += std::to_string(n);
  return name;
}

// Only the sending half is kept. Code that has to wait for a change subscribes for itself, as
// `entity_load_state` does.
EntryCell::EntryCell() : storage(platform::runtime::watch::channel<bao_file::EntryStorage>(bao_file::storage::Initial{}).first) {}

// Puts the cell back to Initial, so the next `entity_load_state` reads the entry from the metadata
// again.
void EntryCell::reset() {
  bao_file::EntryStorage old = bao_file::storage::Initial{};
  storage.send_modify([&](bao_file::EntryStorage& s) { std::swap(s, old); });
  // `old` (and the files it holds) goes here, after the lock is released.
}

// ---- entry state ----

namespace {
// A queued file stays open for about this long at least. A larger value keeps more files open at
// once, a smaller one starts more jobs.
constexpr std::chrono::milliseconds close_gather_time{5};
}  // namespace

// Queues a storage whose files need only closing and returns without waiting for that. At most one
// drain job is under way per closer, however many storages come in.
void DeferredCloser::close_later(std::shared_ptr<bao_file::EntryStorage> storage) {
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(storage));
    // `exchange` yields the old flag, so `start` is true only for the call that turned it on. Push
    // and flag change under one lock, so a storage is either seen by the running job or starts a
    // new one.
    start = !std::exchange(scheduled_, true);
  }
  // The job holds a shared pointer to the closer, which therefore must itself be owned by a
  // shared_ptr and lives until the queue has drained.
  if (start) platform::runtime::spawn_blocking([self = shared_from_this()] { self->drain(); }).detach();
}

// Repeats wait, take, close until a pass finds the queue empty. Entries queued at 0 and 3 ms, for
// example, close together after about 5 ms; if no more come, the next pass ends the job.
void DeferredCloser::drain() {
  for (;;) {
    // A short wait lets the entries that go idle next join this job: blobs
    // finish many to a millisecond, and each job is a wake of the pool.
    std::this_thread::sleep_for(close_gather_time);
    std::vector<std::shared_ptr<bao_file::EntryStorage>> taken;
    {
      std::lock_guard lock(mutex_);
      if (pending_.empty()) {
        // Cleared under the same lock that saw the queue empty. Were it cleared later, an entry
        // pushed in between would find the flag set, start no job and stay open.
        scheduled_ = false;
        return;
      }
      // Swapping the whole batch out lets the lock go before any file closes, so `close_later`
      // never waits for a close.
      taken.swap(pending_);
    }
    // The files close here, as the last holders go.
  }
}

// Ends a pin, going to the blocking pool only when `finish_live` did not settle it. A true result
// makes the loader report the entry as not existing. The job refers to `pin` directly, so the
// caller must keep it alive until this returns.
asio::awaitable<bool> finish_pin(delete_set::PinGuard& pin) {
  if (pin.finish_live()) co_return false;
  co_return co_await platform::runtime::run_blocking([&pin] { return pin.finish(); });
}

// Returns once the entry is neither Initial nor Loading. The first caller to find it Initial does
// the load itself; the others wait on the cell. A waiter that wakes to Initial, after a `reset`
// for instance, takes over the load.
asio::awaitable<void> entity_load_state(const EntityContext& ctx) {
  // Subscribed before the first look at the state, so a load that ends between the look and the
  // wait still shows up as a change.
  auto rx = ctx.state->storage.subscribe();
  for (;;) {
    bool start_loading = false;
    bool loading = false;
    // The test and the step to Loading happen in one call on the cell, so two callers cannot both
    // become the loader. Returning false leaves the watchers undisturbed when nothing changed.
    ctx.state->storage.send_if_modified([&](bao_file::EntryStorage& s) {
      if (std::holds_alternative<bao_file::storage::Initial>(s)) {
        s = bao_file::storage::Loading{};
        start_loading = true;
        return true;
      }
      loading = std::holds_alternative<bao_file::storage::Loading>(s);
      return false;
    });
    if (start_loading) break;
    if (!loading) co_return;
    (void)co_await rx.changed();
  }
  const Hash& hash = ctx.hash;
  // Poisoned is the starting value so that a failed metadata read, which no branch below handles,
  // ends as Poisoned and not as a missing blob.
  bao_file::EntryStorage result = bao_file::storage::Poisoned{};
  const hash::Hash empty = hash::Hash::empty();
  // The content of the empty blob is known from its hash alone, so it needs no row, no file and no
  // pin.
  if (std::equal(empty.as_bytes().begin(), empty.as_bytes().end(), hash.as_bytes().begin())) {
    result = bao_file::empty_blob_storage();
  } else {
    // A delete of the hash while it loads must not meet a row written back
    // by the load (a partial entry found complete is stored as complete).
    delete_set::PinGuard pin(ctx.global->delete_set, ctx.global->options, hash);
    // Two layers: the outer one says whether the read worked, the inner one whether the hash has a
    // row.
    auto state = co_await meta::meta_get(ctx.global->meta, hash);
    if (state && !*state) {
      // No row: nothing on disk to look at.
      result = bao_file::storage::NonExisting{};
    } else if (state) {
      // Building the storage from the row may touch files, so it runs on the blocking pool. The
      // options are captured as a shared pointer and outlive the job.
      auto load = [hash, state = std::move(*state), options = ctx.global->options] {
        return std::make_shared<bao_file::LoadedEntry>(bao_file::entry_storage_from_state(hash, state, *options));
      };
      auto loaded_ptr = co_await platform::runtime::run_blocking(std::move(load));
      auto& loaded = *loaded_ptr;
      result = std::move(loaded.storage);
      if (loaded.store_complete) {
        // The entry may be shown as complete only if its row says so too. When the update fails,
        // the loaded storage is given up for Poisoned.
        auto stored = co_await meta::meta_update(ctx.global->meta, hash, std::move(*loaded.store_complete));
        if (!stored) result = bao_file::storage::Poisoned{};
      }
    }
    // Asked last, after a row may have been written back, so the pin covers that write. A true
    // answer overrides whatever the load found, Poisoned included.
    if (co_await finish_pin(pin)) result = bao_file::storage::NonExisting{};
  }
  // Publishes the result and wakes the callers waiting on Loading. The branches above all lead
  // here, since a cell left in Loading would keep them waiting.
  ctx.state->storage.send_modify([&](bao_file::EntryStorage& s) { s = std::move(result); });
}

// Empties the cell of an entity and deals with what it held. Storage without files is dropped, a
// complete entry goes to the closer, and a partial one has its bitfield saved before this returns.
asio::awaitable<void> persist(EntityContext ctx) {
  const Span span = operation_span(Span(), "persist", ctx.hash);
  bao_file::EntryStorage taken = bao_file::storage::Poisoned{};
  // Swaps in Poisoned, so the files have one owner from here on. Returning false keeps the swap
  // from being announced to watchers.
  ctx.state->storage.send_if_modified([&](bao_file::EntryStorage& s) {
    std::swap(s, taken);
    return false;
  });
  // A storage that holds no file has nothing to save or close.
  const auto* complete = std::get_if<bao_file::CompleteStorage>(&taken);
  // For a complete entry either part alone is enough: data kept in memory with an outboard in a
  // file still has something to close.
  const bool holds_files = std::holds_alternative<bao_file::PartialFileStorage>(taken) ||
                           (complete && (std::holds_alternative<bao_file::DataFile>(complete->data) ||
                                         std::holds_alternative<platform::fs::File>(complete->outboard)));
  if (!holds_files) co_return;
  // The contents move away here, so `complete` is good only as a yes-or-no flag from now on and
  // must not be dereferenced.
  auto held = std::make_shared<bao_file::EntryStorage>(std::move(taken));
  if (complete) {
    // Nothing to save: its files only close, and nobody waits for that.
    ctx.global->closer->close_later(std::move(held));
    co_return;
  }
  // This coroutine keeps its own reference to `held`, so dropping the job's copy would close
  // nothing. The job therefore overwrites the contents at its end, which closes the files on the
  // pool.
  auto save = [held, hash = ctx.hash, options = ctx.global->options, span] {
    if (auto* partial = std::get_if<bao_file::PartialFileStorage>(held.get())) {
      const auto path = options::bitfield_path(*options, hash);
      LOG_TRACE_IN(span, log_target, "writing bitfield for hash " + hash.to_hex() + " to " +
                                         platform::error::display_path(path));
      // A failed write is logged and goes no further: the entry is given up either way and no
      // requester waits for this result.
      if (auto r = bao_file::bao_file_sync(*partial, hash, *options); !r) {
        LOG_ERROR_IN(span, log_target, "failed to write bitfield for " + hash.to_hex() + " at " +
                                           platform::error::display_path(path) + ": " + r.error().message());
      }
    }
    // The files close here, off the store's workers.
    *held = bao_file::storage::Poisoned{};
  };
  // Awaited, unlike the closing of a complete entry, so the entity is not done before the attempt
  // to write the bitfield has ended.
  co_await platform::runtime::run_blocking(std::move(save));
}

// ---- per-hash commands ----

namespace {

// Wraps a request as the command its entity receives. Exactly one of `active` and `refuse` runs,
// and it takes the message with it, so the command can be called only once.
template <class Msg, class Active, class Refuse>
EntityManager::Command per_hash(Msg msg, std::string_view name, Span dispatch, Active active, Refuse refuse) {
  return [msg = std::move(msg), name, dispatch = std::move(dispatch), active = std::move(active),
          refuse = std::move(refuse)](EntityTaskArg arg) mutable -> asio::awaitable<void> {
    // Not a coroutine itself: it hands its pieces, by value, to the one that
    // runs, so nothing of it is needed once that has started.
    if (auto* a = std::get_if<util::entity_manager::task_arg::Active<EntityContext>>(&arg)) {
      // Made in a statement of its own because the hash is read from `msg`, which the next line
      // moves away.
      Span span = operation_span(dispatch, name, msg.request.hash);
      return active(std::move(msg), std::move(a->context), std::move(span));
    }
    return refuse(std::move(msg), refusal(arg));
  };
}

// Serves requests that are answered by a stream of items. `body` runs with the entity's context,
// while a refusal reaches the requester as a single error item.
template <class Msg, class ErrorItem>
EntityManager::Command stream_command(Msg msg, std::string_view name,
                                      asio::awaitable<void> (*body)(Msg, EntityContext)) {
  // Copied out first: the call below moves `msg` as well, and the order in which arguments are
  // evaluated is not fixed.
  Span dispatch = msg.span;
  return per_hash(
      std::move(msg), name, std::move(dispatch),
      [body](Msg m, EntityContext ctx, Span span) -> asio::awaitable<void> {
        // From here the work logs under its own operation span, a child of the request's span if
        // there was one.
        m.span = span;
        co_await body(std::move(m), std::move(ctx));
      },
      [](Msg m, IoError e) -> asio::awaitable<void> {
        // Named first: GCC 12 mishandles aggregate temporaries inside co_await.
        ErrorItem error{std::move(e)};
        typename Msg::item_type item(std::move(error));
        auto reply = m.reply;
        (void)co_await reply.send(std::move(item));
      });
}

// A refused observe sends no error item. The message is simply dropped, and its reply with it.
EntityManager::Command observe_command(api::ObserveMsg msg) {
  Span dispatch = msg.span;
  return per_hash(
      std::move(msg), "observe", std::move(dispatch),
      [](api::ObserveMsg m, EntityContext ctx, Span span) -> asio::awaitable<void> {
        m.span = span;
        co_await observe(std::move(m), std::move(ctx));
      },
      [](api::ObserveMsg, IoError) -> asio::awaitable<void> { co_return; });
}

// The answer is a single result and not a stream, so a refusal travels as the error side of
// `UnitResult`.
EntityManager::Command import_bao_command(api::ImportBaoMsg msg) {
  Span dispatch = msg.span;
  return per_hash(
      std::move(msg), "import_bao", std::move(dispatch),
      [](api::ImportBaoMsg m, EntityContext ctx, Span span) -> asio::awaitable<void> {
        m.span = span;
        co_await import_bao(std::move(m), std::move(ctx));
      },
      [](api::ImportBaoMsg m, IoError e) -> asio::awaitable<void> {
        (void)std::move(m.reply).send(protocol::UnitResult(std::unexpected(protocol::BlobApiError(std::move(e)))));
        co_return;
      });
}

}  // namespace

// ---- the main actor ----

namespace {

// What a spawned task reports when it ends. An empty `failure` means it returned normally, which
// says nothing about the answer it gave its requester.
struct TaskOutcome {
  std::optional<std::string> failure;
};

// The state of the loop. The task count and the idle waiters change only from the actor's own
// coroutine, so they need no lock; tasks report back over a channel and do not touch them.
class FsActor {
 public:
  api::RuntimeHolder runtime;
  std::optional<meta::MetaActorThread> meta_thread;
  // Optional because it can be built only once `context` exists, and because shutdown has to
  // destroy it before the rest.
  std::optional<EntityManager> entities;
  // Replies to WaitIdle requests that arrived while tasks were running.
  std::vector<oneshot::Sender<std::monostate>> idle_waiters;
  // Shared with tasks and entities. It holds a sender to the metadata actor, which shutdown has to
  // let go before that actor can end.
  std::shared_ptr<StoreTaskContext> context;
  mpsc::Receiver<api::StoreMessage> commands;
  mpsc::Receiver<FsInternalCommand> internal_commands;
  // Tasks spawned whose outcome the loop has not yet received, so a task that has just ended still
  // counts for a moment.
  std::size_t tasks = 0;
  // Unbounded, so a task that ends never waits for the loop. As the actor keeps this sender,
  // `done_rx` stays open while no task runs.
  mpsc::UnboundedSender<TaskOutcome> done_tx;
  mpsc::Receiver<TaskOutcome> done_rx;
  qutil::TempTags temp_tags;

  // Runs a body on the store's runtime and counts it. Every start must be matched by one outcome,
  // or the count never returns to zero and both WaitIdle and shutdown wait on.
  void spawn_task(asio::awaitable<void> body) {
    ++tasks;
    auto done = done_tx;
    // Body and sender are passed as parameters, not captured, so they live in the coroutine's
    // frame and survive the temporary lambda.
    platform::runtime::Handle(runtime.get()->handle())
        .spawn([](asio::awaitable<void> b, mpsc::UnboundedSender<TaskOutcome> d) -> asio::awaitable<void> {
          TaskOutcome outcome;
          // An exception becomes an outcome like any other. If it escaped, the send below would be
          // skipped and the task would count as running for good.
          try {
            co_await std::move(b);
          } catch (const std::exception& e) {
            outcome.failure = std::string("task panicked with message ") + e.what();
          } catch (...) {
            outcome.failure = "task panicked";
          }
          (void)d.send(std::move(outcome));
        }(std::move(body), std::move(done)))
        .detach();
  }

  void task_finished(const TaskOutcome& outcome) {
    --tasks;
    if (outcome.failure) LOG_ERROR(log_target, "task failed: " + *outcome.failure);
  }

  // Called after each outcome the loop receives. Waiters are answered together once the count is
  // zero, then forgotten, as a reply can be used only once.
  void answer_idle() {
    if (tasks != 0) return;
    for (auto& w : idle_waiters) (void)std::move(w).send(std::monostate{});
    idle_waiters.clear();
  }

  asio::awaitable<void> send_meta(meta::MetaCommand command) {
    (void)co_await meta::meta_send(context->meta, std::move(command));
  }

  // The manager may hand back a task that has to be run, and it is spawned here so that it counts
  // like the others for WaitIdle and shutdown.
  asio::awaitable<void> to_entity(const Hash& hash, EntityManager::Command command) {
    auto task = co_await entities->entity_send(hash, std::move(command));
    if (task) spawn_task(std::move(*task));
  }

  asio::awaitable<void> handle(api::StoreMessage message);
  asio::awaitable<void> handle_internal(FsInternalCommand command);
};

// The walk over the snapshot's blob table, stepped on the blocking pool a
// run of rows at a time (the read transaction may move between threads).
struct BlobWalk {
  // The iterator is taken from the member and not from the parameter, since it has to refer to
  // tables that live as long as the walk.
  explicit BlobWalk(meta::Snapshot s) : snapshot(std::move(s)) { walk.emplace(snapshot.tables.blobs.iter()); }
  // Declared before `walk`: members are destroyed in reverse order, so the iterator goes before
  // the snapshot it reads.
  meta::Snapshot snapshot;
  std::optional<decltype(std::declval<meta::Snapshot&>().tables.blobs.iter())> walk;
};

// Sends the blobs of one snapshot to the requester, reading on the blocking pool and sending from
// here. Later changes to the database do not show in the list.
asio::awaitable<void> list_blobs_task(meta::Snapshot snapshot, api::ListMsg msg) {
  auto state = std::make_shared<BlobWalk>(std::move(snapshot));
  for (;;) {
    auto step = [state] {
      std::vector<protocol::ListItem> items;
      bool ended = false;
      // With 2500 rows the steps yield 1024, 1024 and 452 items, and the third also meets the end.
      // With exactly 1024 rows a second, empty step is needed to notice it.
      while (!ended && items.size() < 1024) {
        auto row = state->walk->next();
        if (!row) {
          LOG_ERROR(meta::log_target, "error listing blobs: " + row.error().message());
          items.emplace_back(std::unexpected(IoError(IoErrorKind::Other, row.error().message())));
          // A read error is passed on as the last item and ends the walk; the rows before it are
          // still delivered.
          ended = true;
        } else if (!row->has_value()) {
          ended = true;
        } else {
          items.emplace_back((*row)->first);
        }
      }
      return std::make_pair(std::move(items), ended);
    };
    auto [items, ended] = co_await platform::runtime::run_blocking(std::move(step));
    for (auto& item : items) {
      auto sent = co_await msg.reply.send(std::move(item));
      // The requester has stopped listening, so the walk ends early and lets go of the snapshot.
      if (!sent) co_return;
    }
    if (ended) co_return;
  }
}

// Lives as long as the requester keeps its update channel open. As a counted task, an open batch
// also holds back WaitIdle answers and the end of shutdown.
asio::awaitable<void> batch_task(api::BatchMsg msg, protocol::Scope scope, std::shared_ptr<qutil::TempTagScope> tags,
                                 InternalSender internal) {
  LOG_TRACE(log_target, "created scope " + std::to_string(scope));
  (void)std::move(msg.reply).send(scope);
  for (;;) {
    auto update = co_await msg.updates.recv();
    if (!update) break;
    // Dropping a tag is the one update acted on; others are read and ignored.
    if (const auto* drop = std::get_if<protocol::batch::DropTempTag>(&*update)) {
      qutil::temp_tag_scope_on_drop(*tags, to_hf(drop->value));
    }
  }
  // The scope is ended by the loop, which owns the table of temporary tags, so the request goes
  // back over the internal channel.
  internal::ClearScope clear;
  clear.scope = scope;
  FsInternalCommand command(clear);
  (void)co_await internal.send(std::move(command));
}

// Routes of the metadata requests: the message becomes its command.
template <class Cmd, class Msg>
meta::MetaCommand meta_route(Msg& m) {
  // Takes the request, reply and span out of the message, which is left hollow. It fits any
  // command that has these three fields.
  Cmd c;
  c.request = std::move(m.request);
  c.tx = std::move(m.reply);
  c.span = std::move(m.span);
  return meta::MetaCommand(std::move(c));
}

// A branch either finishes its request and returns, or fills in `to_meta` or the pair of entity
// hash and command, which the end of the function sends off. The loop awaits this, so slow work
// belongs in a spawned task.
asio::awaitable<void> FsActor::handle(api::StoreMessage message) {
  LOG_TRACE(log_target, api::store_message_debug(message));
  // Plain branches, no visiting lambdas: a coroutine lambda's captures die
  // with the lambda, before its coroutine has run.
  std::optional<meta::MetaCommand> to_meta;
  std::optional<Hash> entity_hash;
  std::optional<EntityManager::Command> entity_command;
  if (auto* m = std::get_if<api::ListMsg>(&message)) {
    // The loop waits for the snapshot itself, so requests handled after this one cannot slip into
    // the list. Only the walk is left to a task.
    auto [tx, rx] = oneshot::channel<meta::Snapshot>();
    meta::cmd::TakeSnapshot take;
    take.tx = std::move(tx);
    take.span = m->span;
    meta::MetaCommand command(std::move(take));
    const auto sent = co_await meta::meta_send(context->meta, std::move(command));
    // If the metadata actor is gone, the list request is dropped without an item, and its reply
    // with it.
    if (!sent) co_return;
    auto snapshot = co_await rx.recv();
    if (!snapshot) co_return;
    spawn_task(list_blobs_task(std::move(*snapshot), std::move(*m)));
    co_return;
  } else if (auto* m2 = std::get_if<api::BatchMsg>(&message)) {
    auto [scope, tags] = qutil::temp_tags_create_scope(temp_tags);
    spawn_task(batch_task(std::move(*m2), scope, std::move(tags), context->internal));
    co_return;
  } else if (auto* m3 = std::get_if<api::BlobDeleteMsg>(&message)) {
    if (!m3->request.force) {
      // A blob a temporary tag keeps stays, though the tag came after the
      // collection that asks for this delete had marked.
      std::unordered_set<Hash> kept;
      // The format is left out on purpose of the comparison: a tag keeps its hash whatever format
      // it names.
      for (const auto& v : qutil::temp_tags_list(temp_tags)) kept.insert(from_hash(v.hash));
      // If A, B and C are to go and B is tagged, the command carries A and C. An empty list is
      // still sent, so the requester gets its answer from the metadata actor.
      std::erase_if(m3->request.hashes, [&](const Hash& h) { return kept.contains(h); });
    }
    to_meta = meta_route<meta::cmd::DeleteBlobs>(*m3);
  } else if (auto* m4 = std::get_if<api::ImportBaoMsg>(&message)) {
    // Copied before the message is moved into its command, because the hash is needed again at the
    // end to pick the entity.
    entity_hash = m4->request.hash;
    entity_command = import_bao_command(std::move(*m4));
  } else if (auto* m5 = std::get_if<api::ExportBaoMsg>(&message)) {
    entity_hash = m5->request.hash;
    entity_command = stream_command<api::ExportBaoMsg, protocol::export_bao::Error>(std::move(*m5), "export_bao", export_bao);
  } else if (auto* m6 = std::get_if<api::ExportRangesMsg>(&message)) {
    entity_hash = m6->request.hash;
    entity_command = stream_command<api::ExportRangesMsg, protocol::export_ranges::Error>(std::move(*m6), "export_ranges",
                                                                                         export_ranges);
  } else if (auto* m7 = std::get_if<api::ObserveMsg>(&message)) {
    entity_hash = m7->request.hash;
    entity_command = observe_command(std::move(*m7));
  } else if (auto* m8 = std::get_if<api::BlobStatusMsg>(&message)) {
    to_meta = meta_route<meta::cmd::QueryBlobStatus>(*m8);
  } else if (auto* m9 = std::get_if<api::ImportBytesMsg>(&message)) {
    // The three kinds of import are not routed by hash at this point; they run as tasks with the
    // shared context.
    spawn_task(import_bytes(std::move(*m9), context));
    co_return;
  } else if (auto* m10 = std::get_if<api::ImportByteStreamMsg>(&message)) {
    spawn_task(import_byte_stream(std::move(*m10), context));
    co_return;
  } else if (auto* m11 = std::get_if<api::ImportPathMsg>(&message)) {
    spawn_task(import_path(std::move(*m11), context));
    co_return;
  } else if (auto* m12 = std::get_if<api::ExportPathMsg>(&message)) {
    entity_hash = m12->request.hash;
    entity_command = stream_command<api::ExportPathMsg, protocol::export_progress::Error>(std::move(*m12), "export_path",
                                                                                         export_path);
  } else if (auto* m13 = std::get_if<api::ListTagsMsg>(&message)) {
    to_meta = meta_route<meta::cmd::ListTags>(*m13);
  } else if (auto* m14 = std::get_if<api::SetTagMsg>(&message)) {
    to_meta = meta_route<meta::cmd::SetTag>(*m14);
  } else if (auto* m15 = std::get_if<api::DeleteTagsMsg>(&message)) {
    to_meta = meta_route<meta::cmd::DeleteTags>(*m15);
  } else if (auto* m16 = std::get_if<api::RenameTagMsg>(&message)) {
    to_meta = meta_route<meta::cmd::RenameTag>(*m16);
  } else if (auto* m17 = std::get_if<api::CreateTagMsg>(&message)) {
    to_meta = meta_route<meta::cmd::CreateTag>(*m17);
  } else if (auto* m18 = std::get_if<api::ListTempTagsMsg>(&message)) {
    std::vector<protocol::HashAndFormat> out;
    for (const auto& v : qutil::temp_tags_list(temp_tags)) out.push_back(from_hf(v));
    (void)std::move(m18->reply).send(std::move(out));
    co_return;
  } else if (auto* m19 = std::get_if<api::CreateTempTagMsg>(&message)) {
    qutil::TempTag tag = qutil::temp_tags_create(temp_tags, m19->request.scope, to_hf(m19->request.value));
    // The reply's tag carries no release hook, so the count is kept for the
    // life of the store, as for a tag handed to a remote requester.
    qutil::temp_tag_leak(tag);
    (void)std::move(m19->reply).send(protocol::TempTag(m19->request.value));
    co_return;
  } else if (auto* m20 = std::get_if<api::SyncDbMsg>(&message)) {
    to_meta = meta_route<meta::cmd::SyncDb>(*m20);
  } else if (auto* m21 = std::get_if<api::WaitIdleMsg>(&message)) {
    // With nothing running the answer goes out at once. Otherwise it waits for `answer_idle`, and
    // tasks started in the meantime delay it further.
    if (tasks == 0) {
      (void)std::move(m21->reply).send(std::monostate{});
    } else {
      idle_waiters.push_back(std::move(m21->reply));
    }
    co_return;
  } else if (auto* m22 = std::get_if<api::ShutdownMsg>(&message)) {
    // Goes to the metadata actor alone. The loop here runs on until its command channel closes.
    to_meta = meta_route<meta::cmd::ShutdownDb>(*m22);
  } else if (auto* m23 = std::get_if<api::ClearProtectedMsg>(&message)) {
    to_meta = meta_route<meta::cmd::ClearProtected>(*m23);
  }
  // The branches that get here set at most one of the two, so a request is never sent both ways.
  if (to_meta) {
    // A metadata actor that has ended drops the command: its reply closes.
    (void)co_await meta::meta_send(context->meta, std::move(*to_meta));
  } else if (entity_command) {
    co_await to_entity(*entity_hash, std::move(*entity_command));
  }
}

asio::awaitable<void> refuse_import(api::ItemSender<protocol::ImportProgressItem> reply, IoError e) {
  protocol::import_progress::Error error{std::move(e)};
  protocol::ImportProgressItem item(std::move(error));
  (void)co_await reply.send(std::move(item));
}

// An import that did not become an entry leaves its temp files behind, and
// nothing else will ever read them. Once a finish has ended they are either
// at their owned places or nobody's; a refused one is nobody's at once.
asio::awaitable<void> finish_import_then_clear(ImportEntry entry, qutil::TempTag tag,
                                               api::ItemSender<protocol::ImportProgressItem> reply, EntityContext ctx) {
  // Read before the entry is moved into the finish, since the list cannot be had from it
  // afterwards.
  TempPaths temps = import_entry_temp_paths(entry);
  co_await finish_import(std::move(entry), std::move(tag), std::move(reply), std::move(ctx));
  if (!temps.empty()) co_await remove_temp_files(std::move(temps));
}

asio::awaitable<void> refuse_import_then_clear(TempPaths temps, api::ItemSender<protocol::ImportProgressItem> reply,
                                               IoError e) {
  // Removal is awaited before the refusal goes out, so a requester that sees the error does not
  // race with the cleanup.
  if (!temps.empty()) co_await remove_temp_files(std::move(temps));
  co_await refuse_import(std::move(reply), std::move(e));
}

// Takes what tasks send back to the loop: a batch scope to end, or an import that is ready to
// become an entry.
asio::awaitable<void> FsActor::handle_internal(FsInternalCommand command) {
  if (auto* clear = std::get_if<internal::ClearScope>(&command)) {
    LOG_TRACE(log_target, "ClearScope { scope: " + std::to_string(clear->scope) + " }");
    qutil::temp_tags_end_scope(temp_tags, clear->scope);
    co_return;
  }
  auto& finish = std::get<internal::FinishImport>(command);
  LOG_TRACE_IN(finish.span, log_target, "FinishImport { hash: " + finish.entry.hash.debug() + ", .. }");
  // Taken on the loop before the entity is asked. A delete without force that the loop handles
  // later finds this hash among the tags and leaves the blob alone.
  auto tag = std::make_shared<qutil::TempTag>(qutil::temp_tags_create(
      temp_tags, finish.entry.scope, to_hf(protocol::HashAndFormat{finish.entry.hash, finish.entry.format})));
  // A copy, because the entry it comes from is moved on the next line while the hash is still
  // needed to route the command.
  const Hash h = finish.entry.hash;
  auto entry = std::make_shared<ImportEntry>(std::move(finish.entry));
  auto reply = std::move(finish.reply);
  // Named first: GCC 12 destroys a capturing lambda inside co_await twice.
  EntityManager::Command command_fn = [entry, reply = std::move(reply), tag](EntityTaskArg arg) mutable -> asio::awaitable<void> {
    if (auto* a = std::get_if<util::entity_manager::task_arg::Active<EntityContext>>(&arg)) {
      return finish_import_then_clear(std::move(*entry), std::move(*tag), std::move(reply), std::move(a->context));
    }
    // The tag goes with the command: released once the refusal is sent.
    return refuse_import_then_clear(import_entry_temp_paths(*entry), std::move(reply), refusal(arg));
  };
  co_await to_entity(h, std::move(command_fn));
}

// Handles one event at a time to its end. Only a closed command channel leaves the loop; an empty
// result from another source is skipped.
asio::awaitable<void> fs_actor_run(std::unique_ptr<FsActor> a) {
  for (;;) {
    // The index of the event is the position of its source here, so the order must match the
    // branches below.
    auto ev = co_await platform::runtime::select(platform::runtime::on_recv(a->entities->notice_receiver()),
                                                 platform::runtime::on_recv(a->commands),
                                                 platform::runtime::on_recv(a->internal_commands),
                                                 platform::runtime::on_recv(a->done_rx));
    if (ev.index() == 0) {
      auto notice = std::get<0>(std::move(ev));
      if (notice) {
        auto task = a->entities->handle_notice(std::move(*notice));
        if (task) a->spawn_task(std::move(*task));
      }
    } else if (ev.index() == 1) {
      auto message = std::get<1>(std::move(ev));
      // No sender of commands is left, so no request can arrive any more and shutdown begins.
      if (!message) break;
      co_await a->handle(std::move(*message));
    } else if (ev.index() == 2) {
      auto command = std::get<2>(std::move(ev));
      if (command) co_await a->handle_internal(std::move(*command));
    } else {
      auto outcome = std::get<3>(std::move(ev));
      if (outcome) {
        a->task_finished(*outcome);
        // Checked only here, since the count falls nowhere else while the loop runs.
        a->answer_idle();
      }
    }
  }
  // Every client is gone: stop the entities, drain the tasks, let go.
  co_await a->entities->shutdown();
  a->entities.reset();
  // Tasks still hold the shared context, so the steps below have to wait for them. Failures are
  // logged as usual, but idle waiters are no longer answered.
  while (a->tasks > 0) {
    auto outcome = co_await a->done_rx.recv();
    if (!outcome) break;
    a->task_finished(*outcome);
  }
  // Gives up the actor's share of the context, and with it a sender to the metadata actor.
  a->context.reset();
  // Replacing the receivers closes both channels and drops what is still queued in them.
  a->commands = mpsc::Receiver<api::StoreMessage>();
  a->internal_commands = mpsc::Receiver<FsInternalCommand>();
  a->idle_waiters.clear();
  // The metadata actor ends now that its last sender is gone; waiting for it
  // and dropping the runtime happen off this runtime's threads.
  auto meta_thread = std::make_shared<std::optional<meta::MetaActorThread>>(std::move(a->meta_thread));
  // Moved out of the actor so that destroying the actor, which happens on a worker of this very
  // runtime, does not take the runtime down with it.
  auto runtime = std::make_shared<api::RuntimeHolder>(std::move(a->runtime));
  // The metadata thread goes first and the runtime after it. The thread is detached, since nobody
  // is left to join it.
  std::thread([meta_thread, runtime]() mutable {
    meta_thread->reset();
    runtime->release();
  }).detach();
}

}  // namespace

// Loads with the platform's own way of cloning files; the other overload lets the caller supply
// one.
asio::awaitable<std::expected<FsStore, LoadError>> fs_store_load(std::filesystem::path root) {
  co_return co_await fs_store_load(std::move(root), clone_file_system);
}

// Builds the runtime and the channels, prepares the actor on that runtime and only then sets the
// loop going. Until that has worked, the caller gets an error and no store.
asio::awaitable<std::expected<FsStore, LoadError>> fs_store_load(std::filesystem::path root, CloneFile clone_file) {
  const auto db_path = root / "blobs.db";
  auto opts = std::make_shared<const options::FsStoreOptions>(options::fs_store_options_new(root));
  platform::runtime::RuntimeOptions ro;
  ro.worker_threads = store_worker_threads;
  ro.thread_name_fn = fs_store_thread_name;
  std::unique_ptr<platform::runtime::Runtime> rt;
  // Starting worker threads can throw when the system refuses one. It is turned into a LoadError,
  // so the caller has one kind of failure to deal with.
  try {
    rt = std::make_unique<platform::runtime::Runtime>(std::move(ro));
  } catch (const std::system_error& e) {
    co_return std::unexpected(LoadError(IoError::from_errno(e.code().value())));
  }
  // Taken before the runtime moves into the actor; it is needed below to spawn both the setup and
  // the loop.
  const platform::runtime::Handle handle = rt->handle();
  auto [client, commands] = api::local_store_channel(100);
  auto [internal_tx, internal_rx] = mpsc::channel<FsInternalCommand>(100);

  // Captures nothing and takes all it needs as parameters, which the coroutine keeps in its frame
  // while it runs on the new runtime.
  auto start = [](std::filesystem::path db, std::unique_ptr<platform::runtime::Runtime> runtime,
                  mpsc::Receiver<api::StoreMessage> cmds, mpsc::Receiver<FsInternalCommand> irx, InternalSender itx,
                  std::shared_ptr<const options::FsStoreOptions> options, CloneFile clone)
      -> asio::awaitable<std::expected<std::unique_ptr<FsActor>, LoadError>> {
    auto actor = std::make_unique<FsActor>();
    actor->runtime = api::RuntimeHolder(std::move(runtime));
    std::error_code ec;
    for (const auto& [what, dir] : {std::pair<const char*, std::filesystem::path>{"creating data directory: ", options->data_dir},
                                    {"creating temp directory: ", options->temp_dir},
                                    {"creating parent directory for db file", db.parent_path()}}) {
      LOG_TRACE(log_target, std::string(what) + platform::error::display_path(dir));
      // Creates missing parents too and accepts a directory that already exists, so reopening a
      // store works. The first failure ends the load.
      std::filesystem::create_directories(dir, ec);
      if (ec) co_return std::unexpected(LoadError(IoError::from_errno(ec.value())));
    }
    auto [meta_tx, meta_rx] = mpsc::channel<meta::MetaCommand>(meta::command_channel_capacity);
    // One set shared by the metadata actor and the task context, so that pins taken during a load
    // and deletes meet in the same place.
    auto ds = std::make_shared<delete_set::DeleteSet>();
    auto meta_actor = meta::MetaActor::meta_actor_new(db, std::move(meta_rx), ds, options, options->batch);
    if (!meta_actor) co_return std::unexpected(LoadError(std::move(meta_actor.error())));
    // Before the first request: nothing is under way yet whose files it could take.
    auto* sweeping = &*meta_actor;
    (void)co_await platform::runtime::run_blocking([sweeping] { return sweeping->sweep_leftovers(); });
    actor->context = std::make_shared<StoreTaskContext>();
    actor->context->options = options;
    actor->context->meta = std::move(meta_tx);
    actor->context->internal = std::move(itx);
    actor->context->delete_set = ds;
    actor->context->clone_file = std::move(clone);
    // Started only after the sweep, which used the actor object directly; from here it belongs to
    // its own thread.
    actor->meta_thread.emplace(meta::start_meta_actor(std::move(*meta_actor), fs_store_thread_name));
    // The manager calls this to put an entity's state away. The context is copied into `persist`,
    // which therefore does not depend on the reference.
    actor->entities.emplace(actor->context, [](const EntityContext& c) { return persist(c); });
    actor->commands = std::move(cmds);
    actor->internal_commands = std::move(irx);
    auto [dtx, drx] = mpsc::unbounded_channel<TaskOutcome>();
    actor->done_tx = std::move(dtx);
    actor->done_rx = std::move(drx);
    co_return std::move(actor);
  };
  // Two layers of failure come back: the outer one if the setup task itself broke down, the inner
  // one if a step reported an error.
  auto started = co_await handle
                     .spawn(start(db_path, std::move(rt), std::move(commands), std::move(internal_rx), internal_tx, opts,
                                  std::move(clone_file)))
                     .wait();
  if (!started) co_return std::unexpected(LoadError(std::move(started.error())));
  if (!*started) co_return std::unexpected(std::move(started->error()));
  // Detached: the loop owns the actor and ends by itself once the command channel closes.
  handle.spawn(fs_actor_run(std::move(**started))).detach();
  co_return FsStore(std::move(client), std::move(internal_tx));
}

}  // namespace quay_blobs::store::fs
