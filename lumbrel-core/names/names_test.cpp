/*
 * Pins the naming rules, largely with tables of inputs and expected answers. Results of
 * check_coffer_name are compared as text through outcome, so one column holds both stored names
 * and errors. Many cases sit on a limit or break two rules at once, which fixes the order of the
 * checks as well as their result.
 */
#include "lumbrel-core/names/names.hpp"

#include <gtest/gtest.h>

#include <variant>

#include "platform/unicode/utf8.hpp"

namespace lumbrel_core::names {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// What check_coffer_name answered, as text: the stored name or the error.
std::string outcome(std::string_view typed, std::vector<std::string> others = {}) {
  auto r = check_coffer_name(typed, others);
  // The prefixes keep a stored name such as "Empty" apart from the error of that name.
  if (r) return "ok:" + *r;
  return "err:" + r.error().debug();
}

TEST(CheckCofferName, FollowsTheRulesInOrder) {
  struct Case {
    std::string typed;
    std::vector<std::string> others;
    std::string expected;
  };
  const std::string sixty = repeat("a", 60);
  // U+2028 is white space and is trimmed away, giving Empty, but U+200B is not, so it reaches the
  // character check. The 70-character name with U+0001 breaks two rules and gives TooLong, because
  // length is tested first. The 61-letter name that equals a stored one is also TooLong, since
  // clashes are looked for last.
  const Case cases[] = {
      {"  Holiday photos  ", {}, "ok:Holiday photos"},
      {sixty, {}, "ok:" + sixty},
      {" \t" + sixty + "\u3000", {}, "ok:" + sixty},  // trimming comes before counting
      {repeat("a", 61), {}, "err:TooLong"},
      {"e\u0301" + repeat("a", 59), {}, "ok:\u00e9" + repeat("a", 59)},  // composes to 60
      {"", {}, "err:Empty"},
      {" \t \u2028", {}, "err:Empty"},
      {"\u200b", {}, "err:BadCharacter"},
      {"a\tb", {}, "err:BadCharacter"},
      {"a\u00a0b", {}, "ok:a\u00a0b"},
      {"a\u0085b", {}, "err:BadCharacter"},  // NEL is white space but also a control character
      {"a\U000E0041b", {}, "err:BadCharacter"},
      {"a\u061cb", {}, "err:BadCharacter"},
      {repeat("a", 35) + "\x01" + repeat("a", 34), {}, "err:TooLong"},
      {"photos ", {"Photos"}, "err:Taken(\"Photos\")"},
      {"e\u0301t\u00e9", {"\u00c9T\u00c9"}, "err:Taken(\"\u00c9T\u00c9\")"},
      {"\u03c3\u03b1\u03c2", {"\u03a3\u0391\u03a3"}, "err:Taken(\"\u03a3\u0391\u03a3\")"},  // final sigma
      {"Photos", {"Other", "  PHOTOS", "photos"}, "err:Taken(\"  PHOTOS\")"},  // first clash wins
      {repeat("a", 61), {repeat("a", 61)}, "err:TooLong"},
      {"Photo", {"Photos"}, "ok:Photo"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.typed, c.others), c.expected) << c.typed;
}

TEST(CheckCofferName, MessagesQuoteTheStoredName) {
  EXPECT_EQ(CofferNameError(CofferNameError::Taken{"Photos"}).message(),
            "another coffer is called \u201cPhotos\u201d");
  EXPECT_EQ(CofferNameError(CofferNameError::Empty{}).message(), "a coffer needs a name");
  EXPECT_EQ(CofferNameError(CofferNameError::TooLong{}).message(), "a coffer's name has at most 60 characters");
  EXPECT_EQ(CofferNameError(CofferNameError::BadCharacter{}).message(),
            "a coffer's name cannot hold invisible or control characters");
  EXPECT_EQ(CofferNameError(CofferNameError::Empty{}).source(), nullptr);
}

TEST(NamesClash, ComparesNormalisedLowerCasedNames) {
  // The precomposed capital and the small letter with a combining accent become equal only after
  // both NFC and lower-casing.
  EXPECT_TRUE(names_clash("\u00c9", "e\u0301"));
  EXPECT_TRUE(names_clash(" Photos", "photos\t"));
  EXPECT_TRUE(names_clash("STRASSE", "strasse"));
  EXPECT_FALSE(names_clash("Stra\u00dfe", "strasse"));  // lower-casing does not fold ß
  // Trimming works at the ends only, so an inner space still tells names apart.
  EXPECT_FALSE(names_clash("Photos", "Photo s"));
}

TEST(CofferNameChars, RefusesWithTheManifestErrorCarryingTheName) {
  auto refused = check_coffer_name_chars("a\u200bb");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid coffer name in manifest: \"a\u200bb\"");
  EXPECT_TRUE(check_coffer_name_chars(""));
}

