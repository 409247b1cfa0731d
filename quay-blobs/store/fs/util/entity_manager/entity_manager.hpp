// The entity manager: one actor per hash in use, created, reused and
// restarted as requests come, each running every operation of its hash
// interleaved on one strand, persisting its entry as soon as it has nothing
// left to do and then handing itself back.
//
// The manager is owned by the store's main actor and touched only by its loop
// (`entity_send`, `tick`, `shutdown`, one at a time), so it has no lock. A
// task that `entity_send` or `tick` hands back is the run of an entity actor;
// the caller adds it to its task set, where it runs.
//
// Per hash: absent -> Live (actor running) -> ShuttingDown (actor idle and
// persisting; commands queue in its parked inbox) -> absent (actor pooled, up
// to `pool_capacity`, or dropped), or Live again when commands arrived while
// it persisted. An actor whose task failed leaves its hash Live with a closed
// inbox: every later request for it is answered as dead.
//
// `Global` is the store-wide context shared by every actor; `State` is the
// per-hash shared state (default-made, with `reset()` to make it fresh).
#pragma once

#include <cassert>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>

#include "platform/log/log.hpp"
#include "platform/runtime/mpsc.hpp"
#include "quay-blobs/protocol/types.hpp"
#include "quay-blobs/store/fs/util/wait.hpp"

namespace quay_blobs::store::fs::util::entity_manager {

using protocol::Hash;
inline constexpr std::string_view log_target = "quay_blobs::store::fs::util::entity_manager::main_actor";

template <class Global, class State>
struct EntityContext {
  Hash hash;
  std::shared_ptr<Global> global;
  std::shared_ptr<State> state;
};

namespace task_arg {
template <class Context>
struct Active {
  Context context;
};
struct Busy {};
struct Dead {};
}  // namespace task_arg
// How a per-hash command is started: by its entity, or refused because the
// hash's inbox was full (Busy) or closed (Dead).
template <class Context>
using EntityTaskArg = std::variant<task_arg::Active<Context>, task_arg::Busy, task_arg::Dead>;

struct ManagerOptions {
  std::size_t pool_capacity = 1024;
  std::size_t inbox_capacity = 32;
  std::size_t notice_capacity = 32;
};

template <class Global, class State>
class EntityManager {
 public:
  using Context = EntityContext<Global, State>;
  using Arg = EntityTaskArg<Context>;
  // Started once, with its argument; answers its request itself.
  using Command = std::move_only_function<asio::awaitable<void>(Arg)>;
  // Saves an entry when its entity goes idle or stops; never fails.
  using Persist = std::function<asio::awaitable<void>(const Context&)>;
  using EntityTask = asio::awaitable<void>;

 private:
  struct Spawn {
    Command command;
  };
  struct Stop {};
  using Inbox = std::variant<Spawn, Stop>;
  using InboxTx = platform::runtime::mpsc::Sender<Inbox>;
  using InboxRx = platform::runtime::mpsc::Receiver<Inbox>;

  // Completions of an actor's running operations.
  struct TaskSet {
    std::size_t running = 0;
    platform::runtime::mpsc::UnboundedSender<std::exception_ptr> done_tx;
    platform::runtime::mpsc::Receiver<std::exception_ptr> done_rx;
    TaskSet() {
      auto [t, r] = platform::runtime::mpsc::unbounded_channel<std::exception_ptr>();
      done_tx = std::move(t);
      done_rx = std::move(r);
    }
  };

  struct Actor;

 public:
  struct ShutdownNotice {
    Hash hash;
    InboxRx inbox;
  };
  struct CompleteNotice {
    Context context;
    std::unique_ptr<TaskSet> tasks;
  };
  using Notice = std::variant<ShutdownNotice, CompleteNotice>;

 private:
  using NoticeTx = platform::runtime::mpsc::Sender<Notice>;

  struct Actor {
    InboxRx inbox;
    NoticeTx notices;
    Context context;
    std::unique_ptr<TaskSet> tasks;
    Persist persist;
  };

  struct Live {
    InboxTx tx;
  };
  struct ShuttingDown {
    InboxTx tx;
    InboxRx rx;
  };
  using Handle = std::variant<Live, ShuttingDown>;

