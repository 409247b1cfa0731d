// The metadata actor: the one owner of "blobs.db".
//
// Everything else reaches the database by sending `MetaCommand`s over one
// bounded channel (100) and awaiting each command's own reply. The actor
// takes commands strictly in order and groups them: consecutive read-only
// commands share one read transaction (up to 10000 commands or 1 s), a
// read-write command opens a write batch that read-only commands join (up to
// 1000 commands or 500 ms) and that is committed once at its end, after which
// the files its deletes queued are removed. A top-level command is handled
// alone, so `SyncDb`'s reply means that everything taken before it is durable.
//
// Threading: LMDB's single write transaction belongs to the thread that began
// it, so the actor runs on a thread of its own (`start_meta_actor`), and
// `meta_actor_new` runs its first write transaction on the calling thread
// before that. Only the actor touches the database, its look-ahead slot, the
// protected set and its counter; none of them is locked.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "platform/kv/database.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/runtime.hpp"
#include "quay-blobs/store/fs/meta/handlers.hpp"
#include "quay-blobs/store/fs/options/options.hpp"

namespace quay_blobs::store::fs::meta {

using CommandSender = platform::runtime::mpsc::Sender<MetaCommand>;
using CommandReceiver = platform::runtime::mpsc::Receiver<MetaCommand>;

inline constexpr std::size_t command_channel_capacity = 100;

// A receiver with room to put one command back.
class LookaheadReceiver {
 public:
  explicit LookaheadReceiver(CommandReceiver rx) : rx_(std::move(rx)) {}
  // The put-back command first, else the next one; none once every sender is
  // gone and the channel is drained.
  asio::awaitable<std::optional<MetaCommand>> recv_with_lookahead();
  void put_back(MetaCommand command);
  // The next command of the batch, or none when the batch ends: the deadline
  // passed, the channel closed, or a command of another class arrived (it is
  // put back).
  asio::awaitable<std::optional<MetaCommand>> recv_matching(CommandClass batch,
                                                            std::chrono::steady_clock::time_point deadline);

 private:
  CommandReceiver rx_;
  std::optional<MetaCommand> slot_;

  friend class MetaActor;
};

class MetaActor {
 public:
  // Opens or creates the database and its four tables (a first write
  // transaction on this thread). Fails with Database, Other (an old on-disk
  // format), Transaction, Table or Commit.
  static std::expected<MetaActor, ActorError> meta_actor_new(const std::filesystem::path& db_path,
                                                             CommandReceiver commands,
                                                             delete_set::DeleteSetHandle delete_set,
                                                             std::shared_ptr<const options::FsStoreOptions> paths,
                                                             options::BatchOptions limits);

  MetaActor(MetaActor&&) noexcept;
  MetaActor& operator=(MetaActor&&) noexcept;
  ~MetaActor();

  // What a crash can leave behind, removed before the store answers its first
  // request: every file in the temp folder (imports under way), and every
  // per-blob file in the data folder that no row names (moved into place
  // but never recorded, or unrecorded but not yet deleted). Files the store
  // does not name by itself are left alone. Logs one INFO line. Blocking.
  struct LeftoverSweep {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
  };
  LeftoverSweep sweep_leftovers();

  // Runs until `ShutdownDb`, until every sender is gone, or until a failure.
  asio::awaitable<ActorResult> meta_actor_run();

  // Test support: the wall clock for automatic tag names.
  void set_wall_clock(WallClock now) { now_ = std::move(now); }

 private:
  MetaActor(platform::kv::Database db, CommandReceiver commands, delete_set::DeleteSetHandle delete_set,
            std::shared_ptr<const options::FsStoreOptions> paths, options::BatchOptions limits);

  asio::awaitable<ActorResult> read_batch(std::uint64_t n);
  asio::awaitable<ActorResult> write_batch(std::uint64_t n);
  void close_database();

  std::optional<platform::kv::Database> db_;
  LookaheadReceiver commands_;
  delete_set::DeleteSetHandle delete_set_;
  std::shared_ptr<const options::FsStoreOptions> paths_;
  options::BatchOptions limits_;
  ProtectedSet protected_;
  std::uint64_t counter_ = 0;
  WallClock now_;
};

// The actor's task body: runs it and logs its failure.
asio::awaitable<void> meta_actor_task(MetaActor actor);

// The actor running on a thread of its own. Dropping the handle waits for the
// actor to end (it ends once every sender is gone, or on `ShutdownDb`), then
// lets its thread go. Never drop it on the actor's own thread.
class MetaActorThread {
 public:
  MetaActorThread(MetaActorThread&&) noexcept = default;
  MetaActorThread& operator=(MetaActorThread&&) noexcept = default;
  ~MetaActorThread();
  // Blocks until the actor has ended.
  void join();

 private:
  friend MetaActorThread start_meta_actor(MetaActor actor, std::function<std::string()> thread_name);
  MetaActorThread() = default;
  std::unique_ptr<platform::runtime::Runtime> runtime_;
  platform::runtime::JoinHandle<void> task_;
};

MetaActorThread start_meta_actor(MetaActor actor, std::function<std::string()> thread_name);

// Client calls. Failures are io errors of kind Other: "send get" / "receive
// get", "send update" / "receive update", "actor down".
using platform::error::IoError;
asio::awaitable<std::expected<std::optional<EntryState>, IoError>> meta_get(const CommandSender& tx, const Hash& hash,
                                                                           platform::log::Span span = {});
// Stores `state` as it is (`Set`).
asio::awaitable<std::expected<void, IoError>> meta_update(const CommandSender& tx, const Hash& hash,
                                                          EntryState state, platform::log::Span span = {});
// What an `Update` says of the partial entry it completes (see cmd::Update).
struct CompletionOf {
  bool tree_never_on_file = false;
  bool unrecorded_partial = false;
};
// Merges `state` into the stored one (`Update`) and waits for its reply.
asio::awaitable<std::expected<void, IoError>> meta_merge_update(const CommandSender& tx, const Hash& hash,
                                                                EntryState state, platform::log::Span span = {},
                                                                CompletionOf completion = {});
// Merges `state` without waiting for a reply.
asio::awaitable<std::expected<void, IoError>> meta_merge_update_no_reply(const CommandSender& tx, const Hash& hash,
                                                                         EntryState state,
                                                                         platform::log::Span span = {});
// Sends a ready-made command.
asio::awaitable<std::expected<void, IoError>> meta_send(const CommandSender& tx, MetaCommand command);

}  // namespace quay_blobs::store::fs::meta
