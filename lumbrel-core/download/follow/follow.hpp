// Keeping a received coffer in step with its owner between download rounds.
//
// `wait_for_owner` gets the connection for the next round: before a partial
// version was landed in this call of the receive loop an unreachable owner is
// the caller's error; after one, the loop waits for the owner instead, telling
// the window once that it is away.
//
// `follow_coffer` asks the owner for its signed record every period, on one
// connection kept across the waits, until a verified record newer than
// `known_seq` arrives; each absence and each return is told once. A record
// that fails verification ends it. It never ends on its own otherwise: the
// caller races it against its stop signal.
//
// `report_reachability_notice` is the runner's callback for `follow_coffer`:
// it turns an absence or a return into the runner's notices 2 and 1.
//
// Everything runs in the receiver's task; no connection outlives a call.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <variant>

#include <asio/awaitable.hpp>

#include "lumbrel-core/download/events/sink.hpp"
#include "lumbrel-core/errors/download_error.hpp"
#include "lumbrel-core/ticket/ticket.hpp"
#include "lumbrel-core/transport/quay/fetcher/fetcher.hpp"

namespace lumbrel_core::download::follow {

using errors::DownloadError;
using errors::FetchError;
using transport::quay::fetcher::Fetcher;
using transport::quay::fetcher::FetcherConnection;

inline constexpr std::chrono::seconds follow_period{15};
inline constexpr std::chrono::seconds owner_away_wait{15};

// Called with the error when the owner cannot be reached, with nothing when
// it can again; its answer is the runner's (`follow_coffer` does not read it).
using ReachabilityCallback = std::function<bool(const std::optional<FetchError>&)>;

// Closes the held connection ("bye") on every way out, a dropped task's too.
// Shared with the round's fetching, which may keep a handle of it.
class HeldConnection {
 public:
  HeldConnection() = default;
  explicit HeldConnection(FetcherConnection c)
      : connection_(std::make_shared<const FetcherConnection>(std::move(c))) {}
  HeldConnection(HeldConnection&& o) noexcept : connection_(std::exchange(o.connection_, nullptr)) {}
  HeldConnection& operator=(HeldConnection&& o) noexcept;
  HeldConnection(const HeldConnection&) = delete;
  HeldConnection& operator=(const HeldConnection&) = delete;
  ~HeldConnection() { close(); }

  explicit operator bool() const { return connection_ != nullptr; }
  const FetcherConnection& operator*() const { return *connection_; }
  const FetcherConnection* operator->() const { return connection_.get(); }
  const std::shared_ptr<const FetcherConnection>& shared() const { return connection_; }
  void close();

 private:
  std::shared_ptr<const FetcherConnection> connection_;
};

// The receive loop's reachability flags, lent to `wait_for_owner`.
struct Reachability {
  bool partial_landed = false;  // a round of this call landed a partial version
  bool owner_away = false;      // `OwnerAway` told, `OwnerBack` not yet
};

// The owner is away and the wait is over: start the iteration again.
struct OwnerAgain {};
using OwnerWait = std::variant<HeldConnection, OwnerAgain>;

asio::awaitable<std::expected<OwnerWait, DownloadError>> wait_for_owner(
    Reachability& flags, const Fetcher& fetcher, const ticket::Ticket& ticket, events::DownloadEvents& events,
    std::chrono::nanoseconds away_wait = owner_away_wait);

asio::awaitable<std::expected<std::uint64_t, DownloadError>> follow_coffer(std::chrono::nanoseconds period,
                                                                           const Fetcher& fetcher,
                                                                           const ticket::Ticket& ticket,
                                                                           const ReachabilityCallback& reachability,
                                                                           std::uint64_t known_seq);

// The runner's callback: notice 2 {wait, not shared, escaped reason} for an
// error (not shared, no reason, for `UnknownCoffer`), notice 1 {value} for a
// return; answers what `callback` answers. `callback` is lent: it must
// outlive the returned callable.
ReachabilityCallback report_reachability_notice(const events::NoticeCallback& callback, std::chrono::nanoseconds wait,
                                                std::uint64_t value);

}  // namespace lumbrel_core::download::follow
