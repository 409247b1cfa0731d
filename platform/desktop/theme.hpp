// Whether the desktop prefers light colours: the settings portal's
// "color-scheme" is 2 (prefer light), or, without a portal answer, the
// desktop's own setting is 'prefer-light'. Anything else, dark or unknown,
// is not light.
//
// Blocking (one bus round trip, at most `limit`); any thread.
#pragma once

#include <chrono>

namespace platform::desktop {

bool desktop_prefers_light(std::chrono::milliseconds limit = std::chrono::milliseconds(1000));

}  // namespace platform::desktop
