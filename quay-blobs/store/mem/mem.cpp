/*
 * Runs the store as one coroutine that owns the entry, tag and protection tables, so those need no
 * lock. Commands arrive over one channel: short ones are answered on the spot, long ones become
 * tasks that report their end over a second channel. That report is where an import becomes
 * visible, a batch's scope ends and the mark of a running write is taken back. Tasks share entries
 * by pointer, so one can go on with an entry that was deleted from the table. When a blob gets a
 * tag, its hash is protected before the client is answered, or a collection already under way
 * could sweep it.
 */
#include "quay-blobs/store/mem/mem.hpp"

#include <chrono>
#include <map>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <asio/error.hpp>

#include "platform/error/overloaded.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/join_set.hpp"
#include "platform/runtime/select.hpp"
#include "quay-blobs/api/tags.hpp"
#include "quay-blobs/store/fs/bao_file/bitfield.hpp"
#include "quay-blobs/store/mem/tasks.hpp"

namespace quay_blobs::store::mem {

namespace {

namespace mpsc = platform::runtime::mpsc;
namespace oneshot = platform::runtime::oneshot;
namespace bitfields = quay_blobs::store::fs::bao_file;
using platform::error::IoErrorKind;
using protocol::HashAndFormat;
using protocol::Tag;

// How a command task ended, as its wrapper reports it to the loop.
struct TaskOutcome {
  // A cancelled task is logged as a trace and a failed one as an error, which is why they are kept
  // apart.
  std::variant<MemTaskResult, std::string /* cancelled */, std::exception_ptr /* failed */> end;
  // The hash a verified import was writing, released whatever the end.
  std::optional<Hash> writing;
};

// Catches whatever the body throws, so a task that runs to its end posts exactly one outcome. The
// count of running tasks relies on that: a lost outcome would keep the store from ever being idle.
asio::awaitable<void> run_command_task(asio::awaitable<MemTaskResult> body, std::optional<Hash> writing,
                                       mpsc::UnboundedSender<TaskOutcome> done) {
  TaskOutcome outcome;
  outcome.writing = writing;
  try {
    MemTaskResult result = co_await std::move(body);
    outcome.end = std::move(result);
  } catch (const std::system_error& e) {
    // Asio reports a cancelled operation with this code, so it is not treated as a failure. The
    // text is copied because the exception does not outlive the handler.
    if (e.code() == asio::error::operation_aborted) {
      outcome.end = std::string(e.what());
    } else {
      outcome.end = std::current_exception();
    }
  } catch (...) {
    outcome.end = std::current_exception();
  }
  // Fails only once the store has ended, when nobody collects outcomes.
  (void)done.send(std::move(outcome));
}

// Tasks get moved messages, snapshots or shared pointers, but no reference to this state, so it
// can be destroyed while they are still being aborted.
struct MemStoreState {
  platform::runtime::Handle runtime;
  std::vector<oneshot::Sender<std::monostate>> idle_waiters;
  mpsc::Receiver<api::StoreMessage> commands;
  // Dropping the set aborts every task still running.
  platform::runtime::JoinSet<void> tasks;
  // Goes up in spawn and down in task_ended. The set's own size would not do: a task may be over
  // while its import still waits in the channel to be put in the table.
  std::size_t running = 0;
  // The state keeps this sender itself, so the outcome channel does not close while the loop runs,
  // even with no task left.
  mpsc::UnboundedSender<TaskOutcome> done_tx;
  mpsc::Receiver<TaskOutcome> done_rx;
  std::unordered_map<Hash, MemEntry> entries;
  // Kept outside `entries`, so the empty blob can be looked up at any time but is neither listed
  // nor deleted.
  MemEntry empty_entry = entry_shared_state_new(Hash::empty());
  // Ordered by name, so listed tags come out sorted.
  std::map<Tag, HashAndFormat> tags;
  util::TempTags temp_tags;
  // Hashes that a delete without force must skip. The set only grows until ClearProtected empties
  // it.
  std::unordered_set<Hash> protected_hashes;
  // Hashes that verified imports are writing, with how many of them.
  std::unordered_map<Hash, std::size_t> writing;

  explicit MemStoreState(platform::runtime::Handle h) : runtime(std::move(h)) {
    auto [tx, rx] = mpsc::unbounded_channel<TaskOutcome>();
    done_tx = std::move(tx);
    done_rx = std::move(rx);
  }

  void spawn(asio::awaitable<MemTaskResult> body, std::optional<Hash> writing_hash = std::nullopt) {
    // Counted before the task starts, so its outcome cannot be handled before it was counted.
    ++running;
    tasks.spawn(runtime, run_command_task(std::move(body), writing_hash, done_tx));
  }

