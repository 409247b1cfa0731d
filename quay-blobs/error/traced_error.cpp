/*
 * Decides whether errors record their place and renders an error chain as text. The setting is
 * read from the environment at first use and then steers two things: whether Meta keeps a
 * location, and whether transparent levels appear. The one-line and report forms both take their
 * levels from chain_levels by way of shown_levels, while the plain form walks the sources itself
 * and the structural form asks the error for its own record.
 */
#include "quay-blobs/error/traced_error.hpp"

#include <cstdlib>
#include <cstring>

namespace quay_blobs::error {

bool locations_setting_from(const char* backtrace, const char* error_location) {
  if (backtrace != nullptr && (std::strcmp(backtrace, "1") == 0 || std::strcmp(backtrace, "full") == 0)) {
    return true;
  }
  // Reached when the first variable does not switch recording on, so "0" there does not veto "1"
  // here. The match is exact: "true" counts as off.
  return error_location != nullptr && std::strcmp(error_location, "1") == 0;
}

bool locations_enabled() {
  // A function-local static is initialised once, under the language's own guard.
  static const bool enabled =
      locations_setting_from(std::getenv("LUMBREL_BACKTRACE"), std::getenv("LUMBREL_ERROR_LOCATION"));
  // Changing the environment after the first call has no effect.
  return enabled;
}

Meta::Meta(std::source_location loc) {
  if (locations_enabled()) location_ = Location{loc.file_name(), loc.line(), loc.column()};
}

// The tag picks the constructor that leaves the location empty; a plain Meta() would record one
// while recording is on.
Meta Meta::none() { return Meta(NoneTag{}); }

namespace {

std::string location_text(const Location& l) {
  std::string out(l.file);
  out += ':';
  out += std::to_string(l.line);
  out += ':';
  out += std::to_string(l.column);
  return out;
}

// Indents every line after the first by four more spaces.
std::string indent_rest(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    out += c;
    if (c == '\n') out += "    ";
  }
  return out;
}

}  // namespace

std::string Meta::structural() const {
  if (!location_) return "Meta";
  return "Meta(" + location_text(*location_) + ")";
}

std::string AnyError::structural() const { return render_structural(*error_); }

std::string TracedError::message() const { return render_plain(*this); }
std::string TracedError::debug() const { return render_report(*this); }

std::vector<Level> chain_levels(const platform::error::Error& e) {
  std::vector<Level> out;
  // The walk ends at the first null source, so a chain of sources must not loop back on itself.
  for (const platform::error::Error* cur = &e; cur != nullptr; cur = cur->source()) {
    if (const auto* t = dynamic_cast<const TracedError*>(cur)) {
      Level level{t->level_message(), t->transparent(), std::nullopt};
      // A location can be absent in two ways: the level has no meta at all, or its Meta recorded
      // nothing.
      if (const Meta* m = t->meta()) level.location = m->location();
      out.push_back(std::move(level));
    } else {
      out.push_back(Level{cur->message(), false, std::nullopt});
    }
  }
  return out;
}

std::string render_plain(const platform::error::Error& e) {
  const platform::error::Error* cur = &e;
  while (true) {
    const auto* t = dynamic_cast<const TracedError*>(cur);
    if (t == nullptr) return cur->message();
    // A transparent level without a source has nothing to stand for, so it gives its own message.
    if (!t->transparent() || t->source() == nullptr) return t->level_message();
    cur = t->source();
  }
}

namespace {

std::vector<Level> shown_levels(const platform::error::Error& e) {
  std::vector<Level> levels = chain_levels(e);
  if (locations_enabled()) return levels;
  // With recording off, transparent levels are dropped here: a transparent GetError over "open: x"
  // over "x" renders on one line as "open: x: x".
  std::vector<Level> shown;
  for (auto& l : levels) {
    if (!l.transparent) shown.push_back(std::move(l));
  }
  return shown;
}

}  // namespace

std::string render_one_line(const platform::error::Error& e) {
  std::string out;
  bool first = true;
  for (const Level& l : shown_levels(e)) {
    if (!first) out += ": ";
    first = false;
    out += l.message;
  }
  return out;
}

std::string render_report(const platform::error::Error& e) {
  const std::vector<Level> levels = shown_levels(e);
  const bool with_locations = locations_enabled();
  auto line = [with_locations](const Level& l) {
    std::string s = l.message;
    if (with_locations && l.location) s += " (" + location_text(*l.location) + ")";
    return s;
  };
  std::string out;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    if (i == 0) {
      out += line(levels[i]);
      // The heading appears just when something follows it, so an error with a single shown level
      // stays on one line.
      if (levels.size() > 1) out += "\nCaused by:";
    } else {
      out += "\n    ";
      out += line(levels[i]);
    }
  }
  return out;
}

std::string render_structural(const platform::error::Error& e) {
  if (const auto* t = dynamic_cast<const TracedError*>(&e)) return t->structural();
  return e.debug();
}

Pretty& Pretty::field(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
  return *this;
}

std::string Pretty::finish() const {
  if (fields_.empty()) return name_;
  std::string out = name_ + " {\n";
  for (const auto& [name, value] : fields_) {
    out += "    ";
    out += name;
    out += ": ";
    // The first line of the value follows the field name and needs no indent. Each nesting passes
    // the inner record through here again, so a field two records deep is indented by eight
    // spaces.
    out += indent_rest(value);
    out += ",\n";
  }
  out += '}';
  return out;
}

}  // namespace quay_blobs::error
