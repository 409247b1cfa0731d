/*
 * Runs the waiting task of one link: it waits out the first delay, opens a fetcher in a batch
 * folder, and asks for the listing until there is an outcome. `ask_until_an_outcome` does the
 * asking and spaces the attempts by the kind of failure, while `Waiting` carries the deadline and
 * the stop both functions use. The fetcher is closed and the batch folder removed before the
 * outcome is acted on. Where nothing can be asked, the task parks until it is stopped.
 */
#include <limits>

#include "app/desktop/folders.hpp"
#include "app/local_network/local_network.hpp"
#include "app/receiving/backoff/backoff.hpp"
#include "app/receiving/preview/listing.hpp"
#include "app/receiving/waiting/change.hpp"
#include "app/receiving/waiting/waiting.hpp"
#include "app/receiving/words/stop_reason.hpp"
#include "app/relays/relays.hpp"
#include "app/state/app_state.hpp"
#include "platform/log/log.hpp"

namespace lumbrel_app::receiving::waiting {

namespace {

namespace events = lumbrel_core::download::events;
namespace fetcher_ns = lumbrel_core::transport::quay::fetcher;
using lumbrel_core::errors::DownloadError;
using lumbrel_core::errors::FetchError;

// The limit of a single attempt, not of the whole waiting.
constexpr std::chrono::seconds attempt_limit{30};
constexpr std::string_view network_words = "This computer's network could not be started for it.";

// State of one waiting task. The deadline counts from when the link was added, so starting the
// task again does not extend it. `gave_up` tells a stop raised by the deadline from one raised
// outside.
struct Waiting {
  AppHandle app;
  CofferId coffer_id;
  std::uint64_t added_at_ms = 0;
  std::uint64_t deadline_ms = 0;
  std::shared_ptr<ReceiverStop> stop;
  bool gave_up = false;

