/*
 * Reads and rewrites the two text formats behind the registry: hive lines and the [Desktop Entry]
 * group of autostart files. The editing functions work on text in memory and return new text;
 * saving it is the caller's job. Both formats go through `split_lines`, whose views point into the
 * text it was given, so that text must outlive them. For a quoted program, `command_of_exec`
 * undoes the escaping of `exec_of_command`.
 */
#include "platform/desktop/registry_text.hpp"

#include <fstream>
#include <sstream>

#include "platform/log/log.hpp"

namespace platform::desktop {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
  }
  return out;
}

namespace {

// ASCII only and independent of the locale: bytes above 127, such as parts of UTF-8 characters,
// stay as they are.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view strip(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The key a line of the entry group sets, or none.
std::optional<std::string_view> line_key(std::string_view line) {
  auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return strip(line.substr(0, eq));
}

bool is_group(std::string_view line) { return strip(line).starts_with('['); }
bool is_entry_group(std::string_view line) { return strip(line) == "[Desktop Entry]"; }

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

}  // namespace

bool equal_without_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = lower(c);
  return out;
}

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  // An empty file puts the string stream in a failed state but still yields an empty string, which
  // callers can tell from a missing file.
  s << in.rdbuf();
  return s.str();
}

std::vector<HiveLine> read_hive(const std::filesystem::path& hive) {
  std::vector<HiveLine> out;
  auto text = read_text_file(hive);
  if (!text) return out;
  std::size_t skipped = 0;
  for (auto line : split_lines(*text)) {
    const auto raw = line;
    std::vector<std::string_view> parts;
    // Stops after three tabs; what remains in `line`, further tabs included, is the data.
    for (int i = 0; i < 3; ++i) {
      auto tab = line.find('\t');
      if (tab == std::string_view::npos) break;
      parts.push_back(line.substr(0, tab));
      line.remove_prefix(tab + 1);
    }
    if (parts.size() != 3 || parts[0].empty()) {
      // Blank lines are neither kept nor counted, so a rewrite drops them.
      if (!raw.empty()) {
        ++skipped;
        out.push_back({{}, {}, {{}, std::string(raw)}});
      }
      continue;
    }
    out.push_back({std::string(parts[0]), std::string(parts[1]), {std::string(parts[2]), std::string(line)}});
  }
  if (skipped > 0) {
    LOG_WARN("platform::desktop::registry", "lines of the settings file were not values",
             {{"path", hive.string()}, {"lines", skipped}});
  }
  return out;
}

std::string hive_text(const std::vector<HiveLine>& lines) {
  std::string out;
  for (const auto& l : lines) {
    // An empty key marks a line `read_hive` could not split; it goes back without tabs added.
    if (l.key.empty()) {
      out += l.value.data + "\n";
    } else {
      out += l.key + "\t" + l.name + "\t" + l.value.type + "\t" + l.value.data + "\n";
    }
  }
  return out;
}

std::optional<std::string> entry_value(std::string_view text, std::string_view key) {
  bool in_group = false;
  for (auto line : split_lines(text)) {
    if (is_group(line)) {
      in_group = is_entry_group(line);
      continue;
    }
    if (!in_group) continue;
    if (line_key(line) != key) continue;
    return std::string(strip(line.substr(line.find('=') + 1)));
  }
  return std::nullopt;
}

std::string set_entry_key(std::string_view text, std::string_view key, std::string_view value) {
  std::vector<std::string> lines;
  bool in_group = false;
  bool seen_group = false;
  bool set = false;
  const std::string wanted = std::string(key) + "=" + std::string(value);
  for (auto line : split_lines(text)) {
    if (is_group(line)) {
      // The group ends here without the key, so the key goes in before the next header; after it,
      // the line would belong to the other group. Setting B=2 in a group that holds A=1 and is
      // followed by [X] gives A=1, B=2, [X].
      if (in_group && !set) {
        lines.push_back(wanted);
        set = true;
      }
      in_group = is_entry_group(line);
      seen_group = seen_group || in_group;
    } else if (in_group && line_key(line) == key) {
      // The first match is replaced in place and repeats are dropped, leaving one line for the
      // key.
      if (!set) lines.push_back(wanted);
      set = true;
      continue;
    }
    lines.emplace_back(line);
  }
  if (!set) {
    if (!seen_group) lines.insert(lines.begin(), "[Desktop Entry]");
    if (in_group || !seen_group) {
      lines.push_back(wanted);
    } else {
      // The group came before another one: put the key right after its header.
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (is_entry_group(lines[i])) {
          lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(i) + 1, wanted);
          break;
        }
      }
    }
  }
  return join(lines);
}

std::string exec_of_command(std::string_view command) {
  // The last quote in the whole command closes the program, so a quote inside the path counts as
  // part of it. Without an opening quote, or with no second one, the command is returned
  // unchanged.
  auto last = command.rfind('"');
  if (!command.starts_with('"') || last == 0 || last == std::string_view::npos) return std::string(command);
  std::string quoted = "\"";
  for (char c : command.substr(1, last - 1)) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  quoted.append(command.substr(last + 1));
  std::string exec;
  // Runs after the quoting, so the backslashes added there are doubled too: a $ in the path
  // becomes \$ above and \\$ here.
  for (char c : quoted) {
    if (c == '%') exec += "%%";
    else if (c == '\\') exec += "\\\\";
    else exec.push_back(c);
  }
  return exec;
}

std::string command_of_exec(std::string_view exec) {
  std::string value;
  // Undoes the layers in reverse: first the value's escapes and %%, then, below, those inside the
  // quotes. For a path's single backslash, the four stored ones become two here and one in the
  // second pass.
  for (std::size_t i = 0; i < exec.size(); ++i) {
    if (exec[i] == '\\' && i + 1 < exec.size()) {
      const char next = exec[++i];
      value.push_back(next == 's' ? ' ' : next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next);
    } else if (exec[i] == '%' && i + 1 < exec.size() && exec[i + 1] == '%') {
      value.push_back('%');
      ++i;
    } else {
      value.push_back(exec[i]);
    }
  }
  if (!value.starts_with('"')) return value;
  std::string command = "\"";
  std::size_t i = 1;
  for (; i < value.size() && value[i] != '"'; ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    command.push_back(value[i]);
  }
  if (i >= value.size()) return value;
  command.push_back('"');
  command.append(value.substr(i + 1));
  return command;
}

// A line goes only when its trimmed value equals `value` exactly: dropping Hidden with the value
// true leaves a Hidden=false line in place.
std::string drop_entry_key(std::string_view text, std::string_view key, std::string_view value) {
  std::vector<std::string> lines;
  bool in_group = false;
  for (auto line : split_lines(text)) {
    if (is_group(line)) {
      in_group = is_entry_group(line);
    } else if (in_group && line_key(line) == key && strip(line.substr(line.find('=') + 1)) == value) {
      continue;
    }
    lines.emplace_back(line);
  }
  return join(lines);
}

}  // namespace platform::desktop
