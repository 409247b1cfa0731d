/*
 * Turns the text of a directive list into Directive records and answers which threshold they give
 * a target or a span. Filter::parse cuts the text into pieces and reads each with parse_directive,
 * which leaves the bracketed part to parse_span and single fields to parse_field; an error from
 * them becomes one note and drops just that piece. The lookups read the finished list:
 * target_level uses the directives without span or field, span_level the others, max_level both.
 */
#include "platform/log/filter.hpp"

#include <algorithm>
#include <cctype>
#include <expected>

namespace platform::log {

namespace {

std::string_view trim(std::string_view s) {
  // The cast is needed because isspace is undefined for a negative char, which bytes above 0x7F
  // are where char is signed.
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool is_opening(char c) { return c == '[' || c == '{'; }
bool is_closing(char c) { return c == ']' || c == '}'; }

// Splits at the commas that stand outside brackets and braces, so that a span's
// field list keeps its commas. If the brackets never close, the unbalanced
// rest is split at every comma instead, so one broken directive does not
// swallow the ones after it.
std::vector<std::string_view> split_outside_brackets(std::string_view s) {
  std::vector<std::string_view> out;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (is_opening(s[i])) {
      ++depth;
    } else if (is_closing(s[i])) {
      // A stray closing bracket leaves the depth at 0, so later commas still split: "a],b" gives
      // "a]" and "b".
      if (depth > 0) --depth;
    } else if (s[i] == ',' && depth == 0) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  // If brackets stay open, this starts after the last comma found outside them. "foo[,warn" is
  // left whole here, and the loop below cuts it into "foo[" and "warn".
  std::string_view rest = s.substr(start);
  if (depth == 0) {
    out.push_back(rest);
    return out;
  }
  for (std::size_t comma; (comma = rest.find(',')) != std::string_view::npos;) {
    out.push_back(rest.substr(0, comma));
    rest.remove_prefix(comma + 1);
  }
  out.push_back(rest);
  return out;
}

bool is_target_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == ':' || c == '-' ||
         c == '.';
}

bool is_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.' || c == '-';
}

bool all_of(std::string_view s, bool (*pred)(char)) { return std::all_of(s.begin(), s.end(), pred); }

std::string in_quotes(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  out += s;
  out += '"';
  return out;
}

std::expected<FieldMatch, std::string> parse_field(std::string_view text) {
  text = trim(text);
  FieldMatch match;
  const std::size_t eq = text.find('=');
  const std::string_view name = trim(text.substr(0, eq));
  if (name.empty() || !all_of(name, is_name_char)) {
    return std::unexpected(in_quotes(name) + " is not a field name");
  }
  match.name = std::string(name);
  if (eq != std::string_view::npos) {
    // Only the first '=' separates, so a pattern may hold more of them. Spaces right after it
    // belong to the pattern: "n= 1" looks for " 1".
    const std::string pattern(text.substr(eq + 1));
    try {
      // Compiled once here, so lookups only match. The constructor throws on a bad pattern, and
      // the catch turns that into an ordinary error.
      match.pattern.emplace(pattern, std::regex::ECMAScript);
    } catch (const std::regex_error&) {
      return std::unexpected("the value " + in_quotes(pattern) + " of the field " + in_quotes(name) +
                             " is not a valid regular expression");
    }
    match.pattern_text = pattern;
  }
  return match;
}

// `text` is what stands between '[' and ']': `name`, `name{fields}` or `{fields}`.
std::expected<void, std::string> parse_span(std::string_view text, Directive& out) {
  const std::size_t brace = text.find('{');
  const std::string_view name = text.substr(0, brace);
  if (!name.empty()) {
    if (!all_of(name, is_target_char)) return std::unexpected(in_quotes(name) + " is not a span name");
    out.span = std::string(name);
  }
  if (brace == std::string_view::npos) {
    if (name.empty()) return std::unexpected("the brackets name no span and no field");
    return {};
  }
  if (text.back() != '}') return std::unexpected("the field list of the span is not closed");
  // The text has both braces by now, so its size is at least brace + 2 and the length cannot wrap.
  // For "s{n=1}" it is 6 - 1 - 2 = 3, giving "n=1".
  const std::string_view list = text.substr(brace + 1, text.size() - brace - 2);
  int depth = 0;
  std::size_t start = 0;
  // Runs one step past the end so that the last field is read like those before a comma. An empty
  // list "{}" therefore yields one empty field, which parse_field rejects.
  for (std::size_t i = 0; i <= list.size(); ++i) {
    if (i < list.size() && is_opening(list[i])) {
      ++depth;
    } else if (i < list.size() && is_closing(list[i])) {
      if (depth > 0) --depth;
    } else if (i == list.size() || (list[i] == ',' && depth == 0)) {
      auto field = parse_field(list.substr(start, i - start));
      if (!field) return std::unexpected(field.error());
      out.fields.push_back(std::move(*field));
      start = i + 1;
    }
  }
  return {};
}

std::expected<Directive, std::string> parse_directive(std::string_view text) {
  Directive d;
  // Tried first, so "warn" or "3" is read as a level and not as a module.
  if (const auto level = parse_level_filter(text)) {
    d.level = *level;
    return d;
  }
  std::size_t i = 0;
  while (i < text.size() && text[i] != '[' && text[i] != '=') ++i;
  const std::string_view target = text.substr(0, i);
  if (!target.empty()) {
    if (!all_of(target, is_target_char)) {
      return std::unexpected(in_quotes(target) + " is neither a level nor a module path");
    }
    d.target = std::string(target);
  }
  if (i < text.size() && text[i] == '[') {
    // The span part ends at the ']' that closes the brackets (a field's
    // pattern may hold brackets of its own).
    int depth = 0;
    std::size_t close = std::string_view::npos;
    // Starts on the '[' itself, so the depth is 1 before a closing character can lower it, and it
    // returns to 0 at the partner of that '['.
    for (std::size_t j = i; j < text.size(); ++j) {
      if (is_opening(text[j])) {
        ++depth;
      } else if (is_closing(text[j]) && --depth == 0) {
        if (text[j] != ']') return std::unexpected("the span part is not closed by ']'");
        close = j;
        break;
      }
    }
    if (close == std::string_view::npos) return std::unexpected("the span part is not closed by ']'");
    if (auto ok = parse_span(text.substr(i + 1, close - i - 1), d); !ok) {
      return std::unexpected(ok.error());
    }
    i = close + 1;
  }
  if (i < text.size()) {
    // Without a span part the first scan stopped at '=', so this fails only after a ']', as in
    // "a[s]x".
    if (text[i] != '=') return std::unexpected("unexpected text after the span part");
    const std::string_view level_text = trim(text.substr(i + 1));
    const auto level = parse_level_filter(level_text);
    if (!level) return std::unexpected(in_quotes(level_text) + " is not a level");
    d.level = *level;
  }
  if (!d.target && !d.about_spans()) return std::unexpected("it names neither a module nor a span");
  return d;
}

}  // namespace

