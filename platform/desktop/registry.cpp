/*
 * Answers registry queries by turning the key into a list of names, types and data, then printing
 * that list in the tool's layout. `values_of` picks the source: the Run key and its approval list
 * both come from the autostart files, the theme key from the desktop's preference, and the rest
 * from the hive. No values are kept between calls, so each query reads its source again.
 */
#include "platform/desktop/registry.hpp"

#include <algorithm>
#include <vector>

#include "platform/desktop/registry_text.hpp"
#include "platform/desktop/theme.hpp"
#include "platform/desktop/user_dirs.hpp"

namespace platform::desktop {

namespace fs = std::filesystem;

namespace {

struct Value {
  std::string name;
  std::string type;
  std::string data;
};

std::vector<std::pair<std::string, std::string>> autostart_files(const fs::path& folder) {
  std::vector<std::pair<std::string, std::string>> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    if (e.path().extension() != ".desktop") continue;
    if (auto text = read_text_file(e.path())) out.emplace_back(e.path().stem().string(), *text);
  }
  // Directory order is unspecified; sorting keeps the answer the same from one call to the next.
  std::sort(out.begin(), out.end());
  return out;
}

// The theme's key, also in the tool's short form of the hive's name.
bool is_theme_key(std::string_view key) {
  constexpr std::string_view rest = "\\Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
  for (std::string_view hive : {"HKCU", "HKEY_CURRENT_USER"}) {
    // The sizes are compared first, so neither `substr` can start past the end and a longer key
    // with the same beginning is refused.
    if (key.size() == hive.size() + rest.size() && equal_without_case(key.substr(0, hive.size()), hive) &&
        equal_without_case(key.substr(hive.size()), rest)) {
      return true;
    }
  }
  return false;
}

std::vector<Value> values_of(const RegistryPlaces& places, std::string_view key) {
  std::vector<Value> out;
  if (equal_without_case(key, run_key)) {
    for (const auto& [name, text] : autostart_files(places.autostart_folder)) {
      // An entry without an Exec line has no Run value, though the approval list below still shows
      // it.
      if (auto exec = entry_value(text, "Exec")) out.push_back({name, "REG_SZ", command_of_exec(*exec)});
    }
    return out;
  }
  if (equal_without_case(key, run_approval_key)) {
    for (const auto& [name, text] : autostart_files(places.autostart_folder)) {
      // A missing key is an empty optional and equals neither text, so an entry with neither line
      // counts as on.
      bool off = entry_value(text, "Hidden") == "true" || entry_value(text, "X-GNOME-Autostart-enabled") == "false";
      out.push_back({name, "REG_BINARY", off ? "030000000000000000000000" : "020000000000000000000000"});
    }
    return out;
  }
  if (is_theme_key(key)) {
    out.push_back({"SystemUsesLightTheme", "REG_DWORD", desktop_prefers_light() ? "0x1" : "0x0"});
    return out;
  }
  for (auto& line : read_hive(places.hive_file)) {
    if (equal_without_case(line.key, key)) out.push_back({line.name, line.value.type, line.value.data});
  }
  return out;
}

}  // namespace

std::optional<RegistryPlaces> user_registry_places(std::string_view hive_name) {
  auto config = config_folder();
  if (!config) return std::nullopt;
  return RegistryPlaces{*config / "autostart", *config / std::filesystem::path(hive_name),
                        *config / "gtk-3.0" / "bookmarks"};
}

std::optional<std::string> reg_query(const RegistryPlaces& places, std::string_view key) {
  auto values = values_of(places, key);
  if (values.empty()) return std::nullopt;
  std::string out = "\r\n" + std::string(key) + "\r\n";
  for (const auto& v : values) {
    // A key's default value is the one with an empty name.
    out += "    " + (v.name.empty() ? std::string("(Default)") : v.name) + "    " + v.type + "    " + v.data + "\r\n";
  }
  out += "\r\n";
  return out;
}

}  // namespace platform::desktop