  // Uses the ordinary stop to get out of the asking loop; `finish` then sees the flag and writes
  // the ended status.
  void give_up() {
    gave_up = true;
    stop->stop();
  }
  // Called after a failed attempt that may be repeated. Past the deadline it gives up instead of
  // writing a status. A sender that is merely away gets no words, since that is the normal state
  // of a waiting link.
  void note_waiting_reason(const backoff::WaitReason& reason) {
    if (holder::now_ms() >= deadline_ms) return give_up();
    std::optional<std::string> words;
    if (!std::holds_alternative<backoff::wait_reason::SenderAway>(reason)) {
      words = backoff::waiting_reason_words(reason);
    }
    holder::mark_waiting_sender(app, coffer_id, added_at_ms, std::move(words));
  }
};

namespace outcome {
struct Answered { preview::PreviewListing listing; };
struct Stopped {};
struct Failed { DownloadError error; };
}  // namespace outcome
using WaitOutcome = std::variant<outcome::Answered, outcome::Stopped, outcome::Failed>;

asio::awaitable<WaitOutcome> ask_until_an_outcome(Waiting& w, const fetcher_ns::Fetcher& fetcher,
                                                  const Ticket& ticket, const std::filesystem::path& receive_folder) {
  auto& st = w.app.state<state::AppState>();
  std::chrono::nanoseconds last_wait{};
  std::optional<backoff::WaitReason> last_reason;
  for (;;) {
    // Built anew for each attempt because the call below consumes it.
    lumbrel_core::link_listing::ListingFolder where{receive_folder, std::nullopt, true};
    auto attempt = co_await preview::listing_within(fetcher, st.store, ticket, std::move(where), attempt_limit,
                                                    w.stop.get());
    if (attempt.end == preview::ListingEnd::stopped) co_return outcome::Stopped{};
    std::optional<DownloadError> failed;
    if (attempt.end == preview::ListingEnd::timed_out) {
      // An attempt that ran out of time counts as an unreachable sender, so it goes through the
      // same backoff as a reported failure.
      failed = DownloadError(FetchError(FetchError::Unreachable{"no answer"}));
    } else if (*attempt.outcome) {
      co_return outcome::Answered{std::move(**attempt.outcome)};
    } else {
      failed = std::move(attempt.outcome->error());
    }
    auto next = backoff::backoff_after_error(*failed, std::nullopt, last_wait);
    // No next wait means that asking again will not help; the error goes to `finish`, which shows
    // it.
    if (!next) co_return outcome::Failed{std::move(*failed)};
    // Waits grow only while the reason stays of one kind. After 15 s and 30 s for a sender that is
    // away, a failure of another kind starts from its own first wait, computed as if there had
    // been none before.
    if (!last_reason || !backoff::same_kind(*last_reason, next->reason)) {
      last_reason = next->reason;
      next = backoff::backoff_after_error(*failed, std::nullopt, {});
    }
    // Comes before the pause, which is handed the same stop, so giving up here is noticed there
    // and not after another full wait.
    w.note_waiting_reason(next->reason);
    last_wait = next->wait;
    if (!co_await holder::pause_after_failure(holder::receivers_of(w.app), next->wait, *w.stop)) {
      co_return outcome::Stopped{};
    }
  }
}

// Compares with the room left instead of adding first. A huge `added_at_ms` thus gives the largest
// deadline, where a wrapped sum would be a tiny one that ends the waiting at once.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

asio::awaitable<void> wait_for_sender(AppHandle app, Ticket ticket, CofferId coffer_id, std::uint64_t added_at_ms,
                                      std::chrono::milliseconds delay, std::shared_ptr<ReceiverStop> stop) {
  Waiting w{app, coffer_id, added_at_ms, saturating_add(added_at_ms, wait_limit_ms), stop};
  WaitOutcome outcome = outcome::Stopped{};
  // Writes the last status or hands the answer on. A stop from outside matches none of the
  // branches, so the status stays as it was. It moves the ticket and the listing out, so it may
  // run just once, as the last step of each path.
  const auto finish = [&]() {
    if (w.gave_up) {
      holder::mark_wait_ended(app, coffer_id, added_at_ms, std::string(thirty_days_words));
    } else if (auto* answered = std::get_if<outcome::Answered>(&outcome)) {
      // Spawned and not awaited: the turn takes `running`, which this task must never do.
      spawn_turn(app, std::move(ticket), std::move(answered->listing), coffer_id, added_at_ms);
    } else if (auto* failed = std::get_if<outcome::Failed>(&outcome)) {
      holder::mark_waiting_sender(app, coffer_id, added_at_ms,
                                  stop_reason_words(failed->error, status::StopAdvice::ForgetAndAddAgain));
    }
  };

  // Checked before the delay, the folders and the network, so a link that is already too old ends
  // without asking. Reaching the deadline exactly counts as past it.
  if (holder::now_ms() >= w.deadline_ms) {
    w.give_up();
    co_return finish();
  }
  if (!co_await events::receive_pause(delay, *stop)) co_return finish();

  auto& st = app.state<state::AppState>();
  auto folder = desktop::default_receive_folder(std::nullopt);
  if (!folder) {
    holder::mark_waiting_sender(app, coffer_id, added_at_ms, std::string(desktop::no_home_for_receiving));
    // Parks with the message on show. After the stop `finish` finds neither an answer nor a
    // failure and leaves that message.
    co_await events::receive_wait_wakeup(*stop);
    co_return finish();
  }
  auto make_batch = [data_dir = st.data_dir] { return preview::new_batch_folder(data_dir); };
  auto batch = co_await state::blocking(std::move(make_batch));
  const auto relay_choice = co_await relays::relay_choice(st);
  const auto settings = relays::receiving_settings(relay_choice);
  co_await local_network::wait_local_network_step(st);

  std::optional<fetcher_ns::Fetcher> fetcher;
  std::string why;
  // Tested in order: the blocking call, the making of the folder, then the opening of the fetcher,
  // which needs the folder's path. `why` goes to the log; the link shows `network_words`.
  if (!batch) {
    why = batch.error().full_text();
  } else if (!*batch) {
    why = batch->error().message();
  } else if (auto opened = co_await fetcher_ns::open_fetcher((*batch)->path, settings); !opened) {
    why = opened.error().message();
  } else {
    fetcher.emplace(std::move(*opened));
  }
  const bool asked = fetcher.has_value();
  if (!asked) {
    LOG_WARN(log_target, "a waiting link's networking", {{"error", why}});
    holder::mark_waiting_sender(app, coffer_id, added_at_ms, std::string(network_words));
  } else {
    outcome = co_await ask_until_an_outcome(w, *fetcher, ticket, folder->folder);
    (void)co_await fetcher_ns::fetcher_close(std::move(*fetcher), false);
  }
  if (batch && *batch) {
    // The fetcher was opened on this folder's path, so the folder goes only after the fetcher is
    // closed. This runs after a stop as well, so a stopped link leaves no batch folder.
    auto work = [b = std::move(**batch)]() mutable { preview::remove_batch_folder(std::move(b)); };
    (void)co_await state::blocking(std::move(work));
  }
  // Without a fetcher nothing is asked: parked until stopped.
  if (!asked) co_await events::receive_wait_wakeup(*stop);
  finish();
}

}  // namespace lumbrel_app::receiving::waiting
