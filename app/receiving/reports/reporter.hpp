// Reports to the sender of a running received coffer: the `Reporter` keeps
// the last state this reader noted (downloading with a percentage, up to
// date, waiting with a reason) and the value it has; `report_loop` sends a
// report whenever that changed, at most once per period unless the change is
// forced (a new state, a new round, waiting, up to date). Nothing is sent
// before a value is known, nor while the sender is away.
//
// Threading: shared between the coffer's task and its download's callback;
// its lock is held for short reads and writes only, never across an await.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/awaitable.hpp>

#include "app/receiving/backoff/backoff.hpp"
#include "lumbrel-core/download/reporter/reporter.hpp"
#include "lumbrel-core/store/rows.hpp"
#include "platform/net/endpoint.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/time.hpp"
#include "platform/shell/shell.hpp"

namespace lumbrel_app::receiving::reports {

inline constexpr std::chrono::seconds report_period{30};
inline constexpr std::chrono::seconds last_report_limit{5};

// The state's code in a report; with `waiting`, the reason's.
lumbrel_core::store::WaitReason report_reason_of(const backoff::WaitReason& reason);
// done over total in percent, rounded down, at most 99; 0 for a total of 0.
std::uint8_t report_percent(std::uint64_t done, std::uint64_t total);

// A report due now: what to send and the change it carries.
struct DueReport {
  std::uint64_t value = 0;
  lumbrel_core::store::ReportState state;
  std::uint64_t change = 0;
};

class Reporter {
 public:
  Reporter(lumbrel_core::download::reporter::ReporterContext context,
           std::shared_ptr<lumbrel_core::store::StateStore> store,
           std::chrono::nanoseconds period = report_period);

  // The updates of the download's states.
  void note_waiting(const backoff::WaitReason& reason);
  void note_up_to_date(std::uint64_t value);
  // `forced` for the start of a round.
  void note_downloading(std::uint64_t done, std::uint64_t total, bool forced);
  // Only the value: the state and the pace stay.
  void note_value(std::uint64_t value);

  // What to send at `now`, or none; a due report is taken (its send is
  // counted as attempted at `now`).
  std::optional<DueReport> take_due(platform::runtime::Instant now);
  // The report carrying `change` went through.
  void sent(std::uint64_t change);
  // The value now (0 when none).
  std::uint64_t value_or_zero() const;

  platform::runtime::Notify& wake() { return notify_; }
  std::chrono::nanoseconds period() const { return period_; }
  const lumbrel_core::download::reporter::ReporterContext& context() const { return context_; }
  const std::shared_ptr<lumbrel_core::store::StateStore>& store() const { return store_; }

 private:
  void change(std::optional<lumbrel_core::store::ReportState> state, bool forced);

  const lumbrel_core::download::reporter::ReporterContext context_;
  const std::shared_ptr<lumbrel_core::store::StateStore> store_;
  const std::chrono::nanoseconds period_;
  mutable std::mutex m_;
  std::optional<std::uint64_t> value_;
  std::optional<lumbrel_core::store::ReportState> state_;
  std::uint64_t changes_ = 0;
  std::uint64_t sent_ = 0;
  std::optional<platform::runtime::Instant> last_send_;
  bool forced_ = false;
  platform::runtime::Notify notify_;
};

// Sends one report; true when it went through.
using SendReport = std::function<asio::awaitable<bool>(const DueReport&)>;
// `send_one_report` from `endpoint`, failures logged at DEBUG.
SendReport send_from(Reporter& reporter, platform::net::Endpoint endpoint);

// Runs until dropped.
asio::awaitable<void> report_loop(Reporter& reporter, SendReport send);

// The report of a coffer that stopped for good: waiting for another reason,
// with the value, within 5 s; its outcome is not looked at.
asio::awaitable<void> send_last_report(Reporter& reporter, platform::net::Endpoint endpoint);

// The reader key for the coffer's reports and the Reporter, or none (logged).
asio::awaitable<std::shared_ptr<Reporter>> set_up_reports(std::shared_ptr<lumbrel_core::store::StateStore> store,
                                                          lumbrel_core::ticket::Ticket ticket);

}  // namespace lumbrel_app::receiving::reports
