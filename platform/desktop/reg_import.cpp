/*
 * Applies a registry script to the desktop's own files. The script is decoded and parsed whole
 * into Change records, and is refused before anything is written if one line is not understood.
 * Values under the run key edit autostart entries, those under the approval key switch such
 * entries on or off, and the rest, with every key deletion, goes to the hive file under a lock.
 * The sidebar's bookmarks are then derived from the hive, so that last step can also be run alone,
 * with no changes.
 */
#include "platform/desktop/reg_import.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <optional>
#include <sstream>
#include <vector>

#include "platform/desktop/opener.hpp"
#include "platform/desktop/registry_text.hpp"
#include "platform/error/error.hpp"
#include "platform/error/io_error.hpp"
#include "platform/fs/beneath.hpp"
#include "platform/unicode/utf8.hpp"

namespace platform::desktop {

namespace fs = std::filesystem;

namespace {

// Where the script writer puts a byte of a name that is not UTF-8: a lone
// surrogate U+DC80-U+DCFF, which no text holds.
constexpr char32_t raw_byte_unit = 0xDC00;

// One step of a script. When delete_key is set, the name and value are left empty and mean
// nothing; otherwise an empty name stands for the key's default value.
struct Change {
  std::string key;
  bool delete_key = false;
  std::string name;
  // None: delete the value.
  std::optional<HiveValue> value;
};

// Needs the FF FE mark and an even number of bytes. The result is UTF-8 except for the raw name
// bytes restored below, so it need not be valid text.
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
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of i skips the
        // low unit, which would otherwise be read again as a lone one.
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
    }
    // The low half of a pair was consumed above, so only a lone unit gets here: U+DCE9 becomes the
    // byte E9.
    if (unit >= raw_byte_unit + 0x80 && unit <= raw_byte_unit + 0xFF) {
      // A byte of a name that is not UTF-8, as the script writer keeps it.
      out.push_back(static_cast<char>(unit - raw_byte_unit));
      continue;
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
    // A backslash keeps whatever character follows it, so an escaped quote does not end the string
    // and a doubled backslash gives one.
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

// Checks a comma-separated list of two-digit bytes and joins it as upper-case digits, not as raw
// bytes: "0a,ff" gives "0AFF". An empty list gives an empty string.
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

// Turns the text after "=" into a typed value. Nullopt means a form not handled here or a
// malformed one, and makes the whole script refused.
std::optional<HiveValue> parse_data(std::string_view data) {
  if (data.starts_with('"')) {
    auto text = take_quoted(data);
    if (!text || !data.empty()) return std::nullopt;
    return HiveValue{"REG_SZ", *text};
  }
  if (data.starts_with("dword:")) {
    auto digits = data.substr(6);
    // The check for exactly eight digits keeps std::stoul from throwing. Leading zeros are lost in
    // the stored form: "dword:0000001f" becomes "0x1f".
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
    // Two digits make a byte and two bytes a unit, so whole units come in fours.
    if (!digits || digits->size() % 4 != 0) return std::nullopt;
    // The decoder insists on the mark, which the script's bytes lack. "41,00,00,00" decodes to "A"
    // and a zero, and the zero is then dropped.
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

// The cast matters: bytes from 0x80 up, as in UTF-8 text, would be negative as signed chars and
// count as control characters.
bool has_control(std::string_view text) {
  return std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// All or nothing: one bad line gives nullopt, so the caller never holds half a script. A value
// line belongs to the nearest key line above it, and one before the first key line is an error.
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
      // "[-A\B]" loses two characters in front and one behind, "[A\B]" one at each end; both leave
      // "A\B".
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
    // A bare "-" leaves the value empty, which marks it for deletion.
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

// What could not be written, in words.
using Written = std::expected<void, std::string>;

std::unexpected<std::string> cannot_write(const fs::path& path, const platform::error::IoError& why) {
  return std::unexpected("cannot write " + platform::error::display_path(path) + ": " + why.message());
}

// Readers see the old file or the whole new one, also after a crash.
Written write_whole(const fs::path& path, const std::string& bytes) {
  std::error_code ec;
  // The error is not looked at here, because a folder that is still missing makes the open below
  // fail with a reason to report.
  fs::create_directories(path.parent_path(), ec);
  int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return cannot_write(path, platform::error::IoError::from_errno(errno));
  auto r = platform::fs::replace_durably_beneath(dir, path.filename().string(), bytes);
  ::close(dir);
  if (!r) return cannot_write(path, r.error());
  return {};
}

std::vector<std::string> lines_of(std::string_view text) {
  auto lines = split_lines(text);
  return {lines.begin(), lines.end()};
}

std::string text_of(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return text;
}

// The autostart entry's lines with `edit` applied to the [Desktop Entry]
// group's keys; a fresh entry when there is none.
Written apply_run(const fs::path& folder, const Change& c) {
  // Lower case makes names that differ only in case reach the same file: "MyApp" gives
  // "myapp.desktop".
  auto path = folder / (lower_ascii(c.name) + ".desktop");
  std::error_code ec;
  if (!c.value) {
    fs::remove(path, ec);
    // Removing a file that is not there is no error, so deleting an absent entry succeeds.
    if (ec) return std::unexpected("cannot remove " + platform::error::display_path(path) + ": " + ec.message());
    return {};
  }
  if (c.value->type != "REG_SZ") return std::unexpected(std::string(import_refused));
  auto text = read_text_file(path).value_or("[Desktop Entry]\nType=Application\nName=" + c.name + "\n");
  return write_whole(path, set_entry_key(text, "Exec", exec_of_command(c.value->data)));
}

Written apply_approval(const fs::path& folder, const Change& c) {
  if (!c.value) return {};
  // The data is text in hex digits, so two characters are one byte; fewer would leave nothing to
  // read for the flag below.
  if (c.value->type != "REG_BINARY" || c.value->data.size() < 2) return std::unexpected(std::string(import_refused));
  auto path = folder / (lower_ascii(c.name) + ".desktop");
  auto text = read_text_file(path);
  if (!text) return {};  // approval of an entry that is not there changes nothing
  // The lowest bit of the first byte means off: "03" hides the entry, "02" shows it.
  bool off = (std::stoi(c.value->data.substr(0, 2), nullptr, 16) & 1) == 1;
  std::string edited = *text;
  if (off) {
    edited = set_entry_key(edited, "Hidden", "true");
  } else {
    // Either of these two lines can keep an entry from starting, so switching it on takes both
    // away.
    edited = drop_entry_key(edited, "Hidden", "true");
    edited = drop_entry_key(edited, "X-GNOME-Autostart-enabled", "false");
  }
  return write_whole(path, edited);
}

// An exclusive lock between processes for as long as the object lives; closing the descriptor
// releases it. It sits on a file of its own because the hive is replaced on each write, and a lock
// on the hive would stay with the replaced file. The constructor waits for another holder and does
// not throw on a failed open or lock, so held() must be asked.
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

// These are in lower case because they are compared with lowered keys. The trailing backslash lets
// the class id follow directly.
constexpr std::string_view namespace_key =
    "hkey_current_user\\software\\microsoft\\windows\\currentversion\\explorer\\desktop\\namespace\\";
constexpr std::string_view class_key = "hkey_current_user\\software\\classes\\clsid\\";
constexpr std::string_view bag_key = "\\instance\\initpropertybag";

// The sidebar lines the pane entries of `lines` stand for: a namespace
// entry's name beside its class's target folder.
std::set<std::string> pane_bookmarks(const std::vector<HiveLine>& lines) {
  // Both maps use the class id as their key, so the name and the folder may come in either order
  // in the hive.
  std::map<std::string, std::string> names;
  std::map<std::string, std::string> folders;
  for (const auto& l : lines) {
    const auto key = lower_ascii(l.key);
    if (key.starts_with(namespace_key) && l.name.empty() && l.value.type == "REG_SZ") {
      names[key.substr(namespace_key.size())] = l.value.data;
    } else if (key.starts_with(class_key) && key.ends_with(bag_key) && equal_without_case(l.name, "TargetFolderPath")) {
      // Cuts the id out from between the fixed start and end of the key.
      folders[key.substr(class_key.size(), key.size() - class_key.size() - bag_key.size())] = l.value.data;
    }
  }
  std::set<std::string> out;
  for (const auto& [id, name] : names) {
    auto folder = folders.find(id);
    // A name without a folder, or with a relative one, gives no bookmark.
    if (folder == folders.end() || !fs::path(folder->second).is_absolute()) continue;
    out.insert(file_uri(folder->second) + " " + name);
  }
  return out;
}

// The lines this program put in the sidebar, kept beside the hive.
fs::path sidebar_record(const RegistryPlaces& places) {
  auto path = places.hive_file;
  path += ".sidebar";
  return path;
}

// Makes the sidebar hold `wanted` beside the user's own lines: the lines put
// there before that are not wanted any more go, the wanted ones that are
// missing are added. Every call compares with the file as it is, so a write
// that failed once is made good by the next call.
Written sync_bookmarks(const RegistryPlaces& places, const std::set<std::string>& wanted) {
  if (places.bookmarks_file.empty()) return {};
  const auto record = sidebar_record(places);
  const auto recorded = read_text_file(record);
  // Before a record was kept, the lines put there were the wanted ones.
  std::set<std::string> put;
  if (recorded) {
    for (auto& l : lines_of(*recorded)) put.insert(std::move(l));
  } else {
    put = wanted;
  }
  const auto before = lines_of(read_text_file(places.bookmarks_file).value_or(""));
  std::vector<std::string> lines;
  std::set<std::string> present;
  for (const auto& l : before) {
    const bool ours = wanted.contains(l) || put.contains(l);
    // Lines from neither set pass untouched and in order, repeats included. With A and B put
    // before, B and C wanted, and a file of U, A, B, B, this leaves U, B, and C is added below.
    if (ours && (!wanted.contains(l) || present.contains(l))) continue;
    if (ours) present.insert(l);
    lines.push_back(l);
  }
  for (const auto& l : wanted) {
    if (!present.contains(l)) lines.push_back(l);
  }
  if (lines != before) {
    // The bookmarks go first: if this write fails, the old record still names the stale lines, and
    // the next call can find and remove them.
    if (auto written = write_whole(places.bookmarks_file, text_of(lines)); !written) return written;
  }
  // A missing record is written even when nothing is wanted, so that later calls no longer take
  // the wanted lines for those put there.
  if (put != wanted || !recorded) {
    return write_whole(record, text_of(std::vector<std::string>(wanted.begin(), wanted.end())));
  }
  return {};
}

// The lock covers reading, editing, writing and the sidebar, so two imports at once cannot lose
// each other's changes. An empty list leaves the hive unwritten and only brings the sidebar into
// line.
Written apply_hive(const RegistryPlaces& places, const std::vector<Change>& changes) {
  HiveLock lock(places.hive_file);
  if (!lock.held()) return std::unexpected("cannot lock " + platform::error::display_path(places.hive_file));
  auto lines = read_hive(places.hive_file);
  if (!changes.empty()) {
    // Changes work on the lines in script order, so a later one sees the effect of an earlier one,
    // and the file is written once at the end.
    for (const auto& c : changes) {
      std::erase_if(lines, [&](const HiveLine& l) {
        if (l.key.empty()) return false;
        if (c.delete_key) {
          // The key and every key below it.
          const auto key = lower_ascii(l.key);
          const auto gone = lower_ascii(c.key);
          // The added backslash spares neighbours: deleting "a\b" takes "a\b\c" but not "a\bc".
          return key == gone || key.starts_with(gone + "\\");
        }
        return same_key(l.key, c.key) && equal_without_case(l.name, c.name);
      });
      // The old line was erased above, so setting a value replaces it and moves it to the end; a
      // deletion adds nothing.
      if (c.value) lines.push_back({c.key, c.name, *c.value});
    }
    if (auto written = write_whole(places.hive_file, hive_text(lines)); !written) return written;
  }
  return sync_bookmarks(places, pane_bookmarks(lines));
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
  // Every change is tried; the first failure is told.
  Written done;
  const auto note = [&done](Written r) {
    if (!r && done) done = std::move(r);
  };
  for (const auto& c : *changes) {
    // Only values are routed to the autostart folder; deleting the run key itself goes to the hive
    // with the other changes.
    if (!c.delete_key && same_key(c.key, run_key)) {
      note(apply_run(places.autostart_folder, c));
    } else if (!c.delete_key && same_key(c.key, run_approval_key)) {
      note(apply_approval(places.autostart_folder, c));
    } else {
      // Collected rather than applied at once, so the hive is locked and rewritten a single time.
      hive.push_back(c);
    }
  }
  if (!hive.empty()) note(apply_hive(places, hive));
  // The refusal text is passed on as it is, while other failures get the "ERROR: " prefix.
  if (!done) return ToolOutcome{1, {}, done.error() == import_refused ? done.error() : "ERROR: " + done.error()};
  return ToolOutcome{0, std::string(import_done), {}};
}

std::expected<void, std::string> sync_sidebar(const RegistryPlaces& places) { return apply_hive(places, {}); }

}  // namespace platform::desktop
