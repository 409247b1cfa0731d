/*
 * Builds registry scripts as text, has them imported, and takes the output of registry queries
 * apart. Callers quote values with reg_quote and join blocks with reg_file_text; run_reg_import
 * then encodes the script, writes it to a file, imports that and removes it. Imports of one name
 * share one file name, so a process-wide lock for each name keeps them from overwriting each
 * other's script.
 */
#include "app/desktop/registry_script.hpp"

#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include "platform/desktop/reg_import.hpp"
#include "platform/unicode/utf8.hpp"

namespace lumbrel_app::desktop {

namespace {

// The guard covers only the map. Entries are never erased, so the reference stays valid after the
// guard is released and the caller can lock it.
std::mutex& import_lock(const std::string& name) {
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard lock(guard);
  auto& m = locks[name];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

// Writes the low 16 bits, low byte first; larger code points must be split before they get here.
void put_unit(std::string& out, char32_t unit) {
  out.push_back(static_cast<char>(unit & 0xFF));
  out.push_back(static_cast<char>((unit >> 8) & 0xFF));
}

std::string trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::expected<std::string, std::string> reg_quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // The cast matters: where char is signed, bytes from 0x80 up would be negative and non-ASCII
    // text would be refused as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::unexpected(std::string(control_character_refused));
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string reg_file_text(const std::vector<std::string>& blocks) {
  std::string out = "Windows Registry Editor Version 5.00\r\n";
  for (const auto& block : blocks) {
    out += "\r\n";
    for (char c : block) {
      if (c == '\n') out += "\r\n";
      else out.push_back(c);
    }
    out += "\r\n";
  }
  return out;
}

std::vector<QueryEntry> split_output_lines(std::string_view output, const std::vector<std::string>& types) {
  std::vector<QueryEntry> out;
  while (!output.empty()) {
    auto nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() <= 3 || !line.starts_with("    ")) continue;
    line.remove_prefix(4);
    // The first listed type found in the line wins, even if another one stands further left, so
    // callers choose the order with care.
    for (const auto& type : types) {
      const std::string separator = "    " + type + "    ";
      auto at = line.find(separator);
      if (at == std::string_view::npos) continue;
      auto data = line.substr(at + separator.size());
      while (!data.empty() && std::isspace(static_cast<unsigned char>(data.back()))) data.remove_suffix(1);
      out.push_back({std::string(line.substr(0, at)), type, std::string(data)});
      break;
    }
  }
  return out;
}

std::string utf16le_with_bom(std::string_view text) {
  std::string out = "\xFF\xFE";
  for (std::size_t i = 0; i < text.size();) {
    auto [c, length] = platform::unicode::decode_at(text, i);
    // A valid character from 0x80 up takes at least two bytes, so a length of one marks a byte
    // that could not be decoded.
    if (length == 1 && static_cast<unsigned char>(text[i]) >= 0x80) {
      // A byte of a name that is not UTF-8 stays that byte: a lone surrogate
      // that the import turns back into it.
      c = 0xDC00 + static_cast<unsigned char>(text[i]);
    }
    i += length;
    // Code points beyond 16 bits become two units: the upper ten bits go on D800, the lower ten on
    // DC00.
    if (c >= 0x10000) {
      c -= 0x10000;
      put_unit(out, 0xD800 + (c >> 10));
      put_unit(out, 0xDC00 + (c & 0x3FF));
    } else {
      put_unit(out, c);
    }
  }
  return out;
}

std::expected<void, error::AppError> run_reg_import(const platform::desktop::RegistryPlaces& places,
                                                    const std::filesystem::path& folder, const std::string& name,
                                                    std::string_view script) {
  std::lock_guard one_at_a_time(import_lock(name));
  const auto file = folder / (name + ".reg");
  {
    // The inner scope closes the stream before the import opens the file, so buffered text has
    // been written out by then.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (out) out << utf16le_with_bom(script);
    if (!out) {
      return std::unexpected(error::AppError::msg("cannot write " + file.string()));
    }
  }
  auto outcome = platform::desktop::reg_import(places, file);
  std::error_code ignored;
  // Removed whether or not the import worked; failing to remove it does not change the result.
  std::filesystem::remove(file, ignored);
  if (outcome.status != 0) return std::unexpected(error::AppError::msg("reg import failed: " + trimmed(outcome.err)));
  return {};
}

}  // namespace lumbrel_app::desktop
