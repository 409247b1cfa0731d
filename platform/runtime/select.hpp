// select: waits for the first of several branches to be ready and takes from
// that one only.
//
// A branch is a "ready-check + take" pair, never a running operation: select
// asks each branch, in an order that starts at a random branch each time (so
// none is starved), to take its value if it is ready; the first that does
// wins. When none is ready, select parks on all of them at once and checks
// again when any changes. A branch that loses has taken nothing: a message
// stays in its channel, a permit in its Notify, a task's outcome in its
// handle. select itself is cancellable like any wait.
//
// Branches: `on_recv(mpsc or oneshot receiver)` gives std::optional<T>
// (nullopt: closed); `on_recv(broadcast receiver)` gives
// std::expected<T, broadcast::RecvError>; `on_changed(watch receiver)` gives
// bool (false: sender gone); `on_closed(mpsc sender)` gives std::monostate once
// the receiver is gone; `on_notified(notify)` and `on_sleep(d)` /
// `on_deadline(t)` give std::monostate; `on_join(handle)` gives
// std::expected<T, JoinError>. The result is a std::variant whose index is the
// winning branch (use std::get<I> / index(); the types may repeat).
//
//   auto r = co_await select(on_recv(requests), on_notified(stop), on_sleep(5s));
//   switch (r.index()) { ... }
//
// Threading: branches hold references; the sources must outlive the select.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "platform/runtime/broadcast.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/time.hpp"
#include "platform/runtime/watch.hpp"
#include "platform/runtime/waiter.hpp"

namespace platform::runtime {

namespace detail {

std::size_t select_start(std::size_t n);

// A branch made of two functions: `take()` gives an optional-like outcome;
// `park(w)` registers `w` and returns true, or returns false when ready.
template <class Output, class Take, class Park>
struct FnBranch {
  using output = Output;
  // A constructor, not an aggregate: g++ 12 destroys aggregate temporaries
  // inside a co_await expression twice.
  FnBranch(Take t, Park p) : take(std::move(t)), park_fn(std::move(p)) {}
  Take take;
  Park park_fn;
  auto try_take() { return take(); }
  bool park(const WaiterPtr& w, const asio::any_io_executor&) { return park_fn(w); }
};

template <class Output, class Take, class Park>
FnBranch<Output, Take, Park> make_branch(Take take, Park park) {
  return FnBranch<Output, Take, Park>(std::move(take), std::move(park));
}

}  // namespace detail

template <class T>
auto on_recv(mpsc::Receiver<T>& rx) {
  return detail::make_branch<std::optional<T>>([&rx] { return rx.try_take(); },
                                               [&rx](const detail::WaiterPtr& w) { return rx.park_on(w); });
}

template <class T>
auto on_recv(oneshot::Receiver<T>& rx) {
  return detail::make_branch<std::optional<T>>([&rx] { return rx.try_take(); },
                                               [&rx](const detail::WaiterPtr& w) { return rx.park_on(w); });
}

template <class T>
auto on_recv(broadcast::Receiver<T>& rx) {
  return detail::make_branch<std::expected<T, broadcast::RecvError>>(
      [&rx] { return rx.try_take(); }, [&rx](const detail::WaiterPtr& w) { return rx.park_on(w); });
}

// Ready once the receiving end of a channel is gone or closed.
template <class T>
auto on_closed(const mpsc::Sender<T>& tx) {
  return detail::make_branch<std::monostate>([&tx] { return tx.try_take_closed(); },
                                             [&tx](const detail::WaiterPtr& w) { return tx.park_closed(w); });
}

template <class T>
auto on_changed(watch::Receiver<T>& rx) {
  return detail::make_branch<bool>([&rx] { return rx.try_take(); },
                                   [&rx](const detail::WaiterPtr& w) { return rx.park_on(w); });
}

template <class T>
auto on_join(JoinHandle<T>& h) {
  if (!h.valid()) throw std::logic_error("select on an invalid JoinHandle");
  return detail::make_branch<std::expected<T, JoinError>>(
      [&h] {
        auto r = h.state()->take_or_enlist(nullptr);
        if (r) h.finish_join();
        return r;
      },
      [&h](const detail::WaiterPtr& w) { return !h.state()->ready_or_enlist(w); });
}

struct NotifiedBranch {
  using output = std::monostate;
  NotifiedBranch(Notify* n, std::uint64_t s) : notify(n), since(s) {}
  Notify* notify;
  std::uint64_t since;
  std::optional<std::monostate> try_take() {
    if (notify->try_take(since)) return std::monostate{};
    return std::nullopt;
  }
  bool park(const detail::WaiterPtr& w, const asio::any_io_executor&) { return notify->park_on(since, w); }
  void lost() { notify->pass_on(); }
};

inline NotifiedBranch on_notified(Notify& n) { return NotifiedBranch(&n, n.generation()); }

struct DeadlineBranch {
  using output = std::monostate;
  Instant deadline;
  std::unique_ptr<asio::steady_timer> timer;
  DeadlineBranch(DeadlineBranch&&) noexcept = default;
  explicit DeadlineBranch(Instant d) : deadline(d) {}
  std::optional<std::monostate> try_take() {
    if (Clock::now() >= deadline) return std::monostate{};
    return std::nullopt;
  }
  bool park(const detail::WaiterPtr& w, const asio::any_io_executor& ex) {
    if (Clock::now() >= deadline) return false;
    if (!timer) timer = std::make_unique<asio::steady_timer>(ex);
    timer->expires_at(deadline);
    timer->async_wait([w](const std::error_code& ec) {
      if (!ec) w->wake();
    });
    return true;
  }
};

inline DeadlineBranch on_deadline(Instant deadline) { return DeadlineBranch(deadline); }
inline DeadlineBranch on_sleep(Duration d) { return DeadlineBranch(Clock::now() + d); }

template <class... B>
asio::awaitable<std::variant<typename B::output...>> select(B... branches) {
  static_assert(sizeof...(B) > 0, "select needs at least one branch");
  using Result = std::variant<typename B::output...>;
  constexpr std::size_t n = sizeof...(B);
  const auto ex = co_await asio::this_coro::executor;
  std::tuple<B...> bs(std::move(branches)...);
  for (;;) {
    std::optional<Result> won;
    std::size_t winner = n;
    const std::size_t start = detail::select_start(n);
    for (std::size_t k = 0; k < n && !won; ++k) {
      const std::size_t i = (start + k) % n;
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        (
            [&] {
              if (I != i) return;
              if (auto r = std::get<I>(bs).try_take()) {
                won.emplace(std::in_place_index<I>, std::move(*r));
                winner = I;
              }
            }(),
            ...);
      }(std::index_sequence_for<B...>{});
    }
    if (won) {
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        (
            [&] {
              if constexpr (requires { std::get<I>(bs).lost(); }) {
                if (I != winner) std::get<I>(bs).lost();
              }
            }(),
            ...);
      }(std::index_sequence_for<B...>{});
      co_return std::move(*won);
    }
    co_await detail::park([&](const detail::WaiterPtr& w) {
      bool parked = true;
      std::apply([&](auto&... b) { ((parked = parked && b.park(w, ex)), ...); }, bs);
      return parked;
    });
  }
}

}  // namespace platform::runtime
