#include "lumbrel-core/download/events/sink.hpp"

#include <stdexcept>

#include "lumbrel-core/blocking/blocking.hpp"
#include "lumbrel-core/space/room.hpp"

namespace lumbrel_core::download::events {

void DownloadEvents::forward(DownloadEvent&& event) {
  if (callback_) (void)callback_(ReceiverNotice(std::in_place_index<0>, std::move(event)));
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
      auto lower = [room = room_, bytes = landed->size] { space::update_download_room(*room, bytes); };
      co_await blocking::run_blocking(std::move(lower));
    } else if (const auto* copied = std::get_if<event::FileCopiedLocally>(&event)) {
      auto lower = [room = room_, bytes = copied->size] { space::update_download_room(*room, bytes); };
      co_await blocking::run_blocking(std::move(lower));
    }
  }
  forward(std::move(event));
  co_return stop;
}

bool DownloadEvents::emit_now(DownloadEvent event) {
  if (is_room_event(event)) throw std::logic_error("a room event was emitted where its room step cannot be awaited");
  if (stop_.is_stopped()) return true;
  forward(std::move(event));
  return false;
}

}  // namespace lumbrel_core::download::events
