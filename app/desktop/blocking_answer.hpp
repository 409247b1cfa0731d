// A command's blocking step and its failure answered to the window: the
// join failure's text when the step could not finish, else the words of the
// step's error.
#pragma once

#include <expected>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "app/commands/table.hpp"
#include "app/state/app_state.hpp"
#include "app/words/words.hpp"

namespace lumbrel_app::desktop {

template <class T>
using StepValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Runs `work` (answering std::expected<T, AppError>) on the pool; none after
// the failure was answered.
template <class F>
auto blocking_or_reject(commands::Invocation& inv, F work)
    -> asio::awaitable<std::optional<StepValue<typename std::invoke_result_t<F&&>::value_type>>> {
  using T = typename std::invoke_result_t<F&&>::value_type;
  auto r = words::step_words(co_await state::blocking(std::move(work)));
  if (!r) {
    inv.reject(std::move(r.error()));
    co_return std::nullopt;
  }
  if constexpr (std::is_void_v<T>) {
    co_return std::monostate{};
  } else {
    co_return std::move(*r);
  }
}

}  // namespace lumbrel_app::desktop
