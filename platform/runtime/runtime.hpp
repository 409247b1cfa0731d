// The asynchronous runtime: N named worker threads, a growable pool for
// blocking work, and the tasks spawned on them.
//
// The workers run in pairs (three in one where N is odd), each pair its own
// io_context; tasks and strands are dealt out over the pairs in turn. A wake
// or hand-off then rouses at most the other worker of a pair instead of any of
// all the idle ones, while a worker that blocks still leaves its pair's tasks
// a thread.
//
// Every spawned task runs on a strand of its own, so a task never runs on two
// threads at once; tasks are independent of each other. Blocking work (file
// system, databases, hashing, secret store) goes to the blocking pool through
// `run_blocking` / `spawn_blocking`, never onto the workers.
//
// Shutdown (`shutdown()` or the destructor) refuses new tasks and blocking
// jobs, cancels the blocking jobs that have not started, aborts every live
// task and waits until each has unwound, then stops the workers and waits for
// the running blocking jobs. It must not be called from one of the runtime's
// own threads.
//
// A runtime built without an explicit worker count reads
// LUMBREL_WORKER_THREADS (see `parse_worker_threads`), falling back to the
// processor count.
//
// Two faults of g++ 12's coroutines that every coroutine here must avoid:
//  - A lambda with captures, or a brace-made aggregate, written as a
//    temporary inside a co_await expression is destroyed twice (memory
//    corruption). Name it first:
//      auto work = [path = std::move(path)] { return read(path); };
//      auto bytes = co_await run_blocking(std::move(work));
//    (Capture-less lambdas, lambdas capturing only references, and classes
//    with constructors are safe.)
//  - A bare co_await as an if/while condition (`while (co_await f()) {}`,
//    `if (!co_await f()) break;`) can crash. Bind the result first, or use a
//    declaration: `while (auto v = co_await rx.recv()) { ... }`.
//
// Threading: `Runtime` and `Handle` are thread-safe. A `Handle` is a cheap,
// copyable reference that keeps the runtime's state (not its threads) alive;
// spawning through a handle of a shut-down runtime gives a cancelled task.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/execution_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "platform/runtime/blocking_pool.hpp"
#include "platform/runtime/task.hpp"

namespace platform::runtime {

// The environment variable that sizes runtimes built without a worker count.
inline constexpr std::string_view worker_threads_variable = "LUMBREL_WORKER_THREADS";

// Reads a worker count the way runtimes read LUMBREL_WORKER_THREADS: valid
// UTF-8; white space (Unicode White_Space) trimmed from both ends; an optional
// "+" and then decimal digits whose value fits a machine word and is above 0.
// Anything else gives nullopt.
std::optional<std::size_t> parse_worker_threads(std::string_view text);

// The number of logical processors, at least 1.
std::size_t processor_count();

// LUMBREL_WORKER_THREADS when it holds a valid count, else processor_count().
std::size_t default_worker_threads();

// The name this runtime gave the calling thread (full length, even where the
// system keeps only 15 bytes of it), else the system's name of the thread.
std::string current_thread_name();

// Whether the calling thread is an asynchronous worker / a blocking-pool
// thread of some runtime.
bool on_worker_thread();
bool on_blocking_thread();

struct RuntimeOptions {
  // Workers; unset means default_worker_threads().
  std::optional<std::size_t> worker_threads;
  std::string thread_name = "lumbrel-worker";
  std::string blocking_thread_name = "lumbrel-blocking";
  // When set, names every new thread (workers and blocking threads) instead;
  // called once per thread, so it may count.
  std::function<std::string()> thread_name_fn;
  std::size_t max_blocking_threads = 512;
  std::chrono::milliseconds blocking_keep_alive{10'000};
};

namespace detail {

class RuntimeCore;

// Attached to the runtime's io_context so that code holding only an executor
// finds its runtime.
class RuntimeService final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit RuntimeService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  std::weak_ptr<RuntimeCore> core;

 private:
  void shutdown() override {}
};

class RuntimeCore : public std::enable_shared_from_this<RuntimeCore> {
 public:
  explicit RuntimeCore(RuntimeOptions options);
  ~RuntimeCore();

  void start();
  void shutdown();

