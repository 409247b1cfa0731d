// Starting a received coffer or a waiting link: every path that makes one
// run goes through `start_receiver` or `start_waiting_link`, which stop any
// older task of the coffer first, take its download lock when the entry has
// none, write its first status and spawn its task. Failures become the
// coffer's status; the callers get no result.
//
// `AppReceivers` is the holder as the program manages it: the start-up
// reaches these two operations through it.
//
// Threading: both hold `running` for their whole run; the blocking steps
// run on the pool for blocking work.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "app/receiving/holder/holder.hpp"
#include "lumbrel-core/ticket/ticket.hpp"

namespace lumbrel_app::receiving {

using holder::AppHandle;
using holder::CofferId;
using holder::LockFileGuard;
using holder::ReceiverStop;
using lumbrel_core::ticket::Ticket;

// The download lock of the coffer on the blocking pool, with one retry 50 ms
// later when another holder has it; or the words for the window.
asio::awaitable<std::expected<LockFileGuard, std::string>> lock_received_coffer(std::filesystem::path data_dir,
                                                                               CofferId coffer_id);

// Starts the coffer's receiver (again) when `running` holds it and the
// program is not closing; `resume` also clears its paused mark first.
asio::awaitable<void> start_receiver(AppHandle app, CofferId coffer_id, Ticket ticket, std::filesystem::path folder,
                                     bool resume);

// The body of a received coffer's task: runs it until it is stopped or
// stops for good.
asio::awaitable<void> run_receiver_task(AppHandle app, Ticket ticket, std::filesystem::path folder,
                                        CofferId coffer_id, std::shared_ptr<ReceiverStop> stop);

class AppReceivers final : public holder::Receivers {
 public:
  asio::awaitable<void> start_receiver(AppHandle app, CofferId coffer_id, Ticket ticket,
                                       std::filesystem::path output_dir) override;
  asio::awaitable<void> start_waiting_link(AppHandle app, CofferId coffer_id, Ticket ticket,
                                           std::uint64_t added_at_ms, std::optional<std::string> message,
                                           std::chrono::milliseconds delay) override;
};

}  // namespace lumbrel_app::receiving
