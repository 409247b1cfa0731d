#include "app/receiving/start.hpp"

namespace lumbrel_app::receiving {

// Until the download rounds are wired in, a started coffer is held (its
// lock and its "starting" status) until it is stopped.
asio::awaitable<void> run_receiver_task(AppHandle, Ticket, std::filesystem::path, CofferId,
                                        std::shared_ptr<ReceiverStop> stop) {
  co_await lumbrel_core::download::events::receive_wait_wakeup(*stop);
}

}  // namespace lumbrel_app::receiving
