// A received coffer's lasting state for the receive loop: its joined row
// (folder, kind, completed version) and its record floor.
//
// `ensure_joined_coffer` makes the row match this folder and this client
// before anything is received: it creates the row, moves it to a new folder
// (which forgets the completed version and what was downloaded, so the coffer
// is received anew there), or turns a command-line row into the app's; the
// command-line client never takes over a coffer the app receives.
//
// Each operation is one closure on the blocking pool with its own handle of
// the store; the asynchronous forms await it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "lumbrel-core/base/coffer_id.hpp"
#include "lumbrel-core/errors/download_error.hpp"
#include "lumbrel-core/store/state_store.hpp"

namespace lumbrel_core::download::joined {

using errors::DownloadError;

struct RoundStart {
  store::JoinedCoffer joined;
  std::optional<store::RecordFloor> floor;
};

// The blocking step of `ensure_joined_coffer`.
std::expected<void, DownloadError> join_coffer_row(store::StateStore& store, const CofferId& coffer_id,
                                                   const std::filesystem::path& folder, std::uint64_t now_ms,
                                                   store::CofferKind kind);

asio::awaitable<std::expected<void, DownloadError>> ensure_joined_coffer(CofferId coffer_id,
                                                                         std::filesystem::path folder,
                                                                         std::uint64_t now_ms,
                                                                         std::shared_ptr<store::StateStore> store,
                                                                         store::CofferKind kind);

// The same for the received-coffer runner, in its argument order.
asio::awaitable<std::expected<void, DownloadError>> read_joined_coffer(std::shared_ptr<store::StateStore> store,
                                                                       CofferId coffer_id,
                                                                       std::filesystem::path folder,
                                                                       std::uint64_t now_ms, store::CofferKind kind);

// The row and the record floor the next round works with. A missing row (or
// one being forgotten) is the store's "this coffer is not in the database".
std::expected<RoundStart, DownloadError> read_round_state_now(store::StateStore& store, const CofferId& coffer_id);
asio::awaitable<std::expected<RoundStart, DownloadError>> read_round_state(std::shared_ptr<store::StateStore> store,
                                                                           CofferId coffer_id);

}  // namespace lumbrel_core::download::joined
