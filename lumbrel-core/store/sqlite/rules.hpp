// The text rules the store applies to what it is given: names shown to
// senders, and names left out of a received coffer. Pure functions.
#pragma once

#include <cstdint>
#include <string_view>

namespace lumbrel_core::store::sqlite {

// Characters that show nothing (format characters and the like).
bool is_invisible_char(char32_t c);
// 1 to 40 characters, not only white space, no control or invisible character.
bool is_valid_receiver_name(std::string_view name);
// One or two '/'-separated components, none empty, "." or "..", and no
// control character or backslash anywhere.
bool is_plain_short_coffer_path(std::string_view path);

}  // namespace lumbrel_core::store::sqlite
