// DownloadEvents: the sink every step of one receive sends its events
// through, built per call of the receive loop from the runner's stop signal,
// the download's room and the runner's callback.
//
// `emit` answers true for stop: once the stop flag is set, at once and
// without forwarding the event; for `BytesToFetch`, when the room's claim is
// refused. The room steps (claim for kind 8, give back for 13, lowering the
// claim for 18 and 24) block, so they run on the blocking pool, each awaited
// in order before the event goes on to the callback; for 18 and 24 only the
// claim's write (once per 64 MiB) goes there, the count is taken in place.
//
// `emit_now` is for synchronous places (progress callbacks): it takes every
// kind but those four.
//
// Used by the receiver's one task; the callback is the caller's, lent for the
// sink's life.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "lumbrel-core/download/events/events.hpp"
#include "lumbrel-core/download/events/stop.hpp"
#include "lumbrel-core/space/download_room.hpp"

namespace lumbrel_core::download::events {

class DownloadEvents {
 public:
  // `room` may be empty where nothing is claimed (previews, tests).
  DownloadEvents(const StopSignal& stop, std::shared_ptr<space::DownloadRoom> room, const NoticeCallback& callback)
      : stop_(stop), room_(std::move(room)), callback_(callback) {}
  DownloadEvents(const DownloadEvents&) = delete;
  DownloadEvents& operator=(const DownloadEvents&) = delete;

  asio::awaitable<bool> emit(DownloadEvent event);
  // Throws std::logic_error for a room event: a caller that cannot await it
  // is a bug.
  bool emit_now(DownloadEvent event);

  bool stopped() const { return stop_.is_stopped(); }
  const NoticeCallback& callback() const { return callback_; }

 private:
  void forward(DownloadEvent&& event);
  asio::awaitable<void> count_room(std::uint64_t bytes);

  const StopSignal& stop_;
  std::shared_ptr<space::DownloadRoom> room_;
  const NoticeCallback& callback_;
};

}  // namespace lumbrel_core::download::events
