/*
 * Checks the filter in two ways. The table test parses a directive list, builds the spans around
 * an imagined event and asks Subscriber::enabled for the decision, so target and span lookups are
 * tested together. The FilterParse tests call Filter directly and look at the notes, the
 * directives kept and the resulting thresholds. No subscriber is installed for the process, so the
 * cases share no state and may run in any order.
 */
#include "platform/log/filter.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "platform/log/log.hpp"

namespace platform::log {
namespace {

// Plain data for one span, from which make_spans builds the real one; fields are pairs of name and
// value text.
struct SpanSpec {
  std::string target;
  std::string name;
  std::vector<std::pair<std::string, std::string>> fields;
};

// One row of the table: an event of the given level and target, inside the given spans, and
// whether it should pass. The directives must all be readable, because the test also expects
// parsing to leave no note.
struct Case {
  std::string directives;
  Level level;
  std::string target;
  std::vector<SpanSpec> spans;  // outermost first
  bool passes;
};

// GoogleTest finds this by its name and argument type and uses it to show a failing row; without
// it the row would appear as raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
  *os << "\"" << c.directives << "\" " << level_name(c.level) << " " << c.target << " in " << c.spans.size()
      << " spans";
}

// Builds the chain from the outside in and returns the innermost span, which keeps its parents
// alive. An empty list gives a span that is none.
Span make_spans(const std::vector<SpanSpec>& specs) {
  Span span;
  for (const SpanSpec& s : specs) {
    std::vector<OwnedField> fields;
    for (const auto& [k, v] : s.fields) fields.push_back(OwnedField{k, v});
    // A none span has nothing to be the parent, so the first entry becomes a root and each later
    // one a child of the span before it.
    span = span.is_none() ? Span(s.target, s.name, std::move(fields)) : span.child(s.target, s.name, std::move(fields));
  }
  return span;
}

class FilterTable : public ::testing::TestWithParam<Case> {};

TEST_P(FilterTable, DecidesAsTheDirectivesSay) {
  const Case& c = GetParam();
  std::vector<std::string> notes;
  const Subscriber sub(Filter::parse(c.directives, &notes), std::make_shared<MemorySink>(), false);
  // The streamed part is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(notes.empty()) << notes.front();
  const Span span = make_spans(c.spans);
  // An event outside all spans is given as a null pointer, not as a pointer to a none span.
  EXPECT_EQ(sub.enabled(c.level, c.target, c.spans.empty() ? nullptr : &span), c.passes)
      << "directives: " << c.directives << ", target: " << c.target
      << ", level: " << level_name(c.level);
}

// Lies three segments below "lumbrel_core" and two below "lumbrel_core::share", so both match it
// as prefixes and can compete in one row.
const std::string share = "lumbrel_core::share::files_keeper::keeper";

// Each row gives directives, event level, event target, spans and the expected answer. Where two
// targets compete, the longer one decides: "lumbrel_core" has 12 characters and
// "lumbrel_core::share" 19, so the latter sets the threshold in either order. In the rows with
// "[s{a=1,b=[0-9]{1,2}}]=debug,warn" the bare warn stops Debug, so the outcome hangs on the span
// alone: "42" fits the pattern, "423" is one digit too long.
INSTANTIATE_TEST_SUITE_P(
    Directives, FilterTable,
    ::testing::Values(
        // Nothing read: ERROR only.
        Case{"", Level::Error, share, {}, true}, Case{"", Level::Warn, share, {}, false},
        Case{" , ,", Level::Error, share, {}, true}, Case{" , ,", Level::Warn, share, {}, false},
        // A level alone.
        Case{"warn", Level::Warn, share, {}, true}, Case{"warn", Level::Error, share, {}, true},
        Case{"warn", Level::Info, share, {}, false}, Case{"WARN", Level::Warn, "x", {}, true},
        Case{"3", Level::Info, share, {}, true}, Case{"3", Level::Debug, share, {}, false},
        Case{"off", Level::Error, share, {}, false}, Case{" debug ", Level::Debug, share, {}, true},
        // Target and level: prefix by module segments.
        Case{"lumbrel_core=debug", Level::Debug, share, {}, true},
        Case{"lumbrel_core=debug", Level::Trace, share, {}, false},
        Case{"lumbrel_core=debug", Level::Debug, "lumbrel_core", {}, true},
        Case{"lumbrel_core::share=debug", Level::Debug, "lumbrel_core::shared", {}, false},
        Case{"lumbrel_core::share=debug", Level::Debug, "lumbrel_core::sharer::x", {}, false},
        // Only the directives decide: an unnamed target gets nothing, not even ERROR.
        Case{"lumbrel_core=debug", Level::Error, "quay_blobs::store", {}, false},
        // A target alone means every level.
        Case{"lumbrel_core::share", Level::Trace, share, {}, true},
        // The most specific target wins, either way round and in any order.
        Case{"lumbrel_core=warn,lumbrel_core::share=trace", Level::Trace, share, {}, true},
        Case{"lumbrel_core::share=trace,lumbrel_core=warn", Level::Trace, share, {}, true},
        Case{"lumbrel_core=warn,lumbrel_core::share=trace", Level::Info, "lumbrel_core::store", {}, false},
        Case{"trace,lumbrel_core::share=off", Level::Error, share, {}, false},
        Case{"trace,lumbrel_core::share=off", Level::Trace, "lumbrel_app::main", {}, true},
        // The same target twice: the later one.
        Case{"lumbrel_core=debug,lumbrel_core=warn", Level::Info, share, {}, false},
        // Span forms.
        Case{"[serve]=debug", Level::Debug, share, {{"lumbrel_app::serving", "serve", {}}}, true},
        Case{"[serve]=debug", Level::Trace, share, {{"lumbrel_app::serving", "serve", {}}}, false},
        Case{"[serve]=debug", Level::Error, share, {}, false},
        Case{"[serve]=debug", Level::Debug, share, {{"lumbrel_app::serving", "receive", {}}}, false},
        // Inside a child of the matching span.
        Case{"[serve]=debug", Level::Debug, share,
             {{"lumbrel_app::serving", "serve", {}}, {"lumbrel_core::share", "pass", {}}}, true},
        // A target on a span directive names the span's module.
        Case{"lumbrel_app[serve]=debug", Level::Debug, share, {{"lumbrel_app::serving", "serve", {}}}, true},
        Case{"lumbrel_core[serve]=debug", Level::Debug, share, {{"lumbrel_app::serving", "serve", {}}}, false},
        // Field values are regular expressions matched against the whole value.
        Case{"[serve{coffer=ab.*}]=trace", Level::Trace, share,
             {{"lumbrel_app::serving", "serve", {{"coffer", "abcdef"}}}}, true},
        Case{"[serve{coffer=ab.*}]=trace", Level::Trace, share,
             {{"lumbrel_app::serving", "serve", {{"coffer", "xabcdef"}}}}, false},
        Case{"[serve{n=1}]=debug", Level::Debug, share, {{"t", "serve", {{"n", "12"}}}}, false},
        Case{"[serve{n=1}]=debug", Level::Debug, share, {{"t", "serve", {{"n", "1"}}}}, true},
        // A field without a value only has to be there; no span name means any span.
        Case{"[{coffer}]=debug", Level::Debug, share, {{"t", "anything", {{"coffer", "x"}}}}, true},
        Case{"[{coffer}]=debug", Level::Debug, share, {{"t", "anything", {{"other", "x"}}}}, false},
        // Several fields: all must match; their commas do not split the list.
        Case{"[s{a=1,b=[0-9]{1,2}}]=debug,warn", Level::Debug, share, {{"t", "s", {{"a", "1"}, {"b", "42"}}}},
             true},
        Case{"[s{a=1,b=[0-9]{1,2}}]=debug,warn", Level::Debug, share, {{"t", "s", {{"a", "1"}, {"b", "423"}}}},
             false},
        Case{"[s{a=1,b=[0-9]{1,2}}]=debug,warn", Level::Warn, share, {}, true},
        // Span and target directives together: either lets it through.
        Case{"lumbrel_core=info,[serve]=trace", Level::Info, share, {}, true},
        Case{"lumbrel_core=info,[serve]=trace", Level::Trace, share, {{"t", "serve", {}}}, true}));

// Each text is a single directive with one defect, so exactly one note must come back and no
// directive may remain. The reasons are only fragments of the message, which leaves the rest of
// the wording free to change.
TEST(FilterParse, SkipsUnreadableDirectivesWithANoteEach) {
  struct Bad {
    std::string text;
    std::string reason_part;
  };
  const std::vector<Bad> bad = {
      {"lumbrel_core=loud", "\"loud\" is not a level"},
      {"a b=warn", "neither a level nor a module path"},
      {"[s{n=(}]=info", "not a valid regular expression"},
      {"[s{n=1}", "not closed"},
      {"=warn", "neither a module nor a span"},
      {"[]=warn", "no span and no field"},
      {"a[s]x", "unexpected text"},
      {"[s{=1}]", "not a field name"},
  };
  for (const Bad& b : bad) {
    std::vector<std::string> notes;
    const Filter filter = Filter::parse(b.text, &notes);
    EXPECT_TRUE(filter.empty()) << b.text;
    // ASSERT rather than EXPECT, because the lines below read notes[0] and must not run when it is
    // missing.
    ASSERT_EQ(notes.size(), 1u) << b.text;
    // The note quotes the piece after trimming, so a text added to the list must not begin or end
    // with a space.
    EXPECT_NE(notes[0].find("\"" + b.text + "\""), std::string::npos) << notes[0];
    EXPECT_NE(notes[0].find(b.reason_part), std::string::npos) << notes[0];
    // Nothing left: ERROR only.
    EXPECT_EQ(filter.target_level("any"), LevelFilter::Error);
  }
}

TEST(FilterParse, KeepsTheReadableOnesAroundAnUnreadableOne) {
  std::vector<std::string> notes;
  // Four pieces: the first is unreadable and gets the note, the empty one is dropped without a
  // note, and two directives remain. With its own directive gone, "lumbrel_core::share" falls back
  // to the bare warn.
  const Filter filter = Filter::parse("lumbrel_core=bogus,,warn,quay_blobs=debug", &notes);
  EXPECT_EQ(notes.size(), 1u);
  EXPECT_EQ(filter.directives().size(), 2u);
  EXPECT_EQ(filter.target_level("lumbrel_core::share"), LevelFilter::Warn);
  EXPECT_EQ(filter.target_level("quay_blobs::store"), LevelFilter::Debug);
}

TEST(FilterParse, AnUnclosedBracketDoesNotSwallowTheDirectivesAfterIt) {
  std::vector<std::string> notes;
  // The bracket never closes, so the text is cut at its comma after all: "foo[" is refused with a
  // note and "warn" still applies to each target.
  const Filter filter = Filter::parse("foo[,warn", &notes);
  EXPECT_EQ(notes.size(), 1u);
  EXPECT_EQ(filter.target_level("x"), LevelFilter::Warn);
}

// An empty filter and "off" differ: with no directive the answer is Error, while one readable
// directive is followed even when it lets nothing through. The last check shows that span
// directives count as well.
TEST(FilterParse, MaxLevelIsTheMostVerboseDirective) {
  EXPECT_EQ(Filter::parse("").max_level(), LevelFilter::Error);
  EXPECT_EQ(Filter::parse("warn,a=debug").max_level(), LevelFilter::Debug);
  EXPECT_EQ(Filter::parse("off").max_level(), LevelFilter::Off);
  EXPECT_EQ(Filter::parse("[s]=trace").max_level(), LevelFilter::Trace);
}

}  // namespace
}  // namespace platform::log
