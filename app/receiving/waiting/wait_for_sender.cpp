#include "app/receiving/waiting/waiting.hpp"

namespace lumbrel_app::receiving::waiting {

// Until the asking loop is wired in, a waiting link is held until stopped.
asio::awaitable<void> wait_for_sender(AppHandle, Ticket, CofferId, std::uint64_t, std::chrono::milliseconds,
                                      std::shared_ptr<ReceiverStop> stop) {
  co_await lumbrel_core::download::events::receive_wait_wakeup(*stop);
}

}  // namespace lumbrel_app::receiving::waiting
