/*
 * Runs a set of io_contexts on named worker threads beside a pool for blocking work, and lets code
 * find the runtime it runs on. Each thread the runtime starts records its role, name and a weak
 * link to the core in thread-local state, which the current-thread queries read; executors lead
 * back to the same core through a service registered on their io_context. Construction and start()
 * are separate steps, since start() hands out weak links that exist only once a shared_ptr owns
 * the core. Shutdown refuses new tasks, aborts the live ones, waits until the task table is empty,
 * and only then stops and joins the threads.
 */
#include "platform/runtime/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <asio/query.hpp>

namespace platform::runtime {
namespace {

enum class Role { none, worker, blocking };

thread_local Role tl_role = Role::none;
// Weak, so a running thread does not keep its runtime alive; it is empty on threads the runtime
// did not start.
thread_local std::weak_ptr<detail::RuntimeCore> tl_core;
thread_local std::string tl_name;

void name_this_thread(const std::string& name, Role role, const std::weak_ptr<detail::RuntimeCore>& core) {
  tl_role = role;
  tl_core = core;
  tl_name = name;
  // The system keeps 15 bytes; cut at a character boundary.
  std::size_t cut = std::min<std::size_t>(name.size(), 15);
  while (cut > 0 && cut < name.size() && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  // With 14 ASCII bytes and then a two-byte character, the cut moves from 15 to 14, so no half
  // character is passed on. tl_name keeps the full name.
  pthread_setname_np(pthread_self(), name.substr(0, cut).c_str());
}

// Decodes UTF-8; false on any invalid sequence.
bool decode_utf8(std::string_view text, std::vector<char32_t>& out) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    if (b0 < 0x80) {
      len = 1;
      cp = b0;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
      cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      cp = b0 & 0x07;
    } else {
      return false;
    }
    if (i + len > text.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: C2 A0 starts as 0x02 and becomes 0xA0, the no-break
      // space.
      cp = (cp << 6) | (b & 0x3F);
    }
    // Rejects overlong forms, surrogates and values past the Unicode range; E0 80 80, for example,
    // would decode to 0 in three bytes.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return false;
    }
    out.push_back(cp);
    i += len;
  }
  return true;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::optional<std::size_t> parse_worker_threads(std::string_view text) {
  std::vector<char32_t> cps;
  if (!decode_utf8(text, cps)) return std::nullopt;
  std::size_t b = 0;
  std::size_t e = cps.size();
  while (b < e && is_white_space(cps[b])) ++b;
  while (e > b && is_white_space(cps[e - 1])) --e;
  // One plus sign is accepted: "+8" gives 8, while "+" alone and "++8" give nullopt.
  if (b < e && cps[b] == U'+') ++b;
  if (b == e) return std::nullopt;
  std::size_t value = 0;
  for (std::size_t i = b; i < e; ++i) {
    if (cps[i] < U'0' || cps[i] > U'9') return std::nullopt;
    const std::size_t digit = cps[i] - U'0';
    // Tests before multiplying, so value never wraps. With a 64-bit size_t, 1844674407370955161
    // may still take the digit 5 but not 6.
    if (value > (std::numeric_limits<std::size_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (value == 0) return std::nullopt;
  return value;
}

std::size_t processor_count() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

std::size_t default_worker_threads() {
  // An unset, malformed, zero or overflowing setting falls through to the processor count without
  // an error.
  if (const char* v = std::getenv(std::string(worker_threads_variable).c_str())) {
    if (auto n = parse_worker_threads(v)) return *n;
  }
  return processor_count();
}

std::string current_thread_name() {
  if (!tl_name.empty()) return tl_name;
  char buf[64] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

bool on_worker_thread() { return tl_role == Role::worker; }

namespace detail {
std::weak_ptr<const void> current_runtime() { return tl_core; }
}  // namespace detail
bool on_blocking_thread() { return tl_role == Role::blocking; }

namespace detail {

asio::execution_context::id RuntimeService::id;

// Zero worker threads counts as unset. options_ must stay declared before worker_count_ and pool_,
// which are initialized from it.
RuntimeCore::RuntimeCore(RuntimeOptions options)
    : options_(std::move(options)),
      worker_count_(options_.worker_threads.value_or(0) > 0 ? *options_.worker_threads : default_worker_threads()),
      pool_(BlockingPool::Options{options_.max_blocking_threads, options_.blocking_keep_alive, [this] {
                                    name_this_thread(next_thread_name(true), Role::blocking, weak_from_this());
                                  }}) {
  // See the file comment of runtime.hpp: pairs, not one io_context for all
  // (every hand-off woke an idle worker) nor one each (a blocked worker
  // would stall the tasks beside it).
  const std::size_t shards = std::max<std::size_t>(1, worker_count_ / 2);
  shards_.reserve(shards);
  for (std::size_t i = 0; i < shards; ++i) {
    // Five workers make two shards of 3 and 2 threads. This split must match the round-robin in
    // start(), which puts workers 0, 2 and 4 on the first shard.
    const std::size_t threads = worker_count_ / shards + (i < worker_count_ % shards ? 1 : 0);
    shards_.push_back(std::make_unique<asio::io_context>(static_cast<int>(threads)));
  }
}

RuntimeCore::~RuntimeCore() { shutdown(); }

std::string RuntimeCore::next_thread_name(bool blocking) {
  if (options_.thread_name_fn) {
    // The lock keeps calls to the naming function from overlapping, so that function must not call
    // anything that takes m_.
    std::lock_guard lock(m_);
    return options_.thread_name_fn();
  }
  return blocking ? options_.blocking_thread_name : options_.thread_name;
}

void RuntimeCore::start() {
  workers_.reserve(worker_count_);
  for (auto& shard : shards_) {
    asio::make_service<RuntimeService>(*shard).core = weak_from_this();
    // Outstanding work keeps run() from returning while a shard is idle; shutdown() releases it.
    work_.emplace_back(shard->get_executor());
  }
  for (std::size_t i = 0; i < worker_count_; ++i) {
    asio::io_context& ctx = *shards_[i % shards_.size()];
    std::string name = next_thread_name(false);
    workers_.emplace_back([&ctx, name = std::move(name), weak = weak_from_this()] {
      name_this_thread(name, Role::worker, weak);
      for (;;) {
        try {
          ctx.run();
          return;
        } catch (...) {
          // Only handlers outside tasks can throw here; a worker never dies of it.
          std::fputs(("a handler on a worker thread failed: " + exception_text(std::current_exception()) + "\n").c_str(),
                     stderr);
        }
      }
    });
  }
}

bool RuntimeCore::on_own_worker() const {
  if (tl_role != Role::worker) return false;
  auto core = tl_core.lock();
  return core.get() == this;
}

bool RuntimeCore::add_task(const std::shared_ptr<TaskBase>& task) {
  std::lock_guard lock(m_);
  // Checked under the lock that shutdown() holds to set the flag and copy the table, so a task is
  // either refused here or seen there.
  if (shutting_down_) return false;
  tasks_.emplace(task->id(), task);
  return true;
}

void RuntimeCore::remove_task(TaskId id) {
  std::lock_guard lock(m_);
  tasks_.erase(id);
  if (tasks_.empty()) tasks_cv_.notify_all();
}

void RuntimeCore::shutdown() {
  // Held throughout, so a second caller waits for the first to finish and then returns at once.
  std::lock_guard once(shutdown_m_);
  if (shut_down_) return;
  if (tl_role != Role::none && tl_core.lock().get() == this) {
    // Waiting here for our own threads could never end.
    throw std::logic_error("runtime shut down from one of its own threads");
  }
  std::vector<std::shared_ptr<TaskBase>> live;
  {
    std::lock_guard lock(m_);
    shutting_down_ = true;
    for (auto& [id, weak] : tasks_) {
      if (auto t = weak.lock()) live.push_back(std::move(t));
    }
  }
  pool_.close();
  // Aborts are requested without m_, which remove_task() needs. The contexts still run here, so
  // aborted tasks can finish on their workers.
  for (auto& t : live) t->request_abort();
  // Keeping these references through the wait below would keep the tasks alive.
  live.clear();
  {
    std::unique_lock lock(m_);
    tasks_cv_.wait(lock, [&] { return tasks_.empty(); });
  }
  work_.clear();
  for (auto& ctx : shards_) ctx->stop();
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
  pool_.join();
  shut_down_ = true;
}

std::shared_ptr<RuntimeCore> core_of(const asio::any_io_executor& ex) {
  auto& ctx = asio::query(ex, asio::execution::context);
  // Asked first because use_service() would add an empty service to a foreign context.
  if (!asio::has_service<RuntimeService>(ctx)) return nullptr;
  return asio::use_service<RuntimeService>(ctx).core.lock();
}

}  // namespace detail

Handle Handle::current() {
  if (auto h = try_current()) return *h;
  throw std::logic_error("not on a thread of a runtime");
}

std::optional<Handle> Handle::try_current() {
  if (auto core = tl_core.lock()) return Handle(std::move(core));
  return std::nullopt;
}

Handle Handle::of(const asio::any_io_executor& ex) {
  if (auto core = detail::core_of(ex)) return Handle(std::move(core));
  throw std::logic_error("executor does not belong to a runtime");
}

std::optional<Handle> Handle::try_of(const asio::any_io_executor& ex) {
  if (auto core = detail::core_of(ex)) return Handle(std::move(core));
  return std::nullopt;
}

std::vector<asio::any_io_executor> Handle::pair_executors(const asio::any_io_executor& near) const {
  const auto& pairs = core_->pairs();
  const auto* ctx = &asio::query(near, asio::execution::context);
  std::size_t first = 0;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (static_cast<const asio::execution_context*>(pairs[i].get()) == ctx) first = i;
  }
  std::vector<asio::any_io_executor> out;
  out.reserve(pairs.size());
  // Starts at the shard of `near` and wraps: with three shards and `near` on index 1, the order is
  // 1, 2, 0. An executor from elsewhere starts at 0.
  for (std::size_t i = 0; i < pairs.size(); ++i) out.push_back(pairs[(first + i) % pairs.size()]->get_executor());
  return out;
}

Runtime::Runtime(RuntimeOptions options) : handle_(std::make_shared<detail::RuntimeCore>(std::move(options))) {
  handle_.core()->start();
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() { handle_.core()->shutdown(); }

}  // namespace platform::runtime
