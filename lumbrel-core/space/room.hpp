// The room claim as the download's progress path makes it: the space
// decision reads the database and the disks, so it runs on the blocking
// pool and the worker goes on with other tasks meanwhile.
#pragma once

#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>

#include "lumbrel-core/space/download_room.hpp"

namespace lumbrel_core::space {

// True when the claim was refused (its error is kept for `take_room_problem`).
asio::awaitable<bool> claim_room(std::shared_ptr<DownloadRoom> room, std::uint64_t bytes);

}  // namespace lumbrel_core::space
