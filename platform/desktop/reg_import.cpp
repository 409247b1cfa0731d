#include "platform/desktop/reg_import.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <optional>
#include <sstream>
#include <vector>

#include "platform/desktop/opener.hpp"
#include "platform/desktop/registry_text.hpp"
#include "platform/fs/beneath.hpp"
#include "platform/unicode/utf8.hpp"

namespace platform::desktop {

namespace fs = std::filesystem;

namespace {

struct Change {
  std::string key;
  bool delete_key = false;
  std::string name;
  // None: delete the value.
  std::optional<HiveValue> value;
};

std::optional<std::string> decode_utf16le(std::string_view bytes) {
  if (bytes.size() < 2 || static_cast<unsigned char>(bytes[0]) != 0xFF || static_cast<unsigned char>(bytes[1]) != 0xFE ||
      bytes.size() % 2 != 0) {
    return std::nullopt;
  }
  std::string out;
  for (std::size_t i = 2; i < bytes.size(); i += 2) {
    char32_t unit = static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < bytes.size()) {
      char32_t low = static_cast<unsigned char>(bytes[i + 2]) | (static_cast<unsigned char>(bytes[i + 3]) << 8);
      if (low >= 0xDC00 && low < 0xE000) {
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
    }
    platform::unicode::append_utf8(out, unit);
  }
  return out;
}

// A quoted script string at the start of `text`; `text` moves past it.
std::optional<std::string> take_quoted(std::string_view& text) {
  if (text.empty() || text.front() != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      out.push_back(text[++i]);
    } else if (c == '"') {
      text.remove_prefix(i + 1);
      return out;
    } else {
      out.push_back(c);
    }
  }
  return std::nullopt;
}

std::optional<std::string> hex_bytes(std::string_view list) {
  std::string out;
  while (!list.empty()) {
    auto comma = list.find(',');
    auto byte = list.substr(0, comma);
    if (byte.size() != 2 || !std::isxdigit(static_cast<unsigned char>(byte[0])) ||
        !std::isxdigit(static_cast<unsigned char>(byte[1]))) {
      return std::nullopt;
    }
    for (char c : byte) out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
  }
  return out;
}

std::optional<HiveValue> parse_data(std::string_view data) {
  if (data.starts_with('"')) {
    auto text = take_quoted(data);
    if (!text || !data.empty()) return std::nullopt;
    return HiveValue{"REG_SZ", *text};
  }
  if (data.starts_with("dword:")) {
    auto digits = data.substr(6);
    if (digits.size() != 8 || !std::ranges::all_of(digits, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
      return std::nullopt;
    }
    std::ostringstream shown;
    shown << "0x" << std::hex << std::stoul(std::string(digits), nullptr, 16);
    return HiveValue{"REG_DWORD", shown.str()};
  }
  if (data.starts_with("hex(2):")) {
    // An expandable string: UTF-16LE bytes ending in a zero unit.
    auto digits = hex_bytes(data.substr(7));
    if (!digits || digits->size() % 4 != 0) return std::nullopt;
    std::string bytes = "\xFF\xFE";
    for (std::size_t i = 0; i < digits->size(); i += 2) {
      bytes.push_back(static_cast<char>(std::stoi(digits->substr(i, 2), nullptr, 16)));
    }
    auto text = decode_utf16le(bytes);
    if (!text) return std::nullopt;
    while (!text->empty() && text->back() == '\0') text->pop_back();
    return HiveValue{"REG_EXPAND_SZ", *text};
  }
  if (data.starts_with("hex:")) {
    auto bytes = hex_bytes(data.substr(4));
    if (!bytes) return std::nullopt;
    return HiveValue{"REG_BINARY", *bytes};
  }
  return std::nullopt;
}

bool has_control(std::string_view text) {
  return std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

std::optional<std::vector<Change>> parse_script(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
  }
  if (lines.empty() || lines.front() != "Windows Registry Editor Version 5.00") return std::nullopt;
  std::vector<Change> changes;
  std::optional<std::string> key;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto line = lines[i];
    if (line.empty()) continue;
    if (line.front() == '[') {
      if (!line.ends_with(']')) return std::nullopt;
      bool remove = line.starts_with("[-");
      key = std::string(line.substr(remove ? 2 : 1, line.size() - (remove ? 3 : 2)));
      if (key->empty() || has_control(*key)) return std::nullopt;
      if (remove) changes.push_back({*key, true, {}, {}});
      continue;
    }
    if (!key) return std::nullopt;
    std::string name;
    if (line.starts_with('@')) {
      line.remove_prefix(1);
    } else {
      auto quoted = take_quoted(line);
      if (!quoted) return std::nullopt;
      name = std::move(*quoted);
    }
    if (!line.starts_with('=')) return std::nullopt;
    line.remove_prefix(1);
    Change change{*key, false, name, {}};
    if (line != "-") {
      change.value = parse_data(line);
      if (!change.value) return std::nullopt;
    }
    // A line break inside a value would write lines of its own into the
    // files the values live in.
    if (has_control(name) || (change.value && has_control(change.value->data))) return std::nullopt;
    changes.push_back(std::move(change));
  }
  return changes;
}

bool same_key(std::string_view a, std::string_view b) { return equal_without_case(a, b); }

// Readers see the old file or the whole new one, also after a crash.
bool write_whole(const fs::path& path, const std::string& bytes) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  auto r = platform::fs::replace_durably_beneath(dir, path.filename().string(), bytes);
  ::close(dir);
  return r.has_value();
}