 public:
  EntityManager(std::shared_ptr<Global> global, Persist persist, ManagerOptions options = {})
      : global_(std::move(global)), persist_(std::move(persist)), options_(options) {
    auto [t, r] = platform::runtime::mpsc::channel<Notice>(options_.notice_capacity);
    notice_tx_.emplace(std::move(t));
    notice_rx_ = std::move(r);
    pool_.reserve(options_.pool_capacity);
  }

  // Hands `command` to the actor of `hash`. A full inbox is answered at once
  // (the command started with Busy), a closed one likewise (Dead).
  asio::awaitable<std::optional<EntityTask>> entity_send(const Hash& hash, Command command) {
    std::optional<EntityTask> task;
    InboxTx* tx = nullptr;
    auto it = live_.find(hash);
    if (it == live_.end()) {
      Actor actor;
      InboxTx sender;
      if (!pool_.empty()) {
        sender = std::move(pool_.back().first);
        actor = std::move(pool_.back().second);
        pool_.pop_back();
        actor.context.hash = hash;
        actor.context.global = global_;
        actor.context.state->reset();
      } else {
        auto [t, r] = platform::runtime::mpsc::channel<Inbox>(options_.inbox_capacity);
        sender = std::move(t);
        actor.inbox = std::move(r);
        actor.notices = *notice_tx_;
        actor.context.hash = hash;
        actor.context.global = global_;
        actor.context.state = std::make_shared<State>();
        actor.tasks = std::make_unique<TaskSet>();
        actor.persist = persist_;
      }
      it = live_.emplace(hash, Live{std::move(sender)}).first;
      task.emplace(run(std::move(actor)));
    }
    tx = std::visit([](auto& h) { return &h.tx; }, it->second);
    auto queued = tx->try_send(Inbox(Spawn{std::move(command)}));
    if (!queued) {
      Command refused = std::move(std::get<Spawn>(queued.error().value).command);
      if (queued.error().is_full()) {
        LOG_WARN(log_target, "Entity actor inbox is full, cannot send command to entity actor " + hash.debug() + ".");
        Arg busy(task_arg::Busy{});
        co_await refused(std::move(busy));
      } else {
        LOG_ERROR(log_target, "Entity actor inbox is closed, cannot send command to entity actor " + hash.debug() + ".");
        Arg dead(task_arg::Dead{});
        co_await refused(std::move(dead));
      }
    }
    co_return task;
  }

  // Waits for the next notice of an actor and handles it.
  asio::awaitable<std::optional<EntityTask>> tick() {
    auto notice = co_await notice_rx_.recv();
    if (!notice) co_return std::nullopt;  // never: the manager holds a sender
    co_return handle_notice(std::move(*notice));
  }

  // For a loop that selects over several sources: the notices, and what one does.
  platform::runtime::mpsc::Receiver<Notice>& notice_receiver() { return notice_rx_; }
  std::optional<EntityTask> handle_notice(Notice notice_value) {
    std::optional<Notice> notice(std::move(notice_value));
    if (auto* s = std::get_if<ShutdownNotice>(&*notice)) {
      auto node = live_.extract(s->hash);
      if (node.empty()) {
        LOG_ERROR(log_target, "Received shutdown command for unknown entity actor " + s->hash.debug());
      } else if (std::holds_alternative<ShuttingDown>(node.mapped())) {
        LOG_ERROR(log_target, "Received shutdown command for entity actor " + s->hash.debug() +
                                  " that is already shutting down");
      } else {
        live_.emplace(s->hash, ShuttingDown{std::move(std::get<Live>(node.mapped()).tx), std::move(s->inbox)});
      }
      return std::nullopt;
    }
    auto& c = std::get<CompleteNotice>(*notice);
    const Hash hash = c.context.hash;
    auto node = live_.extract(hash);
    if (node.empty()) {
      LOG_ERROR(log_target, "Received shutdown complete command for unknown entity actor " + hash.debug());
      return std::nullopt;
    }
    if (std::holds_alternative<Live>(node.mapped())) {
      LOG_ERROR(log_target, "Received shutdown complete command for entity actor " + hash.debug() +
                                " that is not shutting down");
      return std::nullopt;
    }
    auto& down = std::get<ShuttingDown>(node.mapped());
    // Built member by member: GCC 12 mishandles aggregate temporaries in coroutines.
    Actor actor;
    actor.inbox = std::move(down.rx);
    actor.notices = *notice_tx_;
    actor.context = std::move(c.context);
    actor.tasks = std::move(c.tasks);
    actor.persist = persist_;
    if (!actor.inbox.is_empty()) {
      // Commands came while it persisted: the same actor starts again, fresh.
      actor.context.state->reset();
      live_.emplace(hash, Live{std::move(down.tx)});
      return std::optional<EntityTask>(run(std::move(actor)));
    }
    assert(actor.tasks->running == 0 && "Tasks must be empty before recycling");
    assert(actor.inbox.sender_count() == 1 && "There must be only one sender left");
    actor.context.state->reset();
    if (pool_.size() < options_.pool_capacity) pool_.emplace_back(std::move(down.tx), std::move(actor));
    return std::nullopt;
  }

