// The files the registry stand-in keeps its values in: the hive (one line
// per value, "<key>\t<name>\t<type>\t<data>"; keys and names compared
// without case) and the autostart entries' [Desktop Entry] keys.
//
// Blocking where it reads files; thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::desktop {

struct HiveValue {
  std::string type;
  std::string data;
};

struct HiveLine {
  std::string key;
  std::string name;
  HiveValue value;
};

bool equal_without_case(std::string_view a, std::string_view b);
std::string lower_ascii(std::string_view text);

// The text's lines, split at each line feed (a last one ends the last line).
std::vector<std::string_view> split_lines(std::string_view text);

// The file's bytes, or none when it cannot be read.
std::optional<std::string> read_text_file(const std::filesystem::path& path);

// The hive's lines; a missing file has none. A line that is not a value
// (one WARN for the file) comes back with an empty key and the line as its
// data, so a rewrite keeps it.
std::vector<HiveLine> read_hive(const std::filesystem::path& hive);
std::string hive_text(const std::vector<HiveLine>& lines);

// The value of `key` in the [Desktop Entry] group.
std::optional<std::string> entry_value(std::string_view text, std::string_view key);
// `text` with `key` set to `value` in the [Desktop Entry] group (the group
// is added when missing); every other line stays as it was.
std::string set_entry_key(std::string_view text, std::string_view key, std::string_view value);
// A Run value's command line (a program in double quotes, then its
// arguments) as an Exec key holds it: the program quoted by the desktop
// entry rules ('"', '`', '$' and '\' escaped inside the quotes, '%'
// doubled, the value's own '\' escaped), and back. A command without
// quotes is taken as it is.
std::string exec_of_command(std::string_view command);
std::string command_of_exec(std::string_view exec);
// `text` without the group's lines that set `key` to `value`.
std::string drop_entry_key(std::string_view text, std::string_view key, std::string_view value);

}  // namespace platform::desktop
