// The headless shell: no toolkit, no display. Windows are records, the page
// is whoever writes JSON lines on standard input, and everything the program
// shows goes out as JSON lines on standard output. Process tests drive the
// real program through it exactly as a page would.
//
// Lines in (one JSON object each; unknown or broken lines are answered with
// {"type":"bad_line","error":...}):
//   {"type":"invoke","id":<any>,"window":"main","cmd":"<name>","args":{...}}
//       A page's call; "window" defaults to "main", "args" to {}. A
//       progress channel is passed as an argument value {"$channel":<n>}.
//   {"type":"close","window":"<label>"}       the user closes a window
//   {"type":"exit_request","code":<n>}        the system asks the program to exit
//   {"type":"clipboard","text":"..."}         the clipboard now holds text
//   {"type":"clipboard","image":true}         ... an image (no text)
//   {"type":"clipboard","fail":"<sentence>"}  reading the clipboard fails
//   {"type":"opener","fail":"<sentence>"|null} opening fails from now on / works again
//   {"type":"pick","paths":[...]}             answers the open (or next) picker
//   {"type":"pick","cancel":true}             cancels it
//   {"type":"message","ok":<bool>}            answers the open (or next) message box
//   {"type":"tray_click","id":"main","item":"<item id>"}  a click in a tray icon's menu
//
// Lines out:
//   {"type":"ready"}                                          set-up done
//   {"type":"answer","id":<id>,"ok":true,"value":<json>}
//   {"type":"answer","id":<id>,"ok":false,"error":"<text>"}
//   {"type":"event","event":"<name>","window":<label|null>,"payload":<json>}
//   {"type":"progress","channel":<n>,"message":<json>}
//   {"type":"window","window":"<label>","change":"created","url":..,"visible":<bool>}
//   {"type":"window","window":"<label>","change":"shown"|"hidden"|"minimized"|"unminimized"|"focused"|"destroyed"}
//   {"type":"open","url":"<address>"}  /  {"type":"open","path":"<file URI>"}
//   {"type":"clipboard_written","text":".."}  /  {"type":"clipboard_written","image":[w,h]}
//   {"type":"tray","id":"<icon>","picture":"<name>","menu":[{"kind":"item"|"check"|"separator","id":..,"label":..}]}
//       a tray icon was made or its menu or picture changed
//   {"type":"dialog","dialog":"pick","pick":"folder|folders|file|files","title":..}
//   {"type":"dialog","dialog":"message","title":..,"text":..}
//   {"type":"exit","code":<n>}                                the process ends
//
// Standard input reaching its end changes nothing: the program keeps
// running until it exits or is ended.
//
// Thread-safe as the Backend contract asks; output lines never interleave.
#pragma once

#include <memory>

#include "platform/shell/shell.hpp"

namespace platform::shell {

std::unique_ptr<Backend> make_headless_backend();

}  // namespace platform::shell
