/*
 * Connects to a coffer's owner and sleeps before another try while the owner is away, remembering
 * the absence so that a long one is told once. `wait_for_owner` keeps that memory in the caller's
 * flags, because the caller calls it again after each sleep; `follow_coffer` loops by itself and
 * keeps it in a local. Both put the connection in a `HeldConnection`, so returning early closes
 * it.
 */
#include "lumbrel-core/download/follow/follow.hpp"

#include "lumbrel-core/download/shown.hpp"
#include "platform/runtime/time.hpp"

namespace lumbrel_core::download::follow {

using events::event::OwnerAway;
using events::event::OwnerBack;

HeldConnection& HeldConnection::operator=(HeldConnection&& o) noexcept {
  if (this != &o) {
    // The old connection is closed before the new one is taken; without the self test, a self-move
    // would close the connection it should keep.
    close();
    connection_ = std::exchange(o.connection_, nullptr);
  }
  return *this;
}

void HeldConnection::close() {
  // The connection is closed even when another handle from `shared()` still exists. The reset
  // makes a second call, such as the destructor's, do nothing.
  if (connection_) transport::quay::fetcher::close_owner_connection(*connection_);
  connection_.reset();
}

asio::awaitable<std::expected<OwnerWait, DownloadError>> wait_for_owner(Reachability& flags, const Fetcher& fetcher,
                                                                       const ticket::Ticket& ticket,
                                                                       events::DownloadEvents& events,
                                                                       std::chrono::nanoseconds away_wait) {
  auto connected = co_await transport::quay::fetcher::fetcher_connect(fetcher, ticket);
  if (connected) {
    HeldConnection held(std::move(*connected));
    if (flags.owner_away) {
      flags.owner_away = false;
      // A true answer from `emit` means stop; `held` then closes the fresh connection on the way
      // out.
      if (co_await events.emit(OwnerBack{})) co_return std::unexpected(DownloadError::DownloadCancelled{});
    }
    co_return OwnerWait(std::move(held));
  }
  // Only an unreachable owner is worth waiting for, and only after a partial version; other
  // connect errors go to the caller even then.
  if (!connected.error().is<FetchError::Unreachable>() || !flags.partial_landed) {
    co_return std::unexpected(DownloadError(std::move(connected.error())));
  }
  if (!flags.owner_away) {
    flags.owner_away = true;
    if (co_await events.emit(OwnerAway(std::move(connected.error())))) {
      co_return std::unexpected(DownloadError::DownloadCancelled{});
    }
  }
  co_await platform::runtime::sleep(std::chrono::duration_cast<platform::runtime::Duration>(away_wait));
  co_return OwnerWait(OwnerAgain{});
}

asio::awaitable<std::expected<std::uint64_t, DownloadError>> follow_coffer(std::chrono::nanoseconds period,
                                                                           const Fetcher& fetcher,
                                                                           const ticket::Ticket& ticket,
                                                                           const ReachabilityCallback& reachability,
                                                                           std::uint64_t known_seq) {
  const manifest::TicketFloor floor{ticket.seq, ticket.manifest_hash};
  HeldConnection held;
  bool away = false;
  // Takes connect and fetch failures alike; later ones in the same absence are dropped until
  // `away` is cleared.
  auto gone = [&](FetchError error) {
    if (away) return;
    away = true;
    (void)reachability(std::optional<FetchError>(std::move(error)));
  };
  for (;;) {
    if (!held) {
      auto connected = co_await transport::quay::fetcher::fetcher_connect(fetcher, ticket);
      if (connected) {
        held = HeldConnection(std::move(*connected));
      } else {
        gone(std::move(connected.error()));
      }
    }
    if (held) {
      auto fetched = co_await transport::quay::fetcher::fetch_record(*held, ticket.coffer_id);
      if (!fetched) {
        // Closing empties `held`, so the next turn connects afresh instead of asking again on the
        // failed connection.
        held.close();
        gone(std::move(fetched.error()));
      } else {
        auto verified = fetched->verify(floor);
        if (!verified) {
          held.close();
          co_return std::unexpected(DownloadError(std::move(verified.error())));
        }
        // A return is told after a verified record, not after a mere connect, so an owner that
        // accepts connections but fails the exchange still counts as away.
        if (away) {
          away = false;
          (void)reachability(std::nullopt);
        }
        // With `known_seq` 1, a record of seq 1 leads to another sleep and seq 2 is returned.
        if (verified->record.seq > known_seq) {
          held.close();
          co_return verified->record.seq;
        }
      }
    }
    co_await platform::runtime::sleep(std::chrono::duration_cast<platform::runtime::Duration>(period));
  }
}

ReachabilityCallback report_reachability_notice(const events::NoticeCallback& callback, std::chrono::nanoseconds wait,
                                                std::uint64_t value) {
  return [&callback, wait, value](const std::optional<FetchError>& error) -> bool {
    if (!error) return callback(events::ReceiverNotice(events::OwnerBackNotice{value}));
    events::OwnerAwayNotice away;
    away.wait = wait;
    if (error->is<FetchError::UnknownCoffer>()) {
      away.not_shared = true;
    } else {
      away.reason = escape_controls_and_bidi(error->message());
    }
    return callback(events::ReceiverNotice(std::move(away)));
  };
}

}  // namespace lumbrel_core::download::follow
