/*
 * Judges one path component against naming rules in a fixed order and turns a refused one into a
 * name that passes. make_name_savable asks name_rule_problem first and gives back a view of the
 * input when nothing is wrong; else it replaces characters, mends the ending and device names for
 * Windows, cuts to length and puts the result through the same rules again. No state is kept
 * between calls.
 */
#include "lumbrel-core/download/saved_names/saved_names.hpp"

#include <algorithm>

#include "platform/log/log.hpp"
#include "platform/unicode/text.hpp"
#include "platform/unicode/utf8.hpp"

namespace lumbrel_core::download::saved_names {

namespace {

constexpr std::string_view log_target = "lumbrel_core::download::saved_names";

using platform::unicode::decode_at;

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool starts_like_drive(std::string_view name) { return name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == ':'; }

bool is_forbidden_ascii(char32_t c) {
  return c == '<' || c == '>' || c == ':' || c == '"' || c == '|' || c == '?' || c == '*';
}
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::size_t units_of(char32_t c, std::size_t bytes, bool windows) {
  // A UTF-8 character never has fewer bytes than UTF-16 units; the bytes bind.
  return windows ? std::max<std::size_t>(bytes, c > 0xFFFF ? 2 : 1) : bytes;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_upper(x) == ascii_upper(y);
         });
}

}  // namespace

std::size_t name_length(std::string_view name, bool windows) {
  if (!windows) return name.size();
  return std::max(name.size(), platform::unicode::utf16_length(name));
}

std::optional<std::string_view> name_rule_problem(std::string_view name, bool windows) {
  // 1. One ordinary component as this system's path parser reads it (a NUL
  // ends a name here; the Windows rules replace it as a control).
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) return not_plain;
  // `C:x` ends here under the Windows rules but gives looks_like_drive under the lighter ones,
  // where a backslash is an ordinary character.
  if (windows ? name.find('\\') != std::string_view::npos || starts_like_drive(name)
              : name.find('\0') != std::string_view::npos) {
    return not_plain;
  }
  // 2. Where the parser knows no drives.
  if (starts_like_drive(name)) return looks_like_drive;
  // 3, 4.
  if (name_length(name, windows) > longest_name) return too_long;
  if (!windows) return std::nullopt;
  // 5, 6.
  for (std::size_t i = 0; i < name.size();) {
    // Whole characters are tested, not bytes: a continuation byte such as 0x87 in a three-byte
    // character would otherwise pass for a control between 0x7F and 0x9F.
    const auto d = decode_at(name, i);
    if (is_forbidden_ascii(d.scalar) || is_control(d.scalar)) return forbidden_character;
    i += d.length;
  }
  // 7.
  if (name.back() == '.' || name.back() == ' ') return trailing_dot_or_space;
  // 8.
  if (is_reserved_device_name(name)) return reserved_device;
  return std::nullopt;
}

bool is_reserved_device_name(std::string_view name) {
  std::string_view base = name.substr(0, name.find('.'));
  base = platform::unicode::trim_white_space_end(base);
  for (std::string_view device : {"CON", "PRN", "AUX", "NUL"}) {
    if (equals_ignoring_ascii_case(base, device)) return true;
  }
  // A bare COM is not reserved. One digit from 1 to 9 or one superscript must follow, so COM0 and
  // COM10 are ordinary names.
  if (base.size() < 4 || !(equals_ignoring_ascii_case(base.substr(0, 3), "COM") ||
                           equals_ignoring_ascii_case(base.substr(0, 3), "LPT"))) {
    return false;
  }
  const std::string_view number = base.substr(3);
  if (number.size() == 1) return number[0] >= '1' && number[0] <= '9';
  return number == "\xc2\xb9" || number == "\xc2\xb2" || number == "\xc2\xb3";  // ¹ ² ³
}

void fix_windows_name(std::string& name) {
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  if (name.empty()) name.assign(1, '_');
  if (is_reserved_device_name(name)) {
    // The mark goes before the first dot because the device name is read up to there: `aux.txt`
    // becomes `aux_.txt`, while `aux.txt_` would still be reserved.
    const std::size_t dot = name.find('.');
    name.insert(dot == std::string::npos ? name.size() : dot, 1, '_');
  }
}

std::string cut_name(std::string_view name, std::size_t limit, bool windows) {
  std::size_t used = 0;
  std::size_t end = 0;
  while (end < name.size()) {
    const auto d = decode_at(name, end);
    const std::size_t units = units_of(d.scalar, d.length, windows);
    // Stops before the first character that would pass the limit, so none is split: with limit
    // 247, 246 letters and a four-byte character give the 246 letters.
    if (used + units > limit) break;
    used += units;
    end += d.length;
  }
  std::string_view cut = name.substr(0, end);
  for (;;) {
    if (cut.ends_with("\xe2\x80\x8d") || cut.ends_with("\xef\xb8\x8f")) {  // U+200D, U+FE0F
      cut.remove_suffix(3);
    } else {
      break;
    }
  }
  return std::string(cut);
}

SavableName make_name_savable(std::string_view name, bool windows) {
  if (!name_rule_problem(name, windows)) return SavableName(name);
  std::string out;
  out.reserve(name.size());
  if (windows) {
    for (std::size_t i = 0; i < name.size();) {
      const auto d = decode_at(name, i);
      if (is_forbidden_ascii(d.scalar) || is_control(d.scalar)) {
        out += '_';
      } else {
        out.append(name, i, d.length);
      }
      i += d.length;
    }
  } else {
    out.assign(name);
  }
  // Matters for the lighter rules; with the Windows rules the colon is already replaced by now.
  if (starts_like_drive(out)) out[1] = '_';
  if (windows) fix_windows_name(out);
  if (name_length(out, windows) > longest_name) {
    const std::size_t dot = out.rfind('.');
    const bool has_extension = dot != std::string::npos && dot != 0;
    const std::string_view extension = has_extension ? std::string_view(out).substr(dot) : std::string_view();
    const std::size_t extension_length = name_length(extension, windows);
    // An extension of 123, dot included, is kept (246 is not above 247); one of 124 gives 248, so
    // the name is cut as if it had none.
    if (extension_length * 2 > cut_length) {
      out = cut_name(out, cut_length, windows);
    } else {
      // Built in a separate string because `extension` views `out`, which may change only once the
      // extension has been appended.
      std::string cut = cut_name(std::string_view(out).substr(0, has_extension ? dot : out.size()),
                                 cut_length - extension_length, windows);
      cut += extension;
      out = std::move(cut);
    }
    // The cut can end in a space or dot again. A mark added here still fits, as the cut name has
    // at most 247 of the 255 allowed.
    if (windows) fix_windows_name(out);
  }
  // Catches what no step above replaces, such as a backslash under the Windows rules, or an empty
  // name or a NUL under the lighter ones.
  if (name_rule_problem(out, windows)) {
    LOG_WARN(log_target, "a name no rule could make savable; saved as \"_\"");
    return SavableName(std::string("_"));
  }
  return SavableName(std::move(out));
}

std::optional<std::string> escape_reserved_name(std::string_view name) {
  constexpr std::string_view mark = ".lumbrel-";
  if (name.size() < mark.size() || !equals_ignoring_ascii_case(name.substr(0, mark.size()), mark)) {
    return std::nullopt;
  }
  std::string escaped(1, '_');
  escaped += name;
  return escaped;
}

}  // namespace lumbrel_core::download::saved_names
