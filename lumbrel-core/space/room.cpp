/*
 * Runs the blocking claim on the pool; the lambda's own shared pointer keeps the room alive until
 * it ends.
 */
#include "lumbrel-core/space/room.hpp"

#include "platform/runtime/runtime.hpp"

namespace lumbrel_core::space {

asio::awaitable<bool> claim_room(std::shared_ptr<DownloadRoom> room, std::uint64_t bytes) {
  auto claim = [room, bytes] { return claim_download_room(*room, bytes); };
  co_return co_await platform::runtime::run_blocking(std::move(claim));
}

}  // namespace lumbrel_core::space
