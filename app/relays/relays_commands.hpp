// The page's commands for the relay settings:
//   relays      -> {"urls": [...], "off": bool, "label": "relays: …" | "no relay is set" | "no relay (local only)"}
//   set_relays  {"urls": [...], "off": bool} -> the same view, as stored; "not a relay URL: …" for the
//               first URL a relay client could not use (nothing is stored then).
// A change applies to the endpoints bound from then on (a coffer served or received next).
#pragma once

#include "app/commands/table.hpp"

namespace lumbrel_app::relays {

void add_relay_commands(commands::CommandTable& table);

}  // namespace lumbrel_app::relays
