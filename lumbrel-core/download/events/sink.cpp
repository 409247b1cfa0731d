/*
 * Gives each event at most one room step, awaits it, then hands the event to forward, the single
 * place that calls the callback. The stop flag is read once on entry, so a stop arriving during a
 * room step does not hold that event back. The event is moved only at the end, which keeps the
 * get_if pointers into it valid until then.
 */
#include "lumbrel-core/download/events/sink.hpp"

#include <stdexcept>

#include "lumbrel-core/blocking/blocking.hpp"
#include "lumbrel-core/space/room.hpp"

namespace lumbrel_core::download::events {

void DownloadEvents::forward(DownloadEvent&& event) {
  if (callback_) (void)callback_(ReceiverNotice(std::in_place_index<0>, std::move(event)));
}

asio::awaitable<void> DownloadEvents::count_room(std::uint64_t bytes) {
  // Counting never blocks; the database is touched once per 64 MiB.
  if (const auto lower_to = space::count_download_room(*room_, bytes)) {
    // The closure owns a share of the room and a copy of the figure, so neither depends on this
    // coroutine's frame while the pool runs it.
    auto lower = [room = room_, to = *lower_to] { space::lower_download_claim(*room, to); };
    co_await blocking::run_blocking(std::move(lower));
  }
}

asio::awaitable<bool> DownloadEvents::emit(DownloadEvent event) {
  if (stop_.is_stopped()) co_return true;
  bool stop = false;
  if (room_) {
    if (const auto* to_fetch = std::get_if<event::BytesToFetch>(&event)) {
      stop = co_await space::claim_room(room_, to_fetch->bytes);
    } else if (std::holds_alternative<event::PartialLanded>(event)) {
      auto give_back = [room = room_] { space::give_back_download_room(*room); };
      co_await blocking::run_blocking(std::move(give_back));
    } else if (const auto* landed = std::get_if<event::FileLanded>(&event)) {
      co_await count_room(landed->size);
    } else if (const auto* copied = std::get_if<event::FileCopiedLocally>(&event)) {
      co_await count_room(copied->size);
    }
  }
  forward(std::move(event));
  co_return stop;
}

bool DownloadEvents::emit_now(DownloadEvent event) {
  // Checked before the stop flag, so a misplaced call throws even on a stopped receiver.
  if (is_room_event(event)) throw std::logic_error("a room event was emitted where its room step cannot be awaited");
  if (stop_.is_stopped()) return true;
  forward(std::move(event));
  return false;
}

}  // namespace lumbrel_core::download::events
