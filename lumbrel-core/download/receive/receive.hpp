// The receive loop of one received coffer: make sure the coffer's row
// matches this folder and this client, then one iteration after another
// (read the row and the record floor, get a connection to the owner, run one
// download round, close the connection) until a version has landed whole or
// an error is not one of those it waits out.
//
// Waited out: a reconnection the round asks for (at once), an owner still
// preparing (every 250 ms, without limit), a refusal or an unreadable copy
// (retried at once, ten times a call, carried into the next round, which
// ends with it unless the owner has a newer version), an interrupted
// transfer (1 to 5 s; the sixth in a row without a new byte ends the call).
// After a partial version the loop follows the owner's records itself.
//
// Everything of one call runs in the runner's task; the runner races the
// call against its stop signal, and every event goes through a sink that
// answers stop once the signal is set.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "lumbrel-core/disk/clock.hpp"
#include "lumbrel-core/download/events/sink.hpp"
#include "lumbrel-core/download/events/stop.hpp"
#include "lumbrel-core/download/round/round.hpp"
#include "lumbrel-core/errors/download_error.hpp"
#include "lumbrel-core/space/download_room.hpp"
#include "lumbrel-core/store/state_store.hpp"
#include "lumbrel-core/ticket/ticket.hpp"
#include "lumbrel-core/transport/quay/fetcher/fetcher.hpp"

namespace lumbrel_core::download::receive {

using errors::DownloadError;
using events::StopSignal;
using events::receive_pause;
using events::receive_wait_wakeup;

inline constexpr std::uint32_t most_refusal_retries = 10;
inline constexpr std::uint32_t most_quiet_interruptions = 5;

// The loop's own waits; tests shorten them.
struct LoopTiming {
  std::chrono::nanoseconds not_ready = std::chrono::milliseconds(250);
  std::chrono::nanoseconds interruption_step = std::chrono::seconds(1);
  std::chrono::nanoseconds owner_away = std::chrono::seconds(15);
  std::chrono::nanoseconds follow_period = std::chrono::seconds(15);
};

// What the runner lends to one call.
struct ReceiveContext {
  transport::quay::fetcher::Fetcher fetcher;
  std::shared_ptr<store::StateStore> store;
  std::shared_ptr<const disk::Clock> clock;  // the joined time of a new row
  ticket::Ticket ticket;
  std::filesystem::path output_folder;
  std::optional<std::uint64_t> relay_rate;  // bits per second through relays
  std::shared_ptr<space::DownloadRoom> room;
  store::CofferKind kind = store::CofferKind::App;
  LoopTiming timing;
};

// The version landed whole.
struct CompletionSummary {
  std::uint64_t seq = 0;
  std::uint64_t bytes = 0;           // the version's, saturating
  std::uint64_t bytes_received = 0;  // over the whole call, saturating
  std::uint64_t already_there = 0;
  std::uint64_t occupied = 0;
  std::uint64_t saved_elsewhere_files = 0;
  std::uint64_t cannot_place = 0;
  friend bool operator==(const CompletionSummary&, const CompletionSummary&) = default;
};

// `callback` gets every event as notice 0; it is lent for the call.
asio::awaitable<std::expected<CompletionSummary, DownloadError>> receive_and_follow(ReceiveContext& context,
                                                                                    StopSignal& stop,
                                                                                    const events::NoticeCallback& callback);

namespace detail {
// The loop with another round in place of `download_round` (tests of the
// loop's own decisions).
using RoundRunner =
    std::function<asio::awaitable<std::expected<round::RoundOutcome, DownloadError>>(round::RoundInputs)>;
asio::awaitable<std::expected<CompletionSummary, DownloadError>> receive_and_follow_with(
    ReceiveContext& context, StopSignal& stop, const events::NoticeCallback& callback, const RoundRunner& run_round);
}  // namespace detail

}  // namespace lumbrel_core::download::receive
