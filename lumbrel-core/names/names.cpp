/*
 * Normalises names, compares them and tests their length and characters. check_coffer_name is the
 * strict path for typed names: it normalises first, then runs the checks on the result.
 * strip_invisible_chars is the repairing path, which removes and cuts where the other refuses.
 * Both rest on the same forbidden-character test and the same 60-character limit, so a change to
 * either moves both.
 */
#include "lumbrel-core/names/names.hpp"

#include <algorithm>
#include <array>

#include "platform/unicode/text.hpp"
#include "platform/unicode/utf8.hpp"

namespace lumbrel_core::names {

namespace unicode = platform::unicode;

namespace {

struct Range {
  char32_t first;
  char32_t last;
};

// A fixed table rather than a Unicode library lookup, so that what a name may
// hold does not change with the library's Unicode version.
constexpr std::array<Range, 21> invisible_ranges{{
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
}};

bool is_forbidden(char32_t c) { return is_control_char(c) || is_invisible_char(c); }

bool has_forbidden_char(std::string_view name) {
  for (std::size_t i = 0; i < name.size();) {
    const auto d = unicode::decode_at(name, i);
    if (is_forbidden(d.scalar)) return true;
    // Advancing by the decoded length keeps i at the start of the next character.
    i += d.length;
  }
  return false;
}

}  // namespace

bool is_invisible_char(char32_t c) {
  return std::any_of(invisible_ranges.begin(), invisible_ranges.end(),
                     [c](const Range& r) { return c >= r.first && c <= r.last; });
}

bool is_control_char(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string normalize_name(std::string_view name) {
  return std::string(unicode::trim_white_space(unicode::nfc(name)));
}

bool names_clash(std::string_view stored, std::string_view candidate) {
  return unicode::to_lower(normalize_name(stored)) == unicode::to_lower(normalize_name(candidate));
}

bool coffer_name_chars_ok(std::string_view name) {
  return unicode::scalar_count(name) <= max_coffer_name_chars && !has_forbidden_char(name);
}

std::expected<void, errors::ManifestError> check_coffer_name_chars(std::string_view name) {
  if (!coffer_name_chars_ok(name)) return std::unexpected(errors::ManifestError::InvalidName{std::string(name)});
  return {};
}

std::expected<std::string, CofferNameError> check_coffer_name(std::string_view typed,
                                                              std::span<const std::string> others) {
  std::string name = normalize_name(typed);
  if (name.empty()) return std::unexpected(CofferNameError::Empty{});
  if (unicode::scalar_count(name) > max_coffer_name_chars) return std::unexpected(CofferNameError::TooLong{});
  // The length has passed above, so a failure here can only mean a forbidden character.
  if (!check_coffer_name_chars(name)) return std::unexpected(CofferNameError::BadCharacter{});
  for (const std::string& other : others) {
    if (names_clash(other, name)) return std::unexpected(CofferNameError::Taken{other});
  }
  return name;
}

std::string strip_invisible_chars(std::string_view name) {
  std::string kept;
  // A malformed byte can grow into the three bytes of U+FFFD, so this is only a first guess at the
  // size.
  kept.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const auto d = unicode::decode_at(name, i);
    if (!is_forbidden(d.scalar)) unicode::append_utf8(kept, d.scalar);
    i += d.length;
  }
  // Trimming waits until the removal is done, since a removed character can shield white space: a
  // space, U+200B, a space and "x" leave two spaces before the "x".
  std::string_view trimmed = unicode::trim_white_space(kept);
  std::size_t end = 0;
  for (std::size_t n = 0; end < trimmed.size() && n < max_coffer_name_chars; ++n) {
    end += unicode::decode_at(trimmed, end).length;
  }
  // The cut can leave a space at the end: 59 "a", a space and 10 "b" are cut to 60 and then
  // trimmed to 59.
  return std::string(unicode::trim_white_space_end(trimmed.substr(0, end)));
}

bool is_valid_receiver_name(std::string_view name) {
  if (unicode::trim_white_space(name).empty()) return false;
  // The name is counted as given, so 40 letters and a space make 41 and fail.
  if (unicode::scalar_count(name) > max_receiver_name_chars) return false;
  return !has_forbidden_char(name);
}

}  // namespace lumbrel_core::names
