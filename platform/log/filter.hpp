// The directive filter: which events pass, by level, target and enclosing spans.
//
// A filter is read from a comma-separated list of directives:
//   warn                        a level alone: every target
//   lumbrel_core::share=debug   a target and a level (a target alone means trace)
//   target[span]=level          events inside a span of that name (made by that target)
//   target[span{field=regex}]   ... whose field's value matches the regular expression whole
//   [{field}]=level             events inside any span that has the field
// Levels: trace, debug, info, warn, error, off (any case) or 0 (off) to 5 (trace).
// A target matches itself and every module below it, segment by segment
// (`a::b` matches `a::b::c`, not `a::bc`); the longest matching target wins,
// and a later directive wins over an earlier one for the same target.
// An event passes when the winning target directive lets its level through,
// or when any span around it matches a span directive that lets it through.
// Empty pieces are skipped; a directive that cannot be read is skipped and
// described in a note. With no directive left, only ERROR events pass; with
// at least one, only the directives decide.
//
// Immutable after parsing; safe to share between threads.
#pragma once

#include <optional>
#include <regex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/field.hpp"
#include "platform/log/level.hpp"

namespace platform::log {

struct FieldMatch {
  std::string name;
  // Absent: the field only has to be there.
  std::optional<std::string> pattern_text;
  std::optional<std::regex> pattern;
};

struct Directive {
  std::optional<std::string> target;
  std::optional<std::string> span;
  std::vector<FieldMatch> fields;
  LevelFilter level = LevelFilter::Trace;

  // A directive that looks at spans rather than only at the event's target.
  bool about_spans() const { return span.has_value() || !fields.empty(); }
};

class Filter {
 public:
  // Only ERROR events pass.
  Filter() = default;

  // Reads `text`; every directive that cannot be read is left out and one
  // line describing it is appended to `notes` (when given).
  static Filter parse(std::string_view text, std::vector<std::string>* notes = nullptr);

  // True when no directive was read, so that only ERROR events pass.
  bool empty() const { return directives_.empty(); }
  const std::vector<Directive>& directives() const { return directives_; }

  // The threshold for events of `target` from the target directives alone.
  LevelFilter target_level(std::string_view target) const;
  // The threshold that a span (made by `span_target`, named `name`, with
  // `fields`) gives the events inside it: the most verbose of the span
  // directives it matches, `Off` when none.
  LevelFilter span_level(std::string_view span_target, std::string_view name,
                         std::span<const OwnedField> fields) const;
  bool has_span_directives() const { return has_span_directives_; }
  // The most verbose level any event could pass at.
  LevelFilter max_level() const;

 private:
  std::vector<Directive> directives_;
  bool has_span_directives_ = false;
};

// True when `target` is `prefix` or a module below it.
bool target_matches(std::string_view prefix, std::string_view target);

}  // namespace platform::log
