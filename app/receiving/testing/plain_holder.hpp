// The received coffers' holder for tests that start nothing: its two starts
// do nothing.
#pragma once

#include "app/receiving/holder/holder.hpp"

namespace lumbrel_app::receiving::testing {

struct PlainHolder final : holder::Receivers {
  asio::awaitable<void> start_receiver(holder::AppHandle, holder::CofferId, state::Ticket,
                                       std::filesystem::path) override {
    co_return;
  }
  asio::awaitable<void> start_waiting_link(holder::AppHandle, holder::CofferId, state::Ticket, std::uint64_t,
                                           std::optional<std::string>, std::chrono::milliseconds) override {
    co_return;
  }
};

}  // namespace lumbrel_app::receiving::testing
