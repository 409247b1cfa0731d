/*
 * Tells a received coffer's owner how this computer's copy stands, without a report for every
 * small step. The note functions record the newest state under a mutex and number each change;
 * report_loop takes what is due through take_due, sends it and marks that number as sent. States
 * are overwritten, not queued, so a report carries the latest one. set_up_reports comes first, as
 * it fetches the key the context needs.
 */
#include "app/receiving/reports/reporter.hpp"

#include "app/keys/keys.hpp"
#include "app/receiving/reports/tell_owner.hpp"
#include "app/state/app_state.hpp"
#include "app/words/words.hpp"
#include "lumbrel-core/disk/clock.hpp"
#include "lumbrel-core/keys/reader_key.hpp"
#include "lumbrel-core/transport/quay/report_protocol/exchange.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/select.hpp"

namespace lumbrel_app::receiving::reports {

namespace {

namespace reporter_ns = lumbrel_core::download::reporter;
using lumbrel_core::store::ReportState;
namespace wr = backoff::wait_reason;

bool sender_away(const ReportState& s) {
  const auto* w = std::get_if<ReportState::Waiting>(&s.value);
  return w && w->reason == lumbrel_core::store::WaitReason::SenderAway;
}

}  // namespace

lumbrel_core::store::WaitReason report_reason_of(const backoff::WaitReason& reason) {
  using R = lumbrel_core::store::WaitReason;
  if (std::holds_alternative<wr::SenderAway>(reason)) return R::SenderAway;
  if (std::holds_alternative<wr::NoRoom>(reason) || std::holds_alternative<wr::DiskFull>(reason)) return R::NoRoom;
  if (std::holds_alternative<wr::FolderMissing>(reason)) return R::FolderMissing;
  return R::Other;
}

// Rounded down and held at 99, so a percent never claims the whole: 1 of 3 gives 33, 3 of 3 gives
// 99. A `done` beyond `total` counts as `total`, and a zero total gives 0 instead of a division by
// zero.
std::uint8_t report_percent(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return 0;
  __extension__ typedef unsigned __int128 wide;  // done × 100 may not fit 64 bits
  const wide part = static_cast<wide>(std::min(done, total)) * 100 / total;
  return static_cast<std::uint8_t>(part > 99 ? 99 : part);
}

Reporter::Reporter(reporter_ns::ReporterContext context, std::shared_ptr<lumbrel_core::store::StateStore> store,
                   std::chrono::nanoseconds period)
    : context_(std::move(context)), store_(std::move(store)), period_(period) {}

void Reporter::change(std::optional<ReportState> state, bool forced) {
  {
    std::lock_guard lock(m_);
    state_ = std::move(state);
    ++changes_;
    // An unforced change that follows a forced one must not take back its haste.
    forced_ = forced_ || forced;
  }
  // Stored when nobody waits, so the loop's next wait ends at once.
  if (forced) notify_.notify_one();
}

void Reporter::note_waiting(const backoff::WaitReason& reason) {
  change(ReportState{ReportState::Waiting{report_reason_of(reason)}}, true);
}

// The value is stored before the change is counted, so the loop woken by that change cannot report
// up to date with the old value.
void Reporter::note_up_to_date(std::uint64_t value) {
  {
    std::lock_guard lock(m_);
    value_ = value;
  }
  change(ReportState{ReportState::UpToDate{}}, true);
}

void Reporter::note_downloading(std::uint64_t done, std::uint64_t total, bool forced) {
  change(ReportState{ReportState::Downloading{report_percent(done, total)}}, forced);
}

// A new value alone is not a change and makes no report due. It wakes the loop when a forced state
// is still held back, such as one noted before any value was known.
void Reporter::note_value(std::uint64_t value) {
  bool wake = false;
  {
    std::lock_guard lock(m_);
    value_ = value;
    wake = forced_;
  }
  if (wake) notify_.notify_one();
}

std::optional<DueReport> Reporter::take_due(platform::runtime::Instant now) {
  std::lock_guard lock(m_);
  // These checks come before `forced_` is cleared, so a forced change held back here keeps its
  // haste: after SenderAway, the next downloading state need not wait out the period.
  if (!value_ || !state_ || changes_ == sent_ || sender_away(*state_)) return std::nullopt;
  const bool paced = !last_send_ || forced_ || (now >= *last_send_ && now - *last_send_ >= period_);
  if (!paced) return std::nullopt;
  // Cleared and timed before the outcome is known, so a failed send is tried again a period later,
  // not in a tight loop.
  forced_ = false;
  last_send_ = now;
  return DueReport{*value_, *state_, changes_};
}

void Reporter::sent(std::uint64_t change) {
  std::lock_guard lock(m_);
  // A change made during the send has a higher number, say 8 against the 7 just sent, and so stays
  // due.
  sent_ = std::max(sent_, change);
}

std::uint64_t Reporter::value_or_zero() const {
  std::lock_guard lock(m_);
  return value_.value_or(0);
}

SendReport send_from(Reporter& reporter, platform::net::Endpoint endpoint) {
  return [&reporter, endpoint](const DueReport& due) -> asio::awaitable<bool> {
    auto sent = co_await reporter_ns::send_one_report(due.value, due.state, reporter.context(), reporter.store(),
                                                      endpoint);
    if (!sent) {
      LOG_DEBUG(reporter_ns::log_target, "a report to the owner did not go", {{"error", sent.error().message()}});
      co_return false;
    }
    co_return true;
  };
}

// `send` is held by value: a coroutine lambda reads its captures from the closure, which must
// outlive each co_await.
asio::awaitable<void> report_loop(Reporter& reporter, SendReport send) {
  for (;;) {
    if (auto due = reporter.take_due(platform::runtime::Clock::now())) {
      if (co_await send(*due)) reporter.sent(due->change);
      continue;
    }
    (void)co_await platform::runtime::select(platform::runtime::on_notified(reporter.wake()),
                                             platform::runtime::on_sleep(reporter.period()));
  }
}

// Bypasses take_due, so it goes even when nothing changed, with 0 if no value is known; a failure
// is ignored.
asio::awaitable<void> send_last_report(Reporter& reporter, platform::net::Endpoint endpoint) {
  const ReportState waiting{ReportState::Waiting{lumbrel_core::store::WaitReason::Other}};
  (void)co_await lumbrel_core::transport::quay::report_protocol::within(
      last_report_limit, reporter_ns::send_one_report(reporter.value_or_zero(), waiting, reporter.context(),
                                                      reporter.store(), std::move(endpoint), last_report_limit));
}

asio::awaitable<std::shared_ptr<Reporter>> set_up_reports(std::shared_ptr<lumbrel_core::store::StateStore> store,
                                                          lumbrel_core::ticket::Ticket ticket) {
  auto work = [store, id = ticket.coffer_id]()
      -> std::expected<platform::crypto::Ed25519SigningKey, error::AppError> {
    auto keys = keys::open_device_secrets(*store);
    if (!keys) return std::unexpected(keys.error());
    auto key = lumbrel_core::keys::ensure_reader_key(**keys, id);
    if (!key) return std::unexpected(error::AppError(std::move(key.error())));
    return std::move(*key);
  };
  auto key = co_await state::blocking(std::move(work));
  // Running the work and getting the key can each fail; either way the caller gets a null pointer.
  std::optional<error::AppError> failure;
  if (!key) {
    failure = key.error();
  } else if (!*key) {
    failure = key->error();
  }
  if (failure) {
    LOG_WARN(log_target, "a received coffer reports nothing to its owner",
             {{"why", lumbrel_app::words::receive_error_words(*failure)}});
    co_return nullptr;
  }
  reporter_ns::ReporterContext context{std::move(ticket), std::move(**key),
                                       std::make_shared<lumbrel_core::disk::SystemClock>(),
                                       lumbrel_core::store::ComputerKind::Linux};
  co_return std::make_shared<Reporter>(std::move(context), std::move(store));
}

}  // namespace lumbrel_app::receiving::reports
