#include <set>

#include "app/inhibit/inhibit.hpp"
#include "app/local_network/local_network.hpp"
#include "app/receiving/backoff/backoff.hpp"
#include "app/receiving/note.hpp"
#include "app/receiving/places.hpp"
#include "app/receiving/reports/reporter.hpp"
#include "app/receiving/start.hpp"
#include "app/receiving/words/stop_reason.hpp"
#include "app/relays/relays.hpp"
#include "app/state/app_state.hpp"
#include "lumbrel-core/disk/clock.hpp"
#include "lumbrel-core/disk/disk_probe.hpp"
#include "lumbrel-core/download/files/marks.hpp"
#include "lumbrel-core/download/follow/follow.hpp"
#include "lumbrel-core/download/shown.hpp"
#include "lumbrel-core/download/receive/receive.hpp"
#include "lumbrel-core/received/received.hpp"
#include "lumbrel-core/space/download_room.hpp"
#include "platform/log/log.hpp"
#include "platform/net/endpoint.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/time.hpp"

namespace lumbrel_app::receiving {

namespace {

namespace events = lumbrel_core::download::events;
namespace follow = lumbrel_core::download::follow;
namespace receive = lumbrel_core::download::receive;
namespace rt = platform::runtime;
using lumbrel_core::errors::DownloadError;

constexpr std::string_view log_target = "lumbrel_app::receiving";
constexpr std::chrono::seconds follow_pace{15};
constexpr std::chrono::seconds round_grace{10};
constexpr std::chrono::seconds folder_check_wait{15};
constexpr std::chrono::seconds place_look_pace{15};
constexpr std::string_view network_words = "This computer's network could not be started for it. Use Try again.";

// Gives the room's claim back on the blocking pool.
asio::awaitable<void> give_back(std::shared_ptr<lumbrel_core::space::DownloadRoom> room) {
  auto work = [room] { lumbrel_core::space::give_back_download_room(*room); };
  (void)co_await state::blocking(std::move(work));
}

struct Loop {
  holder::Receivers& receivers;
  receive::ReceiveContext& context;
  ReceivingState& noting;
  ReceiverStop& stop;
  std::chrono::nanoseconds last_wait{};
  std::optional<backoff::WaitReason> last_reason;
  // Since when each round in a row found a record older than one taken.
  std::optional<rt::Instant> going_back_since;
  // When the sender was last reached: a sender lost a little while ago is tried again soon.
  // Set by the round's notices too, which run while this loop waits on the round.
  std::optional<rt::Instant> reached_at{};
  // The last look at the folders the version was refused in.
  std::shared_ptr<std::optional<PlacesLook>> place_looks = std::make_shared<std::optional<PlacesLook>>();
};

// Whether a folder the version was refused in has changed since the last
// look and may be written in now; the look is kept for the next.
asio::awaitable<bool> place_opened_since(const std::filesystem::path& folder, const std::set<std::string>& places,
                                         std::optional<PlacesLook>& looked) {
  auto work = [folder, places] { return look_at_places(folder, places); };
  auto look = co_await state::blocking(std::move(work));
  if (!look) co_return false;
  const bool opened = place_opened(*look, looked);
  looked = std::move(*look);
  co_return opened;
}

// Ends once `place_opened_since` says so, looking every little while; with
// no places it never ends.
asio::awaitable<void> until_a_place_opens(std::filesystem::path folder, std::set<std::string> places,
                                          std::shared_ptr<std::optional<PlacesLook>> looked) {
  for (;;) {
    if (places.empty()) {
      co_await rt::sleep(std::chrono::hours(24));
      continue;
    }
    co_await rt::sleep(place_look_pace);
    // Named: GCC 12 mishandles a co_await inside a condition.
    const bool opened = co_await place_opened_since(folder, places, *looked);
    if (opened) co_return;
  }
}

// None when `folder` carries this coffer's mark; else why not: removed when
// the folder's parent is there (the folder without it, or without the mark),
// else its disk may be away.
std::optional<backoff::wait_reason::FolderMissing> folder_missing(const std::filesystem::path& folder,
                                                                 const CofferId& coffer_id) {
  if (lumbrel_core::download::files::received_mark_matches(folder, coffer_id)) return std::nullopt;
  std::error_code ec;
  const auto parent = folder.parent_path();
  return backoff::wait_reason::FolderMissing{!parent.empty() && std::filesystem::is_directory(parent, ec)};
}

// Ends once this computer's addresses change (another network, a link back up); never when
// the endpoint is gone.
asio::awaitable<void> until_addresses_change(
    platform::runtime::watch::Receiver<std::set<platform::net::TransportAddr>> addrs) {
  // Named: GCC 12 mishandles a co_await inside a condition.
  const bool changed = co_await addrs.changed();
  if (changed) co_return;
  for (;;) co_await rt::sleep(std::chrono::hours(24));
}

// The wait after a failure, cut short when this computer's addresses change: a sender that
// could not be reached may be reachable from the new ones. True goes on, false was stopped.
asio::awaitable<bool> pause_or_addresses_change(Loop& loop, std::chrono::nanoseconds wait) {
  auto moved = rt::spawn(until_addresses_change(loop.context.fetcher.endpoint.watch_local_addrs()));
  moved.set_abort_on_drop();
  auto pause = rt::spawn(holder::pause_after_failure(loop.receivers, wait, loop.stop));
  pause.set_abort_on_drop();
  auto won = co_await rt::select(rt::on_join(pause), rt::on_join(moved));
  if (won.index() == 0) {
    moved.abort();
    (void)co_await moved.wait();
    const auto paused = std::move(std::get<0>(won));
    co_return paused && *paused;
  }
  pause.abort();
  (void)co_await pause.wait();
  if (loop.stop.is_stopped()) co_return false;
  LOG_INFO(log_target, "this computer's addresses changed: the sender is tried again now");
  co_return true;
}

// What one failure asks for: none ends the loop with the error; true goes
// on after the wait, false was stopped.
asio::awaitable<std::optional<bool>> after_failure(Loop& loop, const DownloadError& error) {
  if (loop.stop.is_stopped()) co_return false;
  auto room_problem = lumbrel_core::space::take_room_problem(*loop.context.room);
  auto next = backoff::backoff_after_error(error, room_problem, loop.last_wait);
  if (!next) {
    const auto now = rt::Clock::now();
    if (!loop.going_back_since) loop.going_back_since = now;
    next = backoff::wait_out_going_back(error, now - *loop.going_back_since, loop.last_wait);
  }
  if (!next) co_return std::nullopt;
  const auto now = rt::Clock::now();
  if (backoff::sender_was_reached(error)) loop.reached_at = now;
  const auto away_for =
      loop.reached_at ? std::optional<std::chrono::nanoseconds>(now - *loop.reached_at) : std::nullopt;
  if (!loop.last_reason || !backoff::same_kind(*loop.last_reason, next->reason)) {
    // Said once as the wait begins, with its cause: the view shows only the reason's
    // words, and a coffer can wait for room for hours.
    if (const auto* no_room = std::get_if<backoff::wait_reason::NoRoom>(&next->reason)) {
      LOG_INFO(log_target, "the download waits for room on the disk",
               {{"needed", no_room->needed}, {"room", no_room->free}});
    } else {
      LOG_WARN(log_target, "a received coffer waits",
               {{"reason", backoff::waiting_reason_words(next->reason)}, {"error", error.message()}});
    }
    loop.last_reason = next->reason;
    next = backoff::backoff_after_error(error, room_problem, {});
  }
  next = backoff::redial_soon(std::move(next), away_for);
  loop.last_wait = next->wait;
  loop.noting.note_waiting(next->reason);
  co_return co_await pause_or_addresses_change(loop, next->wait);
}

// How the loop ended: stopped (neither), with an error no wait mends, or
// with a round or a following that ended abnormally (its cause).
struct LoopEnd {
  std::optional<DownloadError> error;
  std::optional<std::string> abnormal;
};

// A task that ended abnormally is a failure of this program, not of the
// sender: logged with its cause and shown as such, not waited out.
std::string ended_abnormally(const platform::runtime::JoinError& error) {
  LOG_ERROR(log_target, "a received coffer's download ended abnormally", {{"error", error.message()}});
  return error.message();
}

std::string abnormal_words(const std::string& cause) {
  return "Something in Lumbrel failed while receiving it (" + lumbrel_core::download::escape_controls_and_bidi(cause) +
         "). Use Try again.";
}

// How following the sender after a round ended: what the following gave,
// none when stopped or when a folder the version was refused in opened.
struct Followed {
  std::optional<std::expected<std::expected<std::uint64_t, DownloadError>, rt::JoinError>> got;
  bool place_opened = false;
};

// A version left partly unwritten for folders it may not write in is
// taken up again once one of them may be: nothing comes again before.
asio::awaitable<Followed> follow_after_round(Loop& loop, const events::NoticeCallback& callback, std::uint64_t seq) {
  Followed out;
  const std::set<std::string> places = loop.noting.not_writable_places().folders();
  if (places.empty()) {
    loop.place_looks->reset();
  } else {
    const bool opened = co_await place_opened_since(loop.context.output_folder, places, *loop.place_looks);
    if (opened) {
      out.place_opened = true;
      co_return out;
    }
  }
  const auto reach = follow::report_reachability_notice(callback, follow_pace, seq);
  auto followed = rt::spawn(follow::follow_coffer(follow_pace, loop.context.fetcher, loop.context.ticket, reach, seq));
  auto opened = rt::spawn(until_a_place_opens(loop.context.output_folder, places, loop.place_looks));
  opened.set_abort_on_drop();
  auto next = co_await rt::select(rt::on_join(followed), events::StopBranch(loop.stop), rt::on_join(opened));
  if (next.index() != 2) {
    opened.abort();
    (void)co_await opened.wait();
  }
  if (next.index() == 0) {
    out.got = std::move(std::get<0>(next));
    co_return out;
  }
  followed.abort();
  (void)co_await followed.wait();
  if (next.index() == 2) {
    LOG_INFO(log_target, "a folder the version was not written in may be written in now: it is taken up again",
             {{"folder", loop.context.output_folder}});
    out.place_opened = true;
  }
  co_return out;
}

asio::awaitable<LoopEnd> receive_loop(Loop loop, CofferId coffer_id) {
  const events::NoticeCallback callback = [&loop](events::ReceiverNotice n) {
    // A round that began had the sender's answer, and a transfer cut mid-way had it until
    // then: the sender was reached, even when the round then fails to connect again.
    if (const auto* e = std::get_if<events::DownloadEvent>(&n);
        e && (std::holds_alternative<events::event::RoundStarted>(*e) ||
              std::holds_alternative<events::event::RetryWait>(*e))) {
      loop.reached_at = rt::Clock::now();
    }
    return loop.noting.on_notice(n);
  };
  LoopEnd ended;
  for (;;) {
    if (loop.stop.is_stopped()) break;
    auto check = [folder = loop.context.output_folder, coffer_id] { return folder_missing(folder, coffer_id); };
    auto missing = co_await state::blocking(std::move(check));
    if (!missing || *missing) {
      const backoff::WaitReason reason = missing ? **missing : backoff::wait_reason::FolderMissing{};
      if (!loop.last_reason || *loop.last_reason != reason) {
        LOG_WARN(log_target, "a received coffer waits: its folder or the folder's mark is not there",
                 {{"folder", loop.context.output_folder}, {"reason", backoff::waiting_reason_words(reason)}});
        loop.last_reason = reason;
        loop.noting.note_waiting(reason);
      }
      if (!co_await events::receive_pause(folder_check_wait, loop.stop)) break;
      continue;
    }

    auto round = rt::spawn(receive::receive_and_follow(loop.context, loop.stop, callback));
    auto won = co_await rt::select(rt::on_join(round), events::StopBranch(loop.stop));
    if (won.index() == 1) {
      // Stopped: the round gets a little time to finish, then it is dropped.
      auto grace = co_await rt::select(rt::on_join(round), rt::on_sleep(round_grace));
      if (grace.index() == 1) {
        round.abort();
        (void)co_await round.wait();
      }
      break;
    }
    auto joined = std::move(std::get<0>(won));
    if (loop.stop.is_stopped()) break;
    co_await give_back(loop.context.room);
    std::optional<DownloadError> failed;
    if (!joined) {
      ended.abnormal = ended_abnormally(joined.error());
      break;
    }
    if (!*joined) {
      failed = std::move(joined->error());
    } else {
      const auto seq = (*joined)->seq;
      loop.reached_at = rt::Clock::now();
      loop.last_wait = {};
      loop.last_reason.reset();
      loop.going_back_since.reset();
      loop.noting.note_up_to_date(seq);
      auto next = co_await follow_after_round(loop, callback, seq);
      if (next.place_opened) continue;
      if (!next.got) break;
      auto got = std::move(*next.got);
      if (!got) {
        ended.abnormal = ended_abnormally(got.error());
        break;
      }
      if (*got) continue;
      failed = std::move(got->error());
    }
    auto go_on = co_await after_failure(loop, *failed);
    if (!go_on) {
      ended.error = std::move(*failed);
      break;
    }
    if (!*go_on) break;
  }
  co_await give_back(loop.context.room);
  co_return ended;
}

asio::awaitable<void> keep_awake_watch(rt::watch::Receiver<bool> busy) {
  inhibit::KeepAwakeSlot slot;
  while (co_await busy.changed()) {
    const bool now = *busy.borrow();
    co_await inhibit::follow_busy(slot, now);
  }
}

}  // namespace

asio::awaitable<void> run_receiver_task(AppHandle app, Ticket ticket, std::filesystem::path folder,
                                        CofferId coffer_id, std::shared_ptr<ReceiverStop> stop) {
  auto& st = app.state<state::AppState>();
  const auto state_dir = lumbrel_core::received::joined_coffer_dir(st.data_dir, coffer_id);
  const auto relay_choice = co_await relays::relay_choice(st);
  const auto settings = relays::receiving_settings(relay_choice);
  co_await local_network::wait_local_network_step(st);
  auto fetcher = co_await lumbrel_core::transport::quay::fetcher::open_fetcher(state_dir, settings);
  if (!fetcher) {
    LOG_WARN(log_target, "a received coffer's networking", {{"error", fetcher.error().message()}});
    holder::mark_received_stopped(app, coffer_id, std::string(network_words));
    co_return;
  }

  std::shared_ptr<const lumbrel_core::disk::DiskProbe> disks = holder::receivers_of(app).disk_probe;
  if (!disks) disks = std::make_shared<lumbrel_core::disk::SystemDisks>();
  auto room = std::make_shared<lumbrel_core::space::DownloadRoom>(st.store, std::move(disks), st.data_dir, folder,
                                                                  coffer_id);
  receive::ReceiveContext context{std::move(*fetcher),
                                  st.store,
                                  std::make_shared<lumbrel_core::disk::SystemClock>(),
                                  ticket,
                                  folder,
                                  std::nullopt,
                                  room,
                                  lumbrel_core::store::CofferKind::App,
                                  {}};
  auto reporter = co_await reports::set_up_reports(st.store, ticket);
  auto [busy_tx, busy_rx] = rt::watch::channel(false);
  ReceivingState noting(app, coffer_id, std::move(busy_tx), reporter);

  Loop state{holder::receivers_of(app), context, noting, *stop, {}, std::nullopt, std::nullopt};
  auto loop = rt::spawn(receive_loop(std::move(state), coffer_id));
  loop.set_abort_on_drop();
  auto awake = rt::spawn(keep_awake_watch(std::move(busy_rx)));
  awake.set_abort_on_drop();
  std::optional<rt::JoinHandle<void>> reports_task;
  if (reporter) {
    reports_task.emplace(rt::spawn(reports::report_loop(*reporter, reports::send_from(*reporter, context.fetcher.endpoint))));
    reports_task->set_abort_on_drop();
  }
  std::optional<std::string> stopped_words;
  auto first = co_await rt::select(rt::on_join(loop), rt::on_join(awake));
  if (first.index() == 0) {
    auto ended = std::move(std::get<0>(first));
    if (!ended) {
      stopped_words = abnormal_words(ended_abnormally(ended.error()));
    } else if (ended->error) {
      stopped_words = stop_reason_words(*ended->error, status::StopAdvice::TryAgain);
    } else if (ended->abnormal) {
      stopped_words = abnormal_words(*ended->abnormal);
    }
  } else {
    loop.abort();
    (void)co_await loop.wait();
  }
  if (reports_task) {
    reports_task->abort();
    (void)co_await reports_task->wait();
  }
  awake.abort();
  (void)co_await awake.wait();

  if (stopped_words) {
    holder::mark_received_stopped(app, coffer_id, std::move(*stopped_words));
    if (reporter) co_await reports::send_last_report(*reporter, context.fetcher.endpoint);
  }
  if (auto closed = co_await lumbrel_core::transport::quay::fetcher::fetcher_close(std::move(context.fetcher), true);
      !closed) {
    LOG_WARN(log_target, "a received coffer's blobs were not closed cleanly", {{"error", closed.error().message()}});
  }
}

}  // namespace lumbrel_app::receiving
