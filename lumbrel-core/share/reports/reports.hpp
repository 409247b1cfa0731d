// The owner's side of readers' reports: keeping each sealed report a reader
// sends, listing the kept ones for the window and hiding readers from it.
//
// Threading: the steps block (database): run them on the blocking pool. The
// keeping loop is a task on the asynchronous workers that runs one step per
// report on the pool and awaits it before it takes the next.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "lumbrel-core/base/coffer_id.hpp"
#include "lumbrel-core/share/error/share_error.hpp"
#include "lumbrel-core/store/state_store.hpp"
#include "lumbrel-core/transport/quay/report_protocol/report_protocol.hpp"
#include "platform/crypto/secret.hpp"

namespace lumbrel_core::share::reports {

using error::ShareError;

inline constexpr std::string_view log_target = "lumbrel_core::share::reports";

// One reader's row of the list, as the window shows it.
struct ReaderRow {
  store::ReaderId reader{};
  store::ComputerKind kind = store::ComputerKind::Other;
  std::optional<std::string> name;  // escaped for showing
  std::string_view has;             // "downloading", "waiting", "paused", "older", "so_far", "all", "what_it_chose"
  bool everything = false;
  std::optional<std::uint8_t> percent;
  std::optional<store::WaitReason> reason;
  std::uint64_t first_ms = 0;
  std::uint64_t received_ms = 0;
  friend bool operator==(const ReaderRow&, const ReaderRow&) = default;
};

// Stores one opened report received at `received_ms`.
store::StoreResult<store::ReportOutcome> keep_reader_report(store::StateStore& store, const CofferId& coffer_id,
                                                            const store::ReaderId& reader,
                                                            const store::ReaderReport& report,
                                                            std::uint64_t received_ms,
                                                            const store::ReaderAdmission& admission);

// How many new readers one address (see `address_key`) may add to a
// coffer's list in an hour: enough for a household or an office behind one
// router, too few for one sender to crowd out the rest.
inline constexpr std::size_t new_readers_per_address = 16;
inline constexpr std::uint64_t new_reader_window_ms = 3'600'000;
// Addresses followed at most; past it, a new address adds no reader until
// older ones have aged out, so the memory a flood costs stays bounded.
inline constexpr std::size_t new_reader_addresses = 4096;

// The new readers each address added within the last hour.
// Thread-safe: one mutex, held for each call only.
class NewReaderBudget {
 public:
  // True, and counted, when `from` added fewer than its share in the hour
  // up to `now_ms`.
  bool take(const std::string& from, std::uint64_t now_ms);

 private:
  std::mutex mutex_;
  std::map<std::string, std::deque<std::uint64_t>> added_;  // guarded by `mutex_`; times, oldest first
};

// The coffer's visible readers of the last 90 days, newest first, then by
// reader id; a coffer not owned here (or never signed) has no latest version,
// so every up-to-date reader shows as "older".
std::expected<std::vector<ReaderRow>, ShareError> readers_step(store::StateStore& store, const CofferId& coffer_id,
                                                               std::uint64_t now_ms);

// Hides one reader, or every reader of the coffer when `reader` is none.
store::StoreResult<void> hide_readers_step(store::StateStore& store, const CofferId& coffer_id,
                                           const std::optional<store::ReaderId>& reader);

using SealedReports = transport::quay::report_protocol::ReportReceiver;
using transport::quay::report_protocol::PeersThatRead;

// Takes the sealed reports out of the queue until it closes: opens each with
// the coffer key, keeps it, and calls `on_kept` for each one kept. A report
// counts as from a reader that fetched when its sender is a peer in
// `readers` that speaks for the report's signer; a new reader is added only
// within its address's `NewReaderBudget`. A report that does not open or
// that the store refuses is dropped with a DEBUG line; one that is not
// newer, finds no room or is over its address's budget, silently.
asio::awaitable<void> keep_reader_reports(SealedReports reports, std::shared_ptr<store::StateStore> store,
                                          CofferId coffer_id, platform::crypto::SecretKey32 coffer_key,
                                          std::shared_ptr<PeersThatRead> readers,
                                          std::function<std::uint64_t()> now_ms, std::function<void()> on_kept);

// Milliseconds since the Unix epoch by the system clock (0 before 1970).
std::uint64_t system_now_ms();

}  // namespace lumbrel_core::share::reports
