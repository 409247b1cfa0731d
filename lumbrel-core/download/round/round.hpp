// One download round: one version of a received coffer brought from its
// owner into the receiving folder, over a connection the receive loop has
// just opened.
//
// The steps, in order: the listing (which raises the record floor), the
// coffer's recorded name, a failure carried from an earlier attempt, the
// version announced with its top-level rows, the plan over the folder, the
// database brought in line with the plan and the room claimed, the partial
// folder prepared, the files fetched and landed, the partial folder removed,
// and the version recorded as completed when nothing stood in its way.
//
// The round deletes no received file; only the partial folder goes (and the
// fetch batches' folders, after the round: see fetch_files.hpp). Every
// database and folder step is one closure on the blocking pool, awaited
// before the next; any stop answered by the event sink ends the round with
// `DownloadCancelled`. Runs in the receiver's one task.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <variant>

#include <asio/awaitable.hpp>

#include "lumbrel-core/download/events/sink.hpp"
#include "lumbrel-core/download/fetch/path.hpp"
#include "lumbrel-core/errors/download_error.hpp"
#include "lumbrel-core/store/state_store.hpp"
#include "lumbrel-core/ticket/ticket.hpp"
#include "lumbrel-core/transport/quay/fetcher/fetcher.hpp"

namespace lumbrel_core::download::round {

using errors::DownloadError;

// A failure the receive loop carries into the next round: the version it
// happened on, and the error.
struct CarriedFailure {
  std::optional<std::uint64_t> current;
  DownloadError error;
};

// Kept by the receive loop for one call, lent to each round.
struct RoundState {
  std::optional<std::uint64_t> current;  // the version the round works on
  std::optional<CarriedFailure> carried;
  fetch::PathCheck path_check;
  std::uint64_t bytes_received = 0;  // all rounds of the call, saturating
  std::uint64_t bytes_at_last_interruption = 0;
  std::uint32_t interruptions_without_progress = 0;
};

struct RoundSummary {
  std::uint64_t seq = 0;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;  // all entries, saturating
  std::uint64_t already_there = 0;
  std::uint64_t occupied = 0;
  std::uint64_t saved_elsewhere_files = 0;
  std::uint64_t cannot_place = 0;
  std::uint64_t chosen_left_out = 0;
  friend bool operator==(const RoundSummary&, const RoundSummary&) = default;
};

struct Complete {
  RoundSummary summary;
  bool recorded = false;  // the version was recorded as completed
};
struct Partial {
  std::uint64_t seq = 0;
};
using RoundOutcome = std::variant<Complete, Partial>;

struct RoundInputs {
  const std::optional<store::RecordFloor>& known;
  const transport::quay::fetcher::Fetcher& fetcher;
  std::shared_ptr<const transport::quay::fetcher::FetcherConnection> connection;
  std::shared_ptr<store::StateStore> store;
  const ticket::Ticket& ticket;
  const store::JoinedCoffer& joined;
  std::filesystem::path folder;
  std::optional<std::uint64_t> relay_rate;  // bits per second through relays
  RoundState& state;
  events::DownloadEvents& events;
};

asio::awaitable<std::expected<RoundOutcome, DownloadError>> download_round(RoundInputs in);

// Sizes of the entries the plan fetches (`Fetch`, `Replace`), saturating.
std::uint64_t bytes_to_fetch(const manifest::Manifest& manifest, std::span<const folder::EntryPlan> plan);

}  // namespace lumbrel_core::download::round