TEST(CofferNameChars, RefusesLengthAndCharactersButNotEmptiness) {
  EXPECT_TRUE(coffer_name_chars_ok(""));
  EXPECT_TRUE(coffer_name_chars_ok("  padded  "));
  // Each é takes two bytes in UTF-8, so 120 bytes pass here: the limit counts scalars.
  EXPECT_TRUE(coffer_name_chars_ok(repeat("\u00e9", 60)));
  EXPECT_FALSE(coffer_name_chars_ok(repeat("\u00e9", 61)));
  EXPECT_FALSE(coffer_name_chars_ok("a\x7f"));
  EXPECT_FALSE(coffer_name_chars_ok("a\u009f"));
  EXPECT_FALSE(coffer_name_chars_ok("\ufeffa"));
}

TEST(StripInvisibleChars, AlwaysGivesANameThatPasses) {
  struct Case {
    std::string name;
    std::string expected;
  };
  // 59 + 1 + 10 = 70 characters; cutting to 60 leaves the space last, and the final trim brings
  // the name to 59.
  const std::string seventy = repeat("a", 59) + " " + repeat("b", 10);  // the 60th is a space
  const Case cases[] = {
      {seventy, repeat("a", 59)},
      {"A\u200bB", "AB"},
      {"\u200b\u2066\u00ad", ""},
      {" \u200b x \u200b ", "x"},
      {"a\tb\nc", "abc"},
      {"\xff" "ok", "\uFFFDok"},  // malformed bytes come out as U+FFFD, never raw
  };
  for (const Case& c : cases) {
    const std::string out = strip_invisible_chars(c.name);
    EXPECT_EQ(out, c.expected) << c.name;
    // Checks the promise made to callers on each result, the empty one included.
    EXPECT_TRUE(coffer_name_chars_ok(out));
    EXPECT_TRUE(platform::unicode::is_valid_utf8(out));
  }
  EXPECT_EQ(platform::unicode::scalar_count(strip_invisible_chars(seventy)), 59u);
}

TEST(InvisibleChars, AreExactlyTheTable) {
  // Both ends of every range in the table, or the one value where a range holds a single
  // character, so a narrowed range fails here.
  const char32_t in[] = {0x00AD, 0x0600, 0x0605, 0x061C, 0x06DD, 0x070F, 0x0890, 0x0891, 0x08E2,
                         0x180E, 0x200B, 0x200F, 0x2028, 0x202E, 0x2060, 0x2064, 0x2066, 0x206F,
                         0xFEFF, 0xFFF9, 0xFFFB, 0x110BD, 0x110CD, 0x13430, 0x1343F, 0x1BCA0,
                         0x1BCA3, 0x1D173, 0x1D17A, 0xE0001, 0xE0020, 0xE007F};
  // Mostly neighbours just outside a range, with 0x2065 in the gap between two of them; 0xFFFA + 2
  // is 0xFFFC. The tab is a control character, caught by is_control_char and not by this table.
  const char32_t out[] = {0x00AC, 0x00AE, 0x0606, 0x0892, 0x200A, 0x2010, 0x2027, 0x202F, 0x2065,
                          0x2070, 0xFFFA + 2, 0x110BE, 0x13440, 0x1D17B, 0xE0002, 0xE0080, 0x0009, 'a'};
  for (char32_t c : in) EXPECT_TRUE(is_invisible_char(c)) << std::hex << static_cast<unsigned>(c);
  for (char32_t c : out) EXPECT_FALSE(is_invisible_char(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(ReceiverName, FollowsItsRule) {
  struct Case {
    std::string name;
    bool valid;
  };
  // Outer spaces are valid here because the name is judged and not changed; three spaces fail as
  // nothing is left after trimming.
  const Case cases[] = {
      {" Ann ", true},
      {repeat("a", 40), true},
      {repeat("a", 40) + " ", false},  // counted untrimmed
      {"   ", false},
      {"", false},
      {"Ann\tB", false},
      {"Ann\u2066", false},
      {"J\u00fcrgen", true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_receiver_name(c.name), c.valid) << c.name;
}

}  // namespace
}  // namespace lumbrel_core::names
