/*
 * Turns a file URL into a local path by stripping the scheme and the host, cutting off the query
 * and the fragment, and only then decoding the escapes. Whatever does not fit gives none instead
 * of a guess.
 */
#include "app/commands/file_url.hpp"

#include <string>

namespace lumbrel_app::commands {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only `text` is lowered, and only its ASCII letters, so `start` must be given in lower case.
bool starts_with_ignoring_case(std::string_view text, std::string_view start) {
  if (text.size() < start.size()) return false;
  for (std::size_t i = 0; i < start.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != start[i]) return false;
  }
  return true;
}

std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must be there: "a%2" has size 3 with the sign at 1, and 1 + 2 >= 3 refuses it.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_value(text[i + 1]);
    const int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%2F" gives 2 * 16 + 15 = 47, the slash.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace

bool is_file_url(std::string_view text) { return starts_with_ignoring_case(text, "file:"); }

std::optional<std::filesystem::path> file_url_path(std::string_view text) {
  if (!is_file_url(text)) return std::nullopt;
  std::string_view rest = text.substr(5);
  // "file:/a" has no host part and goes straight on to the check for a leading slash.
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view host = rest.substr(0, slash);
    // The size check keeps out longer hosts that merely begin with "localhost".
    const bool local = host.empty() || (host.size() == 9 && starts_with_ignoring_case(host, "localhost"));
    if (!local) return std::nullopt;
    rest.remove_prefix(slash);
  }
  if (!rest.starts_with('/')) return std::nullopt;
  // A query or fragment is no part of a local path.
  rest = rest.substr(0, rest.find_first_of("?#"));
  // Decoded after the cut, so an escaped "%3F" stays in the name as a question mark.
  auto decoded = percent_decoded(rest);
  if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
  return std::filesystem::path(std::move(*decoded));
}

}  // namespace lumbrel_app::commands