  // The io_context the next task, strand or executor goes to, in turn.
  asio::io_context& context() {
    return *shards_[next_shard_.fetch_add(1, std::memory_order_relaxed) % shards_.size()];
  }
  std::size_t worker_count() const { return worker_count_; }
  // Every pair's io_context, in order.
  const std::vector<std::unique_ptr<asio::io_context>>& pairs() const { return shards_; }
  BlockingPool& pool() { return pool_; }
  bool on_own_worker() const;

  // Registers a task about to be launched; false once shutting down.
  bool add_task(const std::shared_ptr<TaskBase>& task);
  void remove_task(TaskId id);

  std::string next_thread_name(bool blocking);

 private:
  RuntimeOptions options_;
  std::size_t worker_count_;
  std::vector<std::unique_ptr<asio::io_context>> shards_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::atomic<std::size_t> next_shard_{0};
  std::vector<std::thread> workers_;
  BlockingPool pool_;

  std::mutex m_;
  std::condition_variable tasks_cv_;
  std::unordered_map<TaskId, std::weak_ptr<TaskBase>> tasks_;
  bool shutting_down_ = false;
  bool shut_down_ = false;
  std::mutex shutdown_m_;
};

template <class T>
asio::awaitable<void> task_body(asio::awaitable<T> body, std::shared_ptr<TaskState<T>> st) {
  if (st->abort_requested()) {
    st->set_cancelled();
    co_return;
  }
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      st->set_value({});
    } else {
      T v = co_await std::move(body);
      st->set_value(std::move(v));
    }
  } catch (...) {
    st->set_exception(std::current_exception());
  }
}

template <class F, class R>
class BlockingTask final : public BlockingJob {
 public:
  BlockingTask(F f, std::shared_ptr<TaskState<R>> st) : f_(std::move(f)), st_(std::move(st)) {}
  void run() override {
    if (st_->abort_requested()) {
      st_->set_cancelled();
      return;
    }
    try {
      if constexpr (std::is_void_v<R>) {
        std::move(*f_)();
        destroy_work();
        st_->set_value({});
      } else {
        R v = std::move(*f_)();
        destroy_work();
        st_->set_value(std::move(v));
      }
    } catch (...) {
      destroy_work();
      st_->set_exception(std::current_exception());
    }
  }
  void cancel() override {
    destroy_work();
    st_->set_cancelled();
  }

 private:
  // What the closure owns is released before its awaiter resumes.
  void destroy_work() { f_.reset(); }
  std::optional<F> f_;
  std::shared_ptr<TaskState<R>> st_;
};

std::shared_ptr<RuntimeCore> core_of(const asio::any_io_executor& ex);

}  // namespace detail

class Handle {
 public:
  explicit Handle(std::shared_ptr<detail::RuntimeCore> core) : core_(std::move(core)) {}

  // The runtime of the calling worker or blocking thread; throws
  // std::logic_error elsewhere.
  static Handle current();
  static std::optional<Handle> try_current();
  // The runtime an executor belongs to; throws std::logic_error when none.
  static Handle of(const asio::any_io_executor& ex);
  static std::optional<Handle> try_of(const asio::any_io_executor& ex);

  // A plain executor of the runtime (no strand).
  asio::any_io_executor executor() const { return core_->context().get_executor(); }
  // A new strand of the runtime, for an actor that is not a spawned task.
  asio::any_io_executor make_strand() const { return asio::make_strand(core_->context()); }
  std::size_t worker_count() const { return core_->worker_count(); }
  // A plain executor of each pair of workers, the first the pair `near` runs on (when it
  // is one of this runtime's), the others in order after it. For work that is spread
  // over the workers by hand rather than dealt out in turn with the tasks.
  std::vector<asio::any_io_executor> pair_executors(const asio::any_io_executor& near) const;

