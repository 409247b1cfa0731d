// Which of the shell's own commands a window's page may call. The page needs
// four: listening to an event, releasing a listener, closing its own window
// and reading the version; everything else the shell offers stays refused,
// so a page can neither read files as pictures nor steer other windows.
// The program's own commands are not governed here: every window may call them.
#pragma once

#include <string_view>

namespace lumbrel_app {

// Whether `label` matches the glob `pattern` as a whole ("*" matches any run).
bool label_matches(std::string_view pattern, std::string_view label);

// Whether the page of window `label` may call the shell's command `command`
// ("plugin:event|listen" and the like).
bool page_may_call(std::string_view label, std::string_view command);

}  // namespace lumbrel_app
