// Change notices and the waits that fold a burst of them into one pass.
//
// A change notice carries nothing: only that something changed. Notices go
// over an unbounded channel from the file-system watcher's callback (any
// thread) to the one folder-watch task that consumes them. Folders that
// cannot be watched are rescanned on a timer instead (`PollingChanges`).
//
// All waits are asynchronous on the application's runtime; none blocks a
// thread. Each source has exactly one consumer.
#pragma once

#include <chrono>

#include <asio/awaitable.hpp>

#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/time.hpp"

namespace lumbrel_core::watcher {

struct ChangeNotice {};

using ChangeSender = platform::runtime::mpsc::UnboundedSender<ChangeNotice>;
using ChangeReceiver = platform::runtime::mpsc::Receiver<ChangeNotice>;

enum class ChangeWait { Notice, Closed, Quiet };
enum class PollWait { Tick, Notice, Closed };

// A waiting notice is taken at once, even past the deadline; a closed and
// empty channel is `Closed`; otherwise `Quiet` once `deadline` has passed.
asio::awaitable<ChangeWait> next_change_before(ChangeReceiver& changes, platform::runtime::Instant deadline);

// The change source of folders that cannot be watched: a timer whose first
// tick is one period after making (missed ticks come one per wait until it
// catches up), and a notice channel whose both ends it holds.
struct PollingChanges {
  platform::runtime::Interval timer;
  ChangeSender sender;
  ChangeReceiver receiver;
};

// A source ticking every `period` on the calling coroutine's executor. A
// zero period is a programming error: it stops the program.
asio::awaitable<PollingChanges> polling_changes(platform::runtime::Duration period);

// The first of the timer's next tick and the next notice (or closure); when
// both are ready, either is taken with even odds and the other stays for
// the next wait.
asio::awaitable<PollWait> next_tick_or_change(PollingChanges& source);

}  // namespace lumbrel_core::watcher
