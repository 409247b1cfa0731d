// What the window shows of a served coffer's sharing events: its problem,
// the "giving way" note, or that the coffer changed.
//
// Threading: called on the task that reports the event; takes the problems
// lock (inside set_problem), never the sharing lock.
#pragma once

#include "lumbrel-core/watcher/events.hpp"
#include "platform/shell/shell.hpp"

namespace lumbrel_app::serving {

using lumbrel_core::base::CofferId;
using platform::shell::AppHandle;

void apply_sharing_event(const AppHandle& app, const CofferId& coffer_id,
                         const lumbrel_core::watcher::SharingEvent& event);

// The sink a serving task hands to the folder watch or polling.
lumbrel_core::watcher::SharingEventSink sharing_event_sink(AppHandle app, CofferId coffer_id);

}  // namespace lumbrel_app::serving