  // Sends Stop to every live actor (waiting for inbox room) and drops the rest.
  asio::awaitable<void> shutdown() {
    for (auto& [hash, handle] : live_) {
      InboxTx& tx = std::visit([](auto& h) -> InboxTx& { return h.tx; }, handle);
      (void)co_await tx.send(Inbox(Stop{}));
    }
    live_.clear();
    pool_.clear();
    notice_tx_.reset();
    co_return;
  }

  // Test support.
  std::size_t pool_size() const { return pool_.size(); }
  std::size_t live_count() const { return live_.size(); }

 private:
  static asio::awaitable<void> run_operation(Command command, Context context,
                                             platform::runtime::mpsc::UnboundedSender<std::exception_ptr> done) {
    std::exception_ptr failure;
    try {
      // Named first: GCC 12 mishandles aggregate temporaries inside co_await.
      task_arg::Active<Context> active;
      active.context = std::move(context);
      Arg arg(std::move(active));
      co_await command(std::move(arg));
    } catch (...) {
      failure = std::current_exception();
    }
    (void)done.send(failure);
  }

  static void start(Actor& a, Command command, const asio::any_io_executor& ex) {
    ++a.tasks->running;
    asio::co_spawn(ex, run_operation(std::move(command), a.context, a.tasks->done_tx), [](std::exception_ptr) {});
  }

  // One finished operation; an operation that failed ends the whole actor.
  static void finished(Actor& a, std::optional<std::exception_ptr> done) {
    --a.tasks->running;
    if (done && *done) std::rethrow_exception(*done);
  }

  static asio::awaitable<void> run(Actor a) {
    const auto ex = co_await asio::this_coro::executor;
    for (;;) {
      std::optional<Inbox> next;
      bool closed = false;
      for (;;) {
        // Completions first, then the inbox; wait for either without taking.
        if (a.tasks->running > 0) {
          if (auto done = a.tasks->done_rx.try_take()) {
            finished(a, std::move(*done));
            break;
          }
        }
        if (auto cmd = a.inbox.try_take()) {
          next = std::move(*cmd);
          closed = !next;
          break;
        }
        if (a.tasks->running > 0) {
          co_await util::wait_any(a.inbox, a.tasks->done_rx);
        } else {
          co_await util::wait_any(a.inbox);
        }
      }
      if (closed) {
        co_await a.persist(a.context);
        co_return;
      }
      if (next) {
        if (std::holds_alternative<Stop>(*next)) {
          while (a.tasks->running > 0) {
            auto done = co_await a.tasks->done_rx.recv();
            finished(a, std::move(done));
          }
          co_await a.persist(a.context);
          co_return;
        }
        start(a, std::move(std::get<Spawn>(*next).command), ex);
      }
      if (a.tasks->running == 0 && a.inbox.is_empty()) {
        NoticeTx notices = a.notices;
        ShutdownNotice going;
        going.hash = a.context.hash;
        going.inbox = std::move(a.inbox);
        Notice first(std::move(going));
        (void)co_await notices.send(std::move(first));
        co_await a.persist(a.context);
        CompleteNotice gone;
        gone.context = std::move(a.context);
        gone.tasks = std::move(a.tasks);
        Notice second(std::move(gone));
        (void)co_await notices.send(std::move(second));
        co_return;
      }
    }
  }

  std::shared_ptr<Global> global_;
  Persist persist_;
  ManagerOptions options_;
  std::optional<NoticeTx> notice_tx_;
  platform::runtime::mpsc::Receiver<Notice> notice_rx_;
  std::map<Hash, Handle> live_;
  std::vector<std::pair<InboxTx, Actor>> pool_;
};

}  // namespace quay_blobs::store::fs::util::entity_manager