  // Starts `body` as a task on a strand of its own.
  template <class T>
  JoinHandle<T> spawn(asio::awaitable<T> body) const {
    auto strand = asio::make_strand(core_->context());
    auto st = std::make_shared<detail::TaskState<T>>(asio::any_io_executor(strand));
    st->set_owner(core_);
    if (!core_->add_task(st)) {
      st->set_cancelled();
      return JoinHandle<T>(std::move(st));
    }
    st->add_on_finish([weak = std::weak_ptr<detail::RuntimeCore>(core_), id = st->id()] {
      if (auto c = weak.lock()) c->remove_task(id);
    });
    // Posted, never run inline: the spawner goes on first, as with any task.
    asio::post(strand, [strand, st, body = std::move(body)]() mutable {
      asio::co_spawn(strand, detail::task_body<T>(std::move(body), st),
                     asio::bind_cancellation_slot(st->signal().slot(), [](std::exception_ptr) {}));
    });
    return JoinHandle<T>(std::move(st));
  }

  // Runs `f` on the blocking pool; its value (or exception) is the task's
  // outcome. Aborting it only helps before it has started.
  template <class F>
  auto spawn_blocking(F f) const -> JoinHandle<std::invoke_result_t<F&&>> {
    using R = std::invoke_result_t<F&&>;
    auto st = std::make_shared<detail::TaskState<R>>(std::nullopt);
    core_->pool().submit(std::make_unique<detail::BlockingTask<F, R>>(std::move(f), st));
    return JoinHandle<R>(std::move(st));
  }

  // Runs `body` on the runtime and blocks the calling thread until it ends;
  // rethrows what it threw. Never from one of this runtime's workers.
  template <class T>
  T block_on(asio::awaitable<T> body) const {
    if (core_->on_own_worker()) throw std::logic_error("block_on called on a worker thread of the same runtime");
    return spawn(std::move(body)).blocking_join();
  }

  std::size_t blocking_thread_count() const { return core_->pool().thread_count(); }

  const std::shared_ptr<detail::RuntimeCore>& core() const { return core_; }

 private:
  std::shared_ptr<detail::RuntimeCore> core_;
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Handle handle() const { return handle_; }
  asio::any_io_executor executor() const { return handle_.executor(); }
  std::size_t worker_count() const { return handle_.worker_count(); }

  template <class T>
  JoinHandle<T> spawn(asio::awaitable<T> body) const {
    return handle_.spawn(std::move(body));
  }
  template <class F>
  auto spawn_blocking(F f) const {
    return handle_.spawn_blocking(std::move(f));
  }
  template <class T>
  T block_on(asio::awaitable<T> body) const {
    return handle_.block_on(std::move(body));
  }

  // See the file comment. Idempotent.
  void shutdown();

 private:
  Handle handle_;
};

// Spawns on the runtime of the calling thread.
template <class T>
JoinHandle<T> spawn(asio::awaitable<T> body) {
  return Handle::current().spawn(std::move(body));
}

// Spawns on the runtime `ex` belongs to.
template <class T>
JoinHandle<T> spawn(const asio::any_io_executor& ex, asio::awaitable<T> body) {
  return Handle::of(ex).spawn(std::move(body));
}

template <class F>
auto spawn_blocking(F f) {
  return Handle::current().spawn_blocking(std::move(f));
}

// Runs `f` on the blocking pool of `handle`'s runtime and awaits it: returns
// its value unchanged, rethrows (same object) what it threw, throws
// `TaskCancelled` when the pool cancelled it unstarted (runtime shutting
// down). If the awaiting task is cancelled meanwhile, `f` runs on regardless
// and its value is dropped. `f` must own what it uses.
template <class F>
asio::awaitable<std::invoke_result_t<F&&>> run_blocking(const Handle& handle, F f) {
  using R = std::invoke_result_t<F&&>;
  auto job = handle.spawn_blocking(std::move(f));
  if constexpr (std::is_void_v<R>) {
    co_await job.join();
  } else {
    R value = co_await job.join();
    co_return value;
  }
}

// As above, on the runtime the awaiting coroutine runs on.
template <class F>
asio::awaitable<std::invoke_result_t<F&&>> run_blocking(F f) {
  using R = std::invoke_result_t<F&&>;
  const Handle handle = Handle::of(co_await asio::this_coro::executor);
  if constexpr (std::is_void_v<R>) {
    co_await run_blocking(handle, std::move(f));
  } else {
    R value = co_await run_blocking(handle, std::move(f));
    co_return value;
  }
}

}  // namespace platform::runtime
