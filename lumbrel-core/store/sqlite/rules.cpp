/*
 * Judges names by decoding them to code points and testing each one, and paths by a UTF-8 check
 * followed by the rule kept in download::left_out.
 */
#include "lumbrel-core/store/sqlite/rules.hpp"

#include <optional>
#include <string>

#include "lumbrel-core/download/left_out/left_out.hpp"
#include "platform/unicode/text.hpp"
#include "platform/unicode/utf8.hpp"

namespace lumbrel_core::store::sqlite {

namespace {

// The scalar values of valid UTF-8 text; nullopt for invalid text.
std::optional<std::u32string> scalars(std::string_view s) {
  if (!platform::unicode::is_valid_utf8(s)) return std::nullopt;
  return platform::unicode::decode_utf8(s);
}

// Covers 0x00 to 0x1F, and DEL together with the range up to 0x9F.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

bool is_invisible_char(char32_t c) {
  return c == 0xAD || (c >= 0x600 && c <= 0x605) || c == 0x61C || c == 0x6DD || c == 0x70F || c == 0x890 ||
         c == 0x891 || c == 0x8E2 || c == 0x180E || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F) || c == 0xFEFF ||
         (c >= 0xFFF9 && c <= 0xFFFB) || c == 0x110BD || c == 0x110CD || (c >= 0x13430 && c <= 0x1343F) ||
         (c >= 0x1BCA0 && c <= 0x1BCA3) || (c >= 0x1D173 && c <= 0x1D17A) || c == 0xE0001 ||
         (c >= 0xE0020 && c <= 0xE007F);
}

bool is_valid_receiver_name(std::string_view name) {
  const auto cs = scalars(name);
  // The limit counts code points, not bytes: 40 two-byte letters take 80 bytes and pass. An empty
  // name gets past this line but fails at the end, as nothing sets any_visible.
  if (!cs || cs->size() > 40) return false;
  bool any_visible = false;
  for (char32_t c : *cs) {
    if (is_control(c) || is_invisible_char(c)) return false;
    if (!platform::unicode::is_white_space(c)) any_visible = true;
  }
  return any_visible;
}

// check_short_coffer_path hands back a complaint, so an empty result means the path passes.
bool is_plain_short_coffer_path(std::string_view path) {
  // Manifest names are UTF-8 text; bytes that are not can name nothing in it.
  return platform::unicode::is_valid_utf8(path) && !download::left_out::check_short_coffer_path(path);
}

}  // namespace lumbrel_core::store::sqlite