// The autostart entry's lines with `edit` applied to the [Desktop Entry]
// group's keys; a fresh entry when there is none.
bool apply_run(const fs::path& folder, const Change& c) {
  auto path = folder / (lower_ascii(c.name) + ".desktop");
  std::error_code ec;
  if (!c.value) {
    fs::remove(path, ec);
    return !ec;
  }
  if (c.value->type != "REG_SZ") return false;
  auto text = read_text_file(path).value_or("[Desktop Entry]\nType=Application\nName=" + c.name + "\n");
  return write_whole(path, set_entry_key(text, "Exec", exec_of_command(c.value->data)));
}

bool apply_approval(const fs::path& folder, const Change& c) {
  if (!c.value) return true;
  if (c.value->type != "REG_BINARY" || c.value->data.size() < 2) return false;
  auto path = folder / (lower_ascii(c.name) + ".desktop");
  auto text = read_text_file(path);
  if (!text) return true;  // approval of an entry that is not there changes nothing
  bool off = (std::stoi(c.value->data.substr(0, 2), nullptr, 16) & 1) == 1;
  std::string edited = *text;
  if (off) {
    edited = set_entry_key(edited, "Hidden", "true");
  } else {
    edited = drop_entry_key(edited, "Hidden", "true");
    edited = drop_entry_key(edited, "X-GNOME-Autostart-enabled", "false");
  }
  return write_whole(path, edited);
}

class HiveLock {
 public:
  explicit HiveLock(const fs::path& hive) {
    std::error_code ec;
    fs::create_directories(hive.parent_path(), ec);
    auto path = hive;
    path += ".lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~HiveLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  HiveLock(const HiveLock&) = delete;
  HiveLock& operator=(const HiveLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

constexpr std::string_view namespace_key =
    "hkey_current_user\\software\\microsoft\\windows\\currentversion\\explorer\\desktop\\namespace\\";
constexpr std::string_view class_key = "hkey_current_user\\software\\classes\\clsid\\";
constexpr std::string_view bag_key = "\\instance\\initpropertybag";

// The sidebar lines the pane entries of `lines` stand for: a namespace
// entry's name beside its class's target folder.
std::set<std::string> pane_bookmarks(const std::vector<HiveLine>& lines) {
  std::map<std::string, std::string> names;
  std::map<std::string, std::string> folders;
  for (const auto& l : lines) {
    const auto key = lower_ascii(l.key);
    if (key.starts_with(namespace_key) && l.name.empty() && l.value.type == "REG_SZ") {
      names[key.substr(namespace_key.size())] = l.value.data;
    } else if (key.starts_with(class_key) && key.ends_with(bag_key) && equal_without_case(l.name, "TargetFolderPath")) {
      folders[key.substr(class_key.size(), key.size() - class_key.size() - bag_key.size())] = l.value.data;
    }
  }
  std::set<std::string> out;
  for (const auto& [id, name] : names) {
    auto folder = folders.find(id);
    if (folder == folders.end() || !fs::path(folder->second).is_absolute()) continue;
    out.insert(file_uri(folder->second) + " " + name);
  }
  return out;
}

// Takes the lines that went out of the sidebar and adds the new ones; the
// user's own lines stay as they are.
bool sync_bookmarks(const fs::path& file, const std::set<std::string>& before, const std::set<std::string>& after) {
  if (file.empty() || before == after) return true;
  std::vector<std::string> lines;
  if (auto text = read_text_file(file)) {
    std::string_view rest = *text;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      lines.emplace_back(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    }
  }
  for (const auto& gone : before) {
    if (after.contains(gone)) continue;
    if (auto it = std::ranges::find(lines, gone); it != lines.end()) lines.erase(it);
  }
  for (const auto& added : after) {
    if (!before.contains(added)) lines.push_back(added);
  }
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return write_whole(file, text);
}

bool apply_hive(const RegistryPlaces& places, const std::vector<Change>& changes) {
  if (changes.empty()) return true;
  HiveLock lock(places.hive_file);
  if (!lock.held()) return false;
  auto lines = read_hive(places.hive_file);
  const auto before = pane_bookmarks(lines);
  for (const auto& c : changes) {
    std::erase_if(lines, [&](const HiveLine& l) {
      if (l.key.empty()) return false;
      if (c.delete_key) {
        // The key and every key below it.
        const auto key = lower_ascii(l.key);
        const auto gone = lower_ascii(c.key);
        return key == gone || key.starts_with(gone + "\\");
      }
      return same_key(l.key, c.key) && equal_without_case(l.name, c.name);
    });
    if (c.value) lines.push_back({c.key, c.name, *c.value});
  }
  if (!write_whole(places.hive_file, hive_text(lines))) return false;
  return sync_bookmarks(places.bookmarks_file, before, pane_bookmarks(lines));
}

}  // namespace

ToolOutcome reg_import(const RegistryPlaces& places, const fs::path& script) {
  auto refused = ToolOutcome{1, {}, std::string(import_refused)};
  auto bytes = read_text_file(script);
  if (!bytes) return ToolOutcome{1, {}, "ERROR: The system was unable to find the specified registry key or value."};
  auto text = decode_utf16le(*bytes);
  if (!text) return refused;
  auto changes = parse_script(*text);
  if (!changes) return refused;
  std::vector<Change> hive;
  bool ok = true;
  for (const auto& c : *changes) {
    if (!c.delete_key && same_key(c.key, run_key)) {
      ok = apply_run(places.autostart_folder, c) && ok;
    } else if (!c.delete_key && same_key(c.key, run_approval_key)) {
      ok = apply_approval(places.autostart_folder, c) && ok;
    } else {
      hive.push_back(c);
    }
  }
  ok = apply_hive(places, hive) && ok;
  if (!ok) return refused;
  return ToolOutcome{0, std::string(import_done), {}};
}

}  // namespace platform::desktop
