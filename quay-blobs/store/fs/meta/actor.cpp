/*
 * Runs the single consumer of the metadata command channel, and gives clients the coroutines that
 * send commands to it and await replies. The run loop receives one command, looks at its class,
 * and either handles it alone (top-level) or puts it back in the look-ahead slot and opens a read
 * or write batch that takes it out again. A batch goes on until its count or time limit, or until
 * a command arrives that may not join it; that command waits in the slot for the next pass.
 * Deletes queued during a write batch touch files only after its commit. The first failure ends
 * the loop, which closes the database and drops the receiver.
 */
#include "quay-blobs/store/fs/meta/actor.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/error/overloaded.hpp"
#include "quay-blobs/error/traced_error.hpp"
#include "quay-blobs/store/fs/util/stop_point.hpp"
#include "quay-blobs/store/fs/util/wait.hpp"

namespace quay_blobs::store::fs::meta {

namespace {
using platform::error::IoErrorKind;
using platform::error::overloaded;
using platform::log::Span;
using Clock = std::chrono::steady_clock;

// Without a parent the span starts a trace of its own; otherwise it nests under the requester's
// span. Either way `op` carries the unit label, such as "t2".
Span tx_span(const Span& parent, std::string label) {
  if (parent.is_none()) return Span(log_target, "tx", {{"op", label}});
  return parent.child(log_target, "tx", {{"op", label}});
}

// "w12": the class letter and the unit-of-work number.
std::string label_of(char kind, std::uint64_t n) {
  std::string out(1, kind);
  out += std::to_string(n);
  return out;
}

// The rule is lopsided: reads may join a write batch, but a write never joins a read batch. Set,
// Get, Set share one write batch, while Get, Get, Set make a read batch of two and then a write
// batch. A top-level command belongs to neither, so it ends whichever batch is open.
bool belongs(CommandClass batch, CommandClass c) {
  if (batch == CommandClass::ReadOnly) return c == CommandClass::ReadOnly;
  return c == CommandClass::ReadOnly || c == CommandClass::ReadWrite;
}
}  // namespace

// ---- look-ahead receiver ----

asio::awaitable<std::optional<MetaCommand>> LookaheadReceiver::recv_with_lookahead() {
  if (slot_) {
    std::optional<MetaCommand> c = std::move(slot_);
    // Moving out of an optional leaves it engaged, so without the reset the next call would hand
    // out an emptied command.
    slot_.reset();
    co_return c;
  }
  co_return co_await rx_.recv();
}

// Holds one command at most and would overwrite a waiting one. Both callers have just emptied the
// slot or found it empty.
void LookaheadReceiver::put_back(MetaCommand command) { slot_.emplace(std::move(command)); }

// A command in the slot is taken without looking at the deadline, so the command that opened a
// batch is handled even if the time limit is tiny. Commands from the channel are taken only while
// the deadline lies ahead.
asio::awaitable<std::optional<MetaCommand>> LookaheadReceiver::recv_matching(CommandClass batch,
                                                                             Clock::time_point deadline) {
  std::optional<MetaCommand> next;
  if (slot_) {
    next = std::move(slot_);
    slot_.reset();
  } else {
    for (;;) {
      if (Clock::now() >= deadline) co_return std::nullopt;
      if (auto taken = rx_.try_take()) {
        next = std::move(*taken);
        break;
      }
      // Only the wait races the deadline; taking happens above, so a command
      // that arrives as the deadline passes stays in the channel.
      using namespace asio::experimental::awaitable_operators;
      // The timer is rebuilt on each pass but from the same absolute deadline, so repeated
      // wake-ups do not lengthen the batch.
      asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
      // The wait takes nothing itself: if it wins (index 0), the loop goes round and try_take
      // fetches the command. Index 1 is the timer.
      auto won = co_await (util::wait_any(rx_) || timer.async_wait(asio::use_awaitable));
      if (won.index() == 1) co_return std::nullopt;
    }
  }
  // An empty value ends the batch just as the deadline does. If the channel has closed, the run
  // loop learns of it from its own next receive.
  if (!next) co_return std::nullopt;
  if (!belongs(batch, next->command_class())) {
    put_back(std::move(*next));
    co_return std::nullopt;
  }
  co_return next;
}

// ---- creation ----

MetaActor::MetaActor(platform::kv::Database db, CommandReceiver commands, delete_set::DeleteSetHandle delete_set,
                     std::shared_ptr<const options::FsStoreOptions> paths, options::BatchOptions limits)
    : db_(std::move(db)),
      commands_(std::move(commands)),
      delete_set_(std::move(delete_set)),
      paths_(std::move(paths)),
      limits_(limits),
      now_([] { return std::chrono::system_clock::now(); }) {}

MetaActor::MetaActor(MetaActor&&) noexcept = default;
MetaActor& MetaActor::operator=(MetaActor&&) noexcept = default;
// Covers an actor that is dropped without running. After a run the database is already closed and
// this does nothing.
MetaActor::~MetaActor() { close_database(); }

std::expected<MetaActor, ActorError> MetaActor::meta_actor_new(
    const std::filesystem::path& db_path, CommandReceiver commands, delete_set::DeleteSetHandle delete_set,
    std::shared_ptr<const options::FsStoreOptions> paths, options::BatchOptions limits) {
  LOG_DEBUG(log_target, "creating or opening meta database at " + platform::error::display_path(db_path));
  auto db = platform::kv::Database::open(db_path);
  if (!db) {
    // Looked at before the general mapping, which moves the error away, so that an old file format
    // gets a message telling the user what to do.
    if (auto version = db.error().old_format_version()) {
      IoError io(IoErrorKind::Other, "the database file uses on-disk format version " + std::to_string(*version) +
                                         "; migration from it is no longer supported: upgrade it with an older "
                                         "version of the key-value store first");
      return std::unexpected(ActorError(ActorError::Other{quay_blobs::error::AnyError(std::move(io))}));
    }
    return std::unexpected(actor_error_from(std::move(db.error())));
  }
  {
    // The inner scope ends the transaction and its tables before the database is moved into the
    // actor.
    auto txn = db->begin_write();
    if (!txn) return std::unexpected(actor_error_from(std::move(txn.error())));
    delete_set->begin_write();
    auto tables = open_meta_tables(*txn, delete_set);
    if (!tables) return std::unexpected(actor_error_from(std::move(tables.error())));
    auto committed = std::move(*txn).commit();
    // Cleared before the commit result is looked at, so the set starts empty for the first batch
    // whether or not the commit succeeded.
    delete_set->clear();
    if (!committed) return std::unexpected(actor_error_from(std::move(committed.error())));
  }
  return MetaActor(std::move(*db), std::move(commands), std::move(delete_set), std::move(paths), limits);
}

// Can be called repeatedly: the reset makes later calls return at the first test. The is_open test
// is needed as well, because an optional that was moved from still holds a value.
void MetaActor::close_database() {
  if (!db_ || !db_->is_open()) return;
  LOG_DEBUG(log_target, "closing database");
  db_->close();
  db_.reset();
  LOG_DEBUG(log_target, "database closed");
}

// ---- batches ----

asio::awaitable<ActorResult> MetaActor::read_batch(std::uint64_t n) {
  auto txn = db_->begin_read();
  if (!txn) co_return std::unexpected(actor_error_from(std::move(txn.error())));
  auto tables = open_meta_tables_read(*txn);
  if (!tables) co_return std::unexpected(actor_error_from(std::move(tables.error())));
  const std::string label = label_of('r', n);
  const auto deadline = Clock::now() + limits_.read_batch_time;
  // The first pass takes the command the run loop put back, so the limit must be at least 1 for
  // the loop to make progress.
  for (std::size_t count = 0; count < limits_.read_batch_limit; ++count) {
    auto c = co_await commands_.recv_matching(CommandClass::ReadOnly, deadline);
    if (!c) break;
    auto r = meta_handle_read_command(label, std::get<ReadCommand>(std::move(c->command)), protected_, *tables);
    // A handler error here ends the whole actor, not just this command, since the run loop stops
    // on a failed batch.
    if (!r) co_return r;
  }
  co_return ActorResult();
}

// All commands of the batch share one transaction, so they are committed or rolled back together.
asio::awaitable<ActorResult> MetaActor::write_batch(std::uint64_t n) {
  delete_set_->begin_write();
  auto txn = db_->begin_write();
  if (!txn) co_return std::unexpected(actor_error_from(std::move(txn.error())));
  const std::string label = label_of('w', n);
  ActorResult outcome;
  {
    // The scope destroys the tables before the transaction they were opened on is committed or
    // aborted.
    auto tables = open_meta_tables(*txn, delete_set_);
    if (!tables) {
      delete_set_->clear();
      co_return std::unexpected(actor_error_from(std::move(tables.error())));
    }
    const auto deadline = Clock::now() + limits_.write_batch_time;
    // With a limit of 1000, counts 0 to 999 are handled and the batch commits; the 1001st command
    // stays in the channel, and its own class decides which batch it opens.
    for (std::size_t count = 0; count < limits_.write_batch_limit; ++count) {
      auto c = co_await commands_.recv_matching(CommandClass::ReadWrite, deadline);
      if (!c) break;
      // Reads go through the write transaction's own tables, so a Get that follows a Set in the
      // same batch sees the new value before it is committed.
      if (c->command_class() == CommandClass::ReadOnly) {
        outcome = meta_handle_read_command(label, std::get<ReadCommand>(std::move(c->command)), protected_,
                                           tables->readable());
      } else {
        outcome = meta_handle_write_command(label, std::get<WriteCommand>(std::move(c->command)), protected_,
                                            *tables, now_);
      }
      // Commands not yet taken stay in the channel, and are dropped when the run loop ends on this
      // failure.
      if (!outcome) break;
    }
  }
  if (!outcome) {
    // Rolled back: nothing of the batch is kept, and no queued file goes.
    std::move(*txn).abort();
    delete_set_->clear();
    co_return outcome;
  }
  // The commit must come before the files are removed. Removal cannot be rolled back, so the other
  // order could leave rows naming files that are gone if the commit failed.
  auto committed = std::move(*txn).commit();
  if (!committed) {
    delete_set_->clear();
    co_return std::unexpected(actor_error_from(std::move(committed.error())));
  }
  // Marks the moment when the rows are durably gone but the files still exist. A crash here leaves
  // files that no row names, not rows without files.
  if (!delete_set_->pending().empty()) util::stop_point(util::StopPoint::DeleteCommitted);
  delete_set_->apply(*paths_);
  co_return ActorResult();
}

// ---- the loop ----

asio::awaitable<ActorResult> MetaActor::meta_actor_run() {
  ActorResult outcome;
  std::optional<cmd::ShutdownDb> shutdown;
  for (;;) {
    // One counter serves all three letters, and each pass takes a number: Get, SyncDb, Set in turn
    // give r1, t2, w3.
    const std::uint64_t n = ++counter_;
    auto c = co_await commands_.recv_with_lookahead();
    if (!c) break;
    const CommandClass cls = c->command_class();
    if (cls == CommandClass::TopLevel) {
      auto top = std::get<TopLevelCommand>(std::move(c->command));
      bool stop = false;
      std::visit(overloaded{
                     [&](cmd::SyncDb& s) {
                       // Has nothing to flush: no top-level command can join a batch, so any
                       // earlier write batch was committed before control came back here.
                       const Span span = tx_span(s.span, label_of('t', n));
                       LOG_TRACE_IN(span, log_target, top_level_command_debug(TopLevelCommand(cmd::SyncDb{})));
                       if (s.tx.valid()) (void)std::move(s.tx).send(UnitResult());
                     },
                     [&](cmd::TakeSnapshot& s) {
                       const Span span = tx_span(s.span, label_of('t', n));
                       LOG_TRACE_IN(span, log_target, "Snapshot { tx: .., span: .. }");
                       // The snapshot gets a read transaction of its own, which moves to the
                       // requester and outlives this pass. The tables are opened before that move,
                       // so they must stay usable across it.
                       auto txn = db_->begin_read();
                       if (!txn) {
                         outcome = std::unexpected(actor_error_from(std::move(txn.error())));
                         // Leaves only the visitor; the test of `outcome` after the visit is what
                         // ends the loop.
                         return;
                       }
                       auto tables = open_meta_tables_read(*txn);
                       if (!tables) {
                         outcome = std::unexpected(actor_error_from(std::move(tables.error())));
                         return;
                       }
                       // A requester that has gone gets nothing; the snapshot ends at once.
                       if (s.tx.valid()) (void)std::move(s.tx).send(Snapshot{std::move(*txn), *tables});
                     },
                     [&](cmd::ShutdownDb& s) {
                       const Span span = tx_span(s.span, label_of('t', n));
                       LOG_TRACE_IN(span, log_target, top_level_command_debug(TopLevelCommand(cmd::ShutdownDb{})));
                       // Kept until after the loop so that the reply can wait for the database to
                       // close.
                       shutdown.emplace(std::move(s));
                       stop = true;
                     },
                 },
                 top);
      if (!outcome || stop) break;
      continue;
    }
    // The batch functions take their first command through recv_matching, which looks in the slot
    // first, so order is kept.
    commands_.put_back(std::move(*c));
    // Not a conditional expression: GCC 12 runs both arms of one holding co_await.
    if (cls == CommandClass::ReadOnly) {
      outcome = co_await read_batch(n);
    } else {
      outcome = co_await write_batch(n);
    }
    if (!outcome) break;
  }
  close_database();
  // Sent only after the close, so a requester that has its reply may open the database file again.
  // A loop that ended by failure or by a closed channel has no requester to answer.
  if (shutdown && shutdown->tx.valid()) (void)std::move(shutdown->tx).send(std::monostate{});
  // Queued commands and the put-back one are dropped with the receiver.
  commands_ = LookaheadReceiver(CommandReceiver());
  co_return outcome;
}

// Takes the actor by value so that the coroutine frame owns it for the whole run. The task returns
// nothing, so the log line is the only place its failure shows.
asio::awaitable<void> meta_actor_task(MetaActor actor) {
  auto r = co_await actor.meta_actor_run();
  if (!r) LOG_ERROR(log_target, "metadata db actor stopped: " + quay_blobs::error::render_one_line(r.error()));
}

// ---- own thread ----

MetaActorThread start_meta_actor(MetaActor actor, std::function<std::string()> thread_name) {
  platform::runtime::RuntimeOptions o;
  // A single worker is required, not a tuning choice: write_batch suspends while its write
  // transaction is open, and must resume on the thread that began it.
  o.worker_threads = 1;
  o.max_blocking_threads = 1;
  o.thread_name_fn = std::move(thread_name);
  MetaActorThread t;
  t.runtime_ = std::make_unique<platform::runtime::Runtime>(std::move(o));
  t.task_ = t.runtime_->spawn(meta_actor_task(std::move(actor)));
  return t;
}

void MetaActorThread::join() {
  if (task_.valid()) (void)task_.blocking_wait();
}

// The wait comes first so the runtime is not torn down under a running actor. A CommandSender
// still held elsewhere keeps the actor waiting, and this blocks with it unless ShutdownDb was
// sent.
MetaActorThread::~MetaActorThread() {
  join();
  runtime_.reset();
}

// ---- client calls ----

namespace {
IoError other(std::string text) { return IoError(IoErrorKind::Other, std::move(text)); }
}  // namespace

// An asio awaitable starts only when awaited, so `tx` and `hash`, both references, must live until
// then. The other client calls share this rule.
asio::awaitable<std::expected<std::optional<EntryState>, IoError>> meta_get(const CommandSender& tx, const Hash& hash,
                                                                           Span span) {
  auto [reply_tx, reply_rx] = platform::runtime::oneshot::channel<std::expected<std::optional<EntryState>, ActorError>>();
  CommandSender sender = tx;
  // Named first: GCC 12 mishandles aggregate temporaries inside co_await.
  cmd::Get get;
  get.hash = hash;
  get.tx = std::move(reply_tx);
  get.span = std::move(span);
  MetaCommand command(std::move(get));
  auto sent = co_await sender.send(std::move(command));
  if (!sent) co_return std::unexpected(other("send get"));
  // Comes back empty if the reply sender was dropped unanswered, as happens to commands still
  // queued when the actor ends.
  auto r = co_await reply_rx.recv();
  if (!r) co_return std::unexpected(other("receive get"));
  if (!*r) co_return std::unexpected(io_error_from_actor_error(IoErrorKind::Other, r->error()));
  // The outer layers were the channel and the actor's error; what remains is the optional itself,
  // and an empty one is still a success.
  co_return std::move(**r);
}

asio::awaitable<std::expected<void, IoError>> meta_update(const CommandSender& tx, const Hash& hash, EntryState state,
                                                          Span span) {
  auto [reply_tx, reply_rx] = platform::runtime::oneshot::channel<ActorResult>();
  CommandSender sender = tx;
  cmd::Set set;
  set.hash = hash;
  set.state = std::move(state);
  set.tx = std::move(reply_tx);
  set.span = std::move(span);
  MetaCommand command(std::move(set));
  auto sent = co_await sender.send(std::move(command));
  if (!sent) co_return std::unexpected(other("send update"));
  auto r = co_await reply_rx.recv();
  if (!r) co_return std::unexpected(other("receive update"));
  if (!*r) co_return std::unexpected(io_error_from_actor_error(IoErrorKind::Other, r->error()));
  co_return std::expected<void, IoError>();
}

asio::awaitable<std::expected<void, IoError>> meta_merge_update(const CommandSender& tx, const Hash& hash,
                                                                EntryState state, Span span, CompletionOf completion) {
  auto [reply_tx, reply_rx] = platform::runtime::oneshot::channel<ActorResult>();
  CommandSender sender = tx;
  cmd::Update update;
  update.hash = hash;
  update.state = std::move(state);
  update.tx = std::move(reply_tx);
  update.span = std::move(span);
  // With the default CompletionOf both flags are false, and the command then differs from the
  // no-reply form only in carrying a reply sender.
  update.tree_never_on_file = completion.tree_never_on_file;
  update.completes_unrecorded_partial = completion.unrecorded_partial;
  MetaCommand command(std::move(update));
  auto sent = co_await sender.send(std::move(command));
  if (!sent) co_return std::unexpected(other("send update"));
  auto r = co_await reply_rx.recv();
  if (!r) co_return std::unexpected(other("receive update"));
  if (!*r) co_return std::unexpected(io_error_from_actor_error(IoErrorKind::Other, r->error()));
  co_return std::expected<void, IoError>();
}

// Leaves the command's `tx` unset, so success means only that the command was queued, not that it
// was merged or committed.
asio::awaitable<std::expected<void, IoError>> meta_merge_update_no_reply(const CommandSender& tx, const Hash& hash,
                                                                         EntryState state, Span span) {
  CommandSender sender = tx;
  cmd::Update update;
  update.hash = hash;
  update.state = std::move(state);
  update.span = std::move(span);
  MetaCommand command(std::move(update));
  auto sent = co_await sender.send(std::move(command));
  if (!sent) co_return std::unexpected(other("send update"));
  co_return std::expected<void, IoError>();
}

// Any reply sender must already be inside the command, and the caller awaits its receiver. While
// the bounded channel is full, the send waits for room.
asio::awaitable<std::expected<void, IoError>> meta_send(const CommandSender& tx, MetaCommand command) {
  CommandSender sender = tx;
  auto sent = co_await sender.send(std::move(command));
  if (!sent) co_return std::unexpected(other("actor down"));
  co_return std::expected<void, IoError>();
}

}  // namespace quay_blobs::store::fs::meta
