/*
 * Runs download rounds for one coffer until one completes, or until an error or a stop ends the
 * call. Each pass reads the stored state, waits for a connection to the owner, runs one round and
 * then decides from its outcome whether to return, to follow the owner for a newer version, or to
 * wait and try again. One `RoundState` lives across all passes, and the rounds write into it the
 * byte counts and carried failures on which those decisions rest. The round itself is a parameter,
 * so the decisions can be run without real transfers.
 */
#include "lumbrel-core/download/receive/receive.hpp"

#include "lumbrel-core/download/follow/follow.hpp"
#include "lumbrel-core/download/joined/joined.hpp"
#include "lumbrel-core/download/round/round.hpp"
#include "platform/runtime/time.hpp"

namespace lumbrel_core::download::receive {

namespace ev = events::event;
using errors::FetchError;

namespace {

asio::awaitable<void> wait(std::chrono::nanoseconds d) {
  co_await platform::runtime::sleep(std::chrono::duration_cast<platform::runtime::Duration>(d));
}

// The list is positional and has two byte counts side by side: first the round's own, then the
// total the call has received over all its rounds.
CompletionSummary completion_of(const round::RoundSummary& s, std::uint64_t bytes_received) {
  return {s.seq, s.bytes, bytes_received, s.already_there, s.occupied, s.saved_elsewhere_files, s.cannot_place};
}

}  // namespace

asio::awaitable<std::expected<CompletionSummary, DownloadError>> receive_and_follow(
    ReceiveContext& context, StopSignal& stop, const events::NoticeCallback& callback) {
  // Passed on by reference, so this coroutine has to stay alive until the loop is done. Awaiting
  // here does that; handing back the inner awaitable would leave the reference dangling.
  const detail::RoundRunner real = [](round::RoundInputs in) { return round::download_round(std::move(in)); };
  co_return co_await detail::receive_and_follow_with(context, stop, callback, real);
}

asio::awaitable<std::expected<CompletionSummary, DownloadError>> detail::receive_and_follow_with(
    ReceiveContext& context, StopSignal& stop, const events::NoticeCallback& callback, const RoundRunner& run_round) {
  using Result = std::expected<CompletionSummary, DownloadError>;
  events::DownloadEvents events(stop, context.room, callback);
  const CofferId coffer_id = context.ticket.coffer_id;

  const std::uint64_t now_ms = context.clock->now_ms();
  // The row has to exist before the loop, because each pass begins by reading it and ends the call
  // if it is missing.
  if (auto joined = co_await joined::ensure_joined_coffer(coffer_id, context.output_folder, now_ms, context.store,
                                                          context.kind);
      !joined) {
    co_return std::unexpected(std::move(joined.error()));
  }

  round::RoundState state;
  // Counts over the whole call and is not reset by progress, unlike the count of interruptions.
  std::uint32_t refusal_retries = 0;
  follow::Reachability reach;
  bool follow_stop = false;
  // The loop's reachability callback for following after a partial version.
  const follow::ReachabilityCallback report_owner_reachability = [&](const std::optional<FetchError>& error) {
    // Uses `emit_now` because this callback is a plain function and cannot await.
    const bool answer = error ? events.emit_now(ev::OwnerAway(*error)) : events.emit_now(ev::OwnerBack{});
    // Remembers the answer, because the result of following does not tell the loop that a stop was
    // the reason.
    follow_stop = follow_stop || answer;
    return answer;
  };

  for (;;) {
    // Read again on every pass, so that a floor or a row changed since the last round is seen.
    auto start = co_await joined::read_round_state(context.store, coffer_id);
    if (!start) co_return std::unexpected(std::move(start.error()));

    auto owner = co_await follow::wait_for_owner(reach, context.fetcher, context.ticket, events,
                                                 context.timing.owner_away);
    if (!owner) co_return std::unexpected(std::move(owner.error()));
    if (std::holds_alternative<follow::OwnerAgain>(*owner)) continue;
    follow::HeldConnection held = std::move(std::get<follow::HeldConnection>(*owner));

    round::RoundInputs inputs{start->floor,         context.fetcher,       held.shared(), context.store,
                              context.ticket,       start->joined,         context.output_folder,
                              context.relay_rate,   state,                 events};
    auto outcome = co_await run_round(std::move(inputs));
    // Closed before the outcome is looked at, so no path below waits or follows with the
    // connection still held.
    held.close();

    if (outcome) {
      if (const auto* complete = std::get_if<round::Complete>(&*outcome)) {
        co_return Result(completion_of(complete->summary, state.bytes_received));
      }
      const std::uint64_t seq = std::get<round::Partial>(*outcome).seq;
      reach.partial_landed = true;
      if (co_await events.emit(ev::PartialLanded{seq})) co_return std::unexpected(DownloadError::DownloadCancelled{});
      auto newer = co_await follow::follow_coffer(context.timing.follow_period, context.fetcher, context.ticket,
                                                  report_owner_reachability, seq);
      if (!newer) co_return std::unexpected(std::move(newer.error()));
      // Checked before the next round, which would otherwise start after a stop. The version found
      // is not used here, as the next round looks for itself.
      if (follow_stop) co_return std::unexpected(DownloadError::DownloadCancelled{});
      continue;
    }

    DownloadError& error = outcome.error();
    if (error.is<DownloadError::Reconnect>()) continue;
    const auto* fetch = error.get_if<DownloadError::Fetch>();
    if (fetch == nullptr) co_return std::unexpected(std::move(error));
    const FetchError& cause = fetch->error;
    // Has no limit: an owner that is still preparing is asked again after each wait until
    // something else ends the call.
    if (cause.is<FetchError::NotReady>()) {
      co_await wait(context.timing.not_ready);
      continue;
    }
    if (cause.is<FetchError::Refused>() || cause.is<FetchError::OwnerFailed>()) {
      // Retries only while the count lasts and the slot is empty. A full slot means that the round
      // did not take up the previous failure, so another try would lose it.
      if (refusal_retries < most_refusal_retries && !state.carried) {
        refusal_retries += 1;
        // `cause` points into `error`, so it must not be read after this move.
        state.carried = round::CarriedFailure{state.current, std::move(error)};
        continue;
      }
      co_return std::unexpected(std::move(error));
    }
    if (const auto* interrupted = cause.get_if<FetchError::Interrupted>()) {
      // New bytes since the last interruption start the count again at 1, so a slow transfer that
      // keeps moving is not given up. With counts of 3 and then new bytes, the waits go from three
      // steps back to one.
      if (state.bytes_received > state.bytes_at_last_interruption) {
        state.interruptions_without_progress = 1;
      } else if (state.interruptions_without_progress < most_quiet_interruptions) {
        state.interruptions_without_progress += 1;
      } else {
        co_return std::unexpected(std::move(error));
      }
      // Set on every retry, so that the next comparison sees only bytes that came after this
      // interruption.
      state.bytes_at_last_interruption = state.bytes_received;
      // Emitted before the wait, so the reason is shown while the loop sleeps.
      if (co_await events.emit(ev::RetryWait(interrupted->reason))) {
        co_return std::unexpected(DownloadError::DownloadCancelled{});
      }
      co_await wait(context.timing.interruption_step * state.interruptions_without_progress);
      continue;
    }
    // Any other fetch error is final and goes to the caller unchanged.
    co_return std::unexpected(std::move(error));
  }
}

}  // namespace lumbrel_core::download::receive
