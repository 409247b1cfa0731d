// Savable names: whether one component of a received path can be saved on
// this computer, and the nearest name that can.
//
// Names come from another computer whose file system may allow what this one
// refuses. Every caller judges them by the Windows rules, so that a folder
// received here can be copied to such a system unchanged; on this computer a
// name must also fit the file system's 255 bytes, so a name is too long above
// 255 UTF-16 units or 255 UTF-8 bytes, and cuts fit both counts. The lighter
// rules (`windows` false) count bytes only.
//
// Pure functions (a name no rule can save logs one warning); thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lumbrel_core::download::saved_names {

inline constexpr std::size_t longest_name = 255;
// A name that is too long is cut to this length, leaving room for a " (N)".
inline constexpr std::size_t cut_length = 247;

inline constexpr std::string_view not_plain = "it is not a plain file or folder name here";
inline constexpr std::string_view looks_like_drive = "it looks like a Windows drive";
inline constexpr std::string_view too_long = "the name is too long for this computer";
inline constexpr std::string_view forbidden_character = "it contains a character Windows does not allow in names";
inline constexpr std::string_view trailing_dot_or_space = "Windows drops a trailing dot or space from names";
inline constexpr std::string_view reserved_device = "it is a reserved device name on Windows";

// The length that limits a name: with the Windows rules the larger of its
// UTF-16 units and its UTF-8 bytes, else its bytes.
std::size_t name_length(std::string_view name, bool windows);

// The first rule the name breaks, or none.
std::optional<std::string_view> name_rule_problem(std::string_view name, bool windows);

// The name itself when it breaks no rule (no copy), else a changed copy.
class SavableName {
 public:
  explicit SavableName(std::string_view same) : same_(same) {}
  explicit SavableName(std::string changed) : changed_(std::move(changed)), is_changed_(true) {}
  std::string_view text() const { return is_changed_ ? std::string_view(changed_) : same_; }
  bool changed() const { return is_changed_; }
  std::string to_string() const { return std::string(text()); }

 private:
  std::string_view same_;
  std::string changed_;
  bool is_changed_ = false;
};

// A name this computer can save for `name`; "_" when nothing else works.
// The result may view `name`: keep `name` alive while it is used.
SavableName make_name_savable(std::string_view name, bool windows);

// "_" + the name when it is one of the program's marks (it begins with
// ".lumbrel-", letters compared without case); none otherwise. For the top
// component of a received path.
std::optional<std::string> escape_reserved_name(std::string_view name);

// CON, PRN, AUX, NUL, COM1-9, COM¹²³, LPT1-9, LPT¹²³ before the first '.'
// and trailing white space, ASCII letters compared without case.
bool is_reserved_device_name(std::string_view name);

// Drops trailing dots and spaces, makes an empty result "_" and puts "_"
// after a device name (before its first '.').
void fix_windows_name(std::string& name);

// The longest prefix of whole characters within `limit` (counted as
// `name_length` counts), without a dangling zero width joiner or variation
// selector-16 at its end. May be empty.
std::string cut_name(std::string_view name, std::size_t limit, bool windows);

}  // namespace lumbrel_core::download::saved_names
