/*
 * Records which folder a coffer is received into and whether the app or the command line receives
 * it, and reads that row back with the record floor when a round starts. The rules live in plain
 * functions that take the store by reference and do not suspend. The awaitable ones wrap these in
 * a step for `run_blocking`, so store access is not made directly in the calling coroutine.
 */
#include "lumbrel-core/download/joined/joined.hpp"

#include "lumbrel-core/blocking/blocking.hpp"

namespace lumbrel_core::download::joined {

using errors::StoreError;

// Joining again is allowed: a matching row is left as it is and succeeds, and a differing one gets
// just the fields that changed. The time is written for a new row only, so an existing one keeps
// its first join time.
std::expected<void, DownloadError> join_coffer_row(store::StateStore& store, const CofferId& coffer_id,
                                                   const std::filesystem::path& folder, std::uint64_t now_ms,
                                                   store::CofferKind kind) {
  auto row = store.get_joined_coffer(coffer_id);
  if (!row) return std::unexpected(DownloadError(std::move(row.error())));
  if (!row->has_value()) {
    store::JoinedCoffer fresh;
    fresh.coffer_id = coffer_id;
    fresh.output_dir = folder;
    fresh.joined_at_ms = now_ms;
    fresh.kind = kind;
    auto inserted = store.insert_joined_coffer(fresh);
    if (!inserted) {
      // The get above does not see a row being forgotten; the insert does.
      if (inserted.error().is<StoreError::CofferExists>()) return std::unexpected(DownloadError::AppForgetting{});
      return std::unexpected(DownloadError(std::move(inserted.error())));
    }
    return {};
  }
  const store::JoinedCoffer& existing = **row;
  // The kinds are not symmetric. A command-line join of an app's coffer is refused with the app's
  // folder in the error, before anything is written; an app join of a command-line coffer goes on
  // and changes the row's kind below.
  if (existing.kind == store::CofferKind::App && kind == store::CofferKind::Cli) {
    return std::unexpected(DownloadError::AppReceives{existing.output_dir});
  }
  if (existing.output_dir != folder) {
    if (auto moved = store.set_output_dir(coffer_id, folder); !moved) {
      return std::unexpected(DownloadError(std::move(moved.error())));
    }
  }
  if (existing.kind != kind) {
    if (auto changed = store.update_joined_coffer(coffer_id, store::JoinedChange{store::JoinedChange::Kind{kind}});
        !changed) {
      return std::unexpected(DownloadError(std::move(changed.error())));
    }
  }
  return {};
}

asio::awaitable<std::expected<void, DownloadError>> ensure_joined_coffer(CofferId coffer_id,
                                                                         std::filesystem::path folder,
                                                                         std::uint64_t now_ms,
                                                                         std::shared_ptr<store::StateStore> store,
                                                                         store::CofferKind kind) {
  // The step owns its copies and a share of the store, so it does not depend on the caller's
  // arguments staying alive while it runs.
  auto step = [store = std::move(store), coffer_id, folder = std::move(folder), now_ms, kind] {
    return join_coffer_row(*store, coffer_id, folder, now_ms, kind);
  };
  co_return co_await blocking::run_blocking(std::move(step));
}

asio::awaitable<std::expected<void, DownloadError>> read_joined_coffer(std::shared_ptr<store::StateStore> store,
                                                                       CofferId coffer_id,
                                                                       std::filesystem::path folder,
                                                                       std::uint64_t now_ms, store::CofferKind kind) {
  co_return co_await ensure_joined_coffer(coffer_id, std::move(folder), now_ms, std::move(store), kind);
}

// A coffer without a row is an error here, not an empty start, so a join must come first. The row
// is checked before the floor is read, and either failure gives no partial result.
std::expected<RoundStart, DownloadError> read_round_state_now(store::StateStore& store, const CofferId& coffer_id) {
  auto row = store.get_joined_coffer(coffer_id);
  if (!row) return std::unexpected(DownloadError(std::move(row.error())));
  if (!row->has_value()) return std::unexpected(DownloadError(StoreError(StoreError::CofferNotFound{})));
  auto floor = store.get_record_floor(coffer_id);
  if (!floor) return std::unexpected(DownloadError(std::move(floor.error())));
  return RoundStart{std::move(**row), std::move(*floor)};
}

asio::awaitable<std::expected<RoundStart, DownloadError>> read_round_state(std::shared_ptr<store::StateStore> store,
                                                                           CofferId coffer_id) {
  // `coffer_id` is copied into the step and the store handle is moved, which keeps both valid
  // until the read is done.
  auto step = [store = std::move(store), coffer_id] { return read_round_state_now(*store, coffer_id); };
  co_return co_await blocking::run_blocking(std::move(step));
}

}  // namespace lumbrel_core::download::joined
