#include "platform/desktop/registry.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/desktop/user_dirs.hpp"

namespace platform::desktop {

namespace fs = std::filesystem;

namespace {

struct Value {
  std::string name;
  std::string type;
  std::string data;
};

std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The value of `key=` in the [Desktop Entry] group.
std::optional<std::string> entry_value(const std::string& text, std::string_view key) {
  std::istringstream in(text);
  std::string line;
  bool in_group = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.front() == '[') {
      in_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_group) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = line.substr(0, eq);
    while (!k.empty() && k.back() == ' ') k.pop_back();
    if (k != key) continue;
    std::string v = line.substr(eq + 1);
    while (!v.empty() && v.front() == ' ') v.erase(v.begin());
    return v;
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> autostart_files(const fs::path& folder) {
  std::vector<std::pair<std::string, std::string>> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    if (e.path().extension() != ".desktop") continue;
    if (auto text = read_file(e.path())) out.emplace_back(e.path().stem().string(), *text);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<Value> values_of(const RegistryPlaces& places, std::string_view key) {
  std::vector<Value> out;
  if (key == run_key) {
    for (const auto& [name, text] : autostart_files(places.autostart_folder)) {
      if (auto exec = entry_value(text, "Exec")) out.push_back({name, "REG_SZ", *exec});
    }
    return out;
  }
  if (key == run_approval_key) {
    for (const auto& [name, text] : autostart_files(places.autostart_folder)) {
      bool off = entry_value(text, "Hidden") == "true" || entry_value(text, "X-GNOME-Autostart-enabled") == "false";
      out.push_back({name, "REG_BINARY", off ? "030000000000000000000000" : "020000000000000000000000"});
    }
    return out;
  }
  auto hive = read_file(places.hive_file);
  if (!hive) return out;
  std::istringstream in(*hive);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (int i = 0; i < 3; ++i) {
      auto tab = line.find('\t', start);
      if (tab == std::string::npos) break;
      parts.push_back(line.substr(start, tab - start));
      start = tab + 1;
    }
    if (parts.size() != 3 || parts[0] != key) continue;
    out.push_back({parts[1], parts[2], line.substr(start)});
  }
  return out;
}

}  // namespace

std::optional<RegistryPlaces> user_registry_places(std::string_view hive_name) {
  auto config = config_folder();
  if (!config) return std::nullopt;
  return RegistryPlaces{*config / "autostart", *config / std::string(hive_name)};
}

std::optional<std::string> reg_query(const RegistryPlaces& places, std::string_view key) {
  auto values = values_of(places, key);
  if (values.empty()) return std::nullopt;
  std::string out = "\r\n" + std::string(key) + "\r\n";
  for (const auto& v : values) out += "    " + v.name + "    " + v.type + "    " + v.data + "\r\n";
  out += "\r\n";
  return out;
}

}  // namespace platform::desktop