bool target_matches(std::string_view prefix, std::string_view target) {
  if (!target.starts_with(prefix)) return false;
  const std::string_view rest = target.substr(prefix.size());
  return rest.empty() || rest.starts_with("::") || prefix.ends_with("::");
}

Filter Filter::parse(std::string_view text, std::vector<std::string>* notes) {
  Filter filter;
  for (std::string_view piece : split_outside_brackets(text)) {
    piece = trim(piece);
    if (piece.empty()) continue;
    auto directive = parse_directive(piece);
    if (!directive) {
      if (notes != nullptr) {
        notes->push_back("skipped the log directive " + in_quotes(piece) + ": " + directive.error());
      }
      continue;
    }
    // Must come before the move below, which takes the directive's contents.
    filter.has_span_directives_ = filter.has_span_directives_ || directive->about_spans();
    filter.directives_.push_back(std::move(*directive));
  }
  return filter;
}

LevelFilter Filter::target_level(std::string_view target) const {
  if (directives_.empty()) return LevelFilter::Error;
  LevelFilter level = LevelFilter::Off;
  std::size_t best = 0;
  bool found = false;
  for (const Directive& d : directives_) {
    if (d.about_spans()) continue;
    // The + 1 ranks a named target above a bare level, which scores 0. For "a::b::c" under
    // "warn,a=info,a::b=debug" the scores are 0, 2 and 5, so debug wins. Two matching targets of
    // equal length are the same text, and ">=" then lets the later one win.
    const std::size_t specificity = d.target ? d.target->size() + 1 : 0;
    if (d.target && !target_matches(*d.target, target)) continue;
    if (!found || specificity >= best) {
      level = d.level;
      best = specificity;
      found = true;
    }
  }
  return level;
}

LevelFilter Filter::span_level(std::string_view span_target, std::string_view name,
                               std::span<const OwnedField> fields) const {
  LevelFilter level = LevelFilter::Off;
  for (const Directive& d : directives_) {
    if (!d.about_spans()) continue;
    if (d.target && !target_matches(*d.target, span_target)) continue;
    if (d.span && *d.span != name) continue;
    // Each listed field needs a partner among the span's fields. With no fields listed this is
    // true, so a directive with only a span name matches by name. Parent spans are not looked at
    // here; callers walk them.
    const bool fields_match = std::all_of(d.fields.begin(), d.fields.end(), [&](const FieldMatch& m) {
      return std::any_of(fields.begin(), fields.end(), [&](const OwnedField& f) {
        return f.name == m.name && (!m.pattern || std::regex_match(f.value, *m.pattern));
      });
    });
    if (fields_match) level = more_verbose(level, d.level);
  }
  return level;
}

LevelFilter Filter::max_level() const {
  if (directives_.empty()) return LevelFilter::Error;
  LevelFilter level = LevelFilter::Off;
  // Span directives count too, since a span can let through an event that its target's threshold
  // would stop.
  for (const Directive& d : directives_) level = more_verbose(level, d.level);
  return level;
}

}  // namespace platform::log