  // Gives null for an unknown hash; the export tasks and blob_status take that as not found.
  MemEntry get(const Hash& hash) const {
    if (hash == Hash::empty()) return empty_entry;
    auto it = entries.find(hash);
    return it == entries.end() ? nullptr : it->second;
  }
  // Importers and observers of one hash must meet in the same entry, whichever comes first. The
  // entry stays in the table, so a hash that was merely observed is listed too.
  MemEntry get_or_create(const Hash& hash) {
    if (hash == Hash::empty()) return empty_entry;
    auto& slot = entries[hash];
    if (!slot) slot = entry_shared_state_new(hash);
    return slot;
  }

  std::optional<oneshot::Sender<std::monostate>> handle(api::StoreMessage message);
  asio::awaitable<void> task_ended(TaskOutcome outcome);
  asio::awaitable<void> finish_import(MemImportEntry import);
  void answer_idle_waiters();
};

protocol::BlobStatus blob_status(const MemEntry& entry) {
  if (!entry) return protocol::blob_status::NotFound{};
  const Bitfield b = entry_bitfield_snapshot(entry);
  if (bitfields::bitfield_is_complete(b)) return protocol::blob_status::Complete{b.size};
  if (bitfields::bitfield_is_validated(b)) return protocol::blob_status::Partial{b.size};
  // A size is handed out only when the bitfield counts as validated; otherwise the client learns
  // that the blob is partial and nothing more.
  return protocol::blob_status::Partial{std::nullopt};
}

// Does not suspend, so each command sees and changes the tables in one step. The result is empty
// except for a shutdown, whose reply is left to the caller.
std::optional<oneshot::Sender<std::monostate>> MemStoreState::handle(api::StoreMessage message) {
  using Reply = std::optional<oneshot::Sender<std::monostate>>;
  Reply shutdown;
  std::visit(
      platform::error::overloaded{
          [&](api::ListMsg& msg) {
            // Copied here because the task waits for its client between items, and the table may
            // change in that time.
            std::vector<Hash> snapshot;
            snapshot.reserve(entries.size());
            for (const auto& [hash, entry] : entries) snapshot.push_back(hash);
            spawn(mem_list_blobs_task(std::move(snapshot), std::move(msg)));
          },
          [&](api::BatchMsg& msg) {
            LOG_TRACE(log_target, api::store_message_debug(message));
            // The scope is opened here and ended in task_ended, when the batch task hands its
            // number back.
            auto [scope, table] = util::temp_tags_create_scope(temp_tags);
            spawn(mem_batch_task(std::move(msg), scope, std::move(table)));
          },
          [&](api::BlobDeleteMsg& msg) {
            LOG_TRACE(log_target, api::store_message_debug(message));
            for (const Hash& hash : msg.request.hashes) {
              // A protected hash is passed over silently, and the client still gets a success.
              if (!msg.request.force && protected_hashes.contains(hash)) continue;
              // Drops just the table's share. Tasks that hold the entry go on with it, while a
              // later import of the same hash starts with a new one.
              entries.erase(hash);
          }
          (void)std::move(msg.reply).send(protocol::UnitResult());
          },
          [&](api::ImportBaoMsg& msg) {
            // Copied first, because the message is moved away below and the hash is still needed
            // then.
            const Hash hash = msg.request.hash;
            MemEntry entry = get_or_create(hash);
            // Protected from the start: a collection must not sweep what is being
            // written, nor what was just written.
            protected_hashes.insert(hash);
            // A count and not a flag: with two imports of one hash it goes to 2, and the end of
            // the first leaves 1, so the hash stays protected for the second.
            ++writing[hash];
            spawn(mem_import_bao_task(std::move(entry), std::move(msg)), hash);
          },
          [&](api::ExportBaoMsg& msg) {
            // Looked up in a statement of its own: inside the call below, the message might be
            // moved from before its hash was read.
            MemEntry entry = get(msg.request.hash);
            spawn(mem_export_bao_task(std::move(entry), std::move(msg)));
          },
          [&](api::ExportRangesMsg& msg) {
            MemEntry entry = get(msg.request.hash);
            spawn(mem_export_ranges_task(std::move(entry), std::move(msg)));
          },
          [&](api::ObserveMsg& msg) {
            // Creates the entry if needed, as the observe task cannot take null. A client may so
            // watch a blob before its first byte arrives.
            MemEntry entry = get_or_create(msg.request.hash);
            spawn(mem_observe_task(std::move(entry), std::move(msg)));
          },
          [&](api::BlobStatusMsg& msg) {
            LOG_TRACE(log_target, api::store_message_debug(message));
            (void)std::move(msg.reply).send(blob_status(get(msg.request.hash)));
          },
          [&](api::ImportBytesMsg& msg) {
            spawn(mem_import_bytes_task(std::move(msg)));
          },
          [&](api::ImportByteStreamMsg& msg) {
            spawn(mem_import_byte_stream_task(std::move(msg)));
          },
          [&](api::ImportPathMsg& msg) {
            spawn(mem_import_path_task(std::move(msg)));
          },
          [&](api::ExportPathMsg& msg) {
            MemEntry entry = get(msg.request.hash);
            spawn(mem_export_path_task(std::move(entry), std::move(msg)));
          },
          [&](api::ListTagsMsg& msg) {
            std::vector<std::expected<protocol::TagInfo, protocol::BlobApiError>> out;
            for (const auto& [name, value] : tags) {
              if (!protocol::tag_in_bounds(msg.request.from, msg.request.to, name)) continue;
              const bool admitted = value.format == protocol::BlobFormat::Raw ? msg.request.raw : msg.request.hash_seq;
              if (admitted) out.emplace_back(protocol::TagInfo{name, value.hash, value.format});
          }
          (void)std::move(msg.reply).send(std::move(out));
          },
          [&](api::SetTagMsg& msg) {
            tags.insert_or_assign(msg.request.name, msg.request.value);
            // A collection that marked before this tag came must not sweep its blob.
            protected_hashes.insert(msg.request.value.hash);
            (void)std::move(msg.reply).send(protocol::UnitResult());
          },
          [&](api::DeleteTagsMsg& msg) {
            LOG_INFO(log_target, "deleting tags from " + hash::fmt_debug_optional_tag(msg.request.from) + " to " +
                                     hash::fmt_debug_optional_tag(msg.request.to));
            std::uint64_t removed = 0;
            for (auto it = tags.begin(); it != tags.end();) {
              if (protocol::tag_in_bounds(msg.request.from, msg.request.to, it->first)) {
                LOG_INFO(log_target, "    removing " + it->first.debug());
                // The erased iterator is no longer valid, so the loop goes on from the one that
                // erase returns.
                it = tags.erase(it);
                ++removed;
              } else {
                ++it;
              }
          }
          (void)std::move(msg.reply).send(removed);
          },
          [&](api::RenameTagMsg& msg) {
            // Taking the node out first makes a rename to the same name work, as the tag is simply
            // put back. If the name is missing, nothing has changed. A tag that already has the
            // new name is overwritten.
            auto node = tags.extract(msg.request.from);
            if (node.empty()) {
              (void)std::move(msg.reply).send(std::unexpected(
                  protocol::BlobApiError::io(IoErrorKind::NotFound, "tag not found: " + msg.request.from.debug())));
            } else {
              tags.insert_or_assign(msg.request.to, node.mapped());
              (void)std::move(msg.reply).send(protocol::UnitResult());
          }
          },
          [&](api::CreateTagMsg& msg) {
            // The name is checked against the table and inserted with no suspension in between, so
            // no other command can take it first.
            const Tag name =
                api::make_auto_tag_name(std::chrono::system_clock::now(), [this](const Tag& t) { return tags.contains(t); });
            tags.insert_or_assign(name, msg.request.value);
            protected_hashes.insert(msg.request.value.hash);
            (void)std::move(msg.reply).send(name);
          },
          [&](api::ListTempTagsMsg& msg) {
            LOG_TRACE(log_target, api::store_message_debug(message));
            (void)std::move(msg.reply).send(util::temp_tags_list(temp_tags));
          },
          [&](api::CreateTempTagMsg& msg) {
            LOG_TRACE(log_target, api::store_message_debug(message));
            protected_hashes.insert(msg.request.value.hash);
            // Every client of this store is in this process: the tag keeps its hook.
            // A reply nobody takes is dropped, and its count with it.
            (void)std::move(msg.reply).send(util::temp_tags_create(temp_tags, msg.request.scope, msg.request.value));
          },
          [&](api::SyncDbMsg& msg) {
            (void)std::move(msg.reply).send(protocol::UnitResult());
          },
          [&](api::WaitIdleMsg& msg) {
            LOG_TRACE(log_target, "wait idle");
            // Outcomes that are still queued count as running, so an idle answer also means that
            // finished imports are in the table.
            if (running == 0) {
              (void)std::move(msg.reply).send(std::monostate{});
            } else {
              idle_waiters.push_back(std::move(msg.reply));
          }
          },
          [&](api::ShutdownMsg& msg) {
            shutdown = Reply(std::move(msg.reply));
          },
          [&](api::ClearProtectedMsg& msg) {
            // The order matters: clearing after adding the running writes would wipe them out as
            // well.
            protected_hashes.clear();
            // What verified imports are still writing stays protected.
            for (const auto& [hash, n] : writing) protected_hashes.insert(hash);
            (void)std::move(msg.reply).send(protocol::UnitResult());
          }
      },
      message);
  return shutdown;
}

asio::awaitable<void> MemStoreState::finish_import(MemImportEntry import) {
  MemEntry entry = get_or_create(import.root);
  entry->storage.send_if_modified([&](MemStorage& storage) {
    // The same hash means the same bytes, so the copy already held stays and the new one is
    // dropped. Returning false keeps observers from being woken for nothing. A partial entry is
    // replaced as a whole.
    if (std::holds_alternative<CompleteMemStorage>(storage)) return false;
    storage = CompleteMemStorage{std::move(import.data), std::move(import.outboard)};
    return true;
  });
  // A collection that listed the store before this import ended must not
  // sweep it: its temporary tag may have come after the collection's mark.
  protected_hashes.insert(import.root);
  // Made before Done is sent, so the blob is already held by a tag when the client hears of it.
  util::TempTag tag = util::temp_tags_create(temp_tags, import.scope, HashAndFormat{import.root, import.format});
  protocol::ImportProgressItem done(protocol::import_progress::Done{std::move(tag)});
  // A client that is gone drops the tag with the failed send.
  (void)co_await import.progress.send(std::move(done));
}

void MemStoreState::answer_idle_waiters() {
  if (running != 0) return;
  auto waiters = std::move(idle_waiters);
  // A moved-from vector has no promised content, so it is emptied explicitly before it is used
  // again.
  idle_waiters.clear();
  for (auto& w : waiters) (void)std::move(w).send(std::monostate{});
}

// The order is the point: waiters for idle are answered last, after an import was put in the table
// and its client was told.
asio::awaitable<void> MemStoreState::task_ended(TaskOutcome outcome) {
  --running;
  // Reap what the set holds of finished tasks.
  while (tasks.try_join_next()) {
  }
  if (outcome.writing) {
    auto it = writing.find(*outcome.writing);
    // Removed at zero, because ClearProtected goes by the keys alone. The hash itself stays in
    // protected_hashes until the next clear, which covers what was just written.
    if (it != writing.end() && --it->second == 0) writing.erase(it);
  }
  if (auto* cancelled = std::get_if<std::string>(&outcome.end)) {
    LOG_TRACE(log_target, "task cancelled: " + *cancelled);
  } else if (auto* failure = std::get_if<std::exception_ptr>(&outcome.end)) {
    LOG_ERROR(log_target, "task failed: " + platform::runtime::exception_text(*failure));
  } else {
    auto& result = std::get<MemTaskResult>(outcome.end);
    if (auto* scope = std::get_if<task_result::Scope>(&result)) {
      util::temp_tags_end_scope(temp_tags, scope->scope);
    } else if (auto* import = std::get_if<task_result::Import>(&result)) {
      // The client gets no error item for this; its progress channel was dropped with the failed
      // task.
      if (!import->result) {
        LOG_ERROR(log_target, "import failed: " + import->result.error().message());
      } else {
        co_await finish_import(std::move(*import->result));
      }
    }
  }
  answer_idle_waiters();
}

// Owns the state, so leaving the loop by any path also tears the store down.
asio::awaitable<void> mem_store_run(std::unique_ptr<MemStoreState> state) {
  for (;;) {
    // One event is handled to its end before the next is taken, which is what keeps the tables
    // consistent without locks.
    auto event = co_await platform::runtime::select(platform::runtime::on_recv(state->commands),
                                                     platform::runtime::on_recv(state->done_rx));
    if (event.index() == 0) {
      auto message = std::get<0>(std::move(event));
      // Every client is gone and nothing is queued.
      if (!message) break;
      auto shutdown = state->handle(std::move(*message));
      if (shutdown) {
        (void)std::move(*shutdown).send(std::monostate{});
        break;
      }
    } else {
      auto outcome = std::get<1>(std::move(event));
      if (outcome) co_await state->task_ended(std::move(*outcome));
    }
  }
  // Dropping the state aborts the running tasks, closes the command channel
  // (queued callers see their replies close) and frees the entries.
}

}  // namespace

MemStore mem_store_create(MemStoreOptions options, const platform::runtime::Handle& runtime) {
  auto [client, commands] = api::local_store_channel(command_capacity);
  auto state = std::make_unique<MemStoreState>(runtime);
  // Has to be in place before the loop is spawned, since the state comes without a usable command
  // channel.
  state->commands = std::move(commands);
  runtime.spawn(mem_store_run(std::move(state))).detach();
  // Must come before the return, which moves the client away.
  if (options.gc_config) gc::spawn_gc_task(runtime, client, std::move(*options.gc_config));
  return MemStore(std::move(client));
}

// Runs the store on the runtime the caller is in.
MemStore mem_store_create(MemStoreOptions options) {
  return mem_store_create(std::move(options), platform::runtime::Handle::current());
}

}  // namespace quay_blobs::store::mem
