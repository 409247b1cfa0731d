// Telling the sender of a pause or a forget: one report, right away, over an
// endpoint of this call's own, bounded to 3 seconds. Best effort: nothing is
// answered, nothing is shown, and only the report counter changes here.
//
// Threading: an asynchronous operation; its reads run on the blocking pool.
#pragma once

#include <chrono>

#include <asio/awaitable.hpp>

#include "lumbrel-core/base/coffer_id.hpp"
#include "lumbrel-core/store/rows.hpp"
#include "platform/shell/shell.hpp"

namespace lumbrel_app::receiving::reports {

inline constexpr std::string_view log_target = "lumbrel_app::receiving::reports";
inline constexpr std::chrono::seconds tell_limit{3};

enum class Told { paused, forgotten };

asio::awaitable<void> tell_owner_pause_or_forget(platform::shell::AppHandle app,
                                                 lumbrel_core::base::CofferId coffer_id, Told state);

}  // namespace lumbrel_app::receiving::reports
