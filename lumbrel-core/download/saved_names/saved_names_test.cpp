/*
 * Pins names to exact results through tables: what make_name_savable returns under each set of
 * rules, which broken rule is reported first, how long names are cut and which names get the
 * escape. Captured logs show that the fallback to "_" warns once and that ordinary repairs do not
 * warn.
 */
#include "lumbrel-core/download/saved_names/saved_names.hpp"

#include <gtest/gtest.h>

#include "platform/log/testing/capture.hpp"
#include "platform/unicode/utf8.hpp"

namespace lumbrel_core::download::saved_names {
namespace {

using platform::unicode::utf16_length;

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Must equal the text logged by make_name_savable, or the counts below would be 0.
constexpr std::string_view warning = "a name no rule could make savable; saved as \"_\"";

TEST(MakeNameSavable, WindowsRules) {
  const struct {
    std::string in;
    std::string out;
    // True where "_" is the last resort and not a repair: `...` is trimmed to nothing and becomes
    // "_" silently, but no step replaces a backslash, so `a\b` ends as "_" with one warning.
    bool warns = false;
  } cases[] = {
      {"plain.txt", "plain.txt"},
      {"", "_"},
      {".", "_"},
      {"..", "_"},
      {"...", "_"},
      {"report.", "report"},
      {"notes  ", "notes"},
      {"a<b>c", "a_b_c"},
      {"why?", "why_"},
      {"q\"|*", "q___"},
      {"bell\x07", "bell_"},
      {"nel\xc2\x85x", "nel_x"},
      {std::string("nul\0x", 5), "nul_x"},
      {"CON", "CON_"},
      {"aux.txt", "aux_.txt"},
      {"Com1.tar.gz", "Com1_.tar.gz"},
      {"CON .txt", "CON _.txt"},
      {"LPT\xc2\xb2", "LPT\xc2\xb2_"},
      {"COM0", "COM0"},
      {"COM10", "COM10"},
      {"CONSOLE", "CONSOLE"},
      {" CON", " CON"},
      {"C:x", "C_x"},
      {"C:", "C_"},
      {"report:1.txt", "report_1.txt"},
      {"a\\b", "_", true},
      {".lumbrel-partial", ".lumbrel-partial"},
  };
  for (const auto& c : cases) {
    platform::log::testing::CaptureLog log("warn");
    const SavableName saved = make_name_savable(c.in, true);
    EXPECT_EQ(saved.text(), c.out) << c.in;
    EXPECT_EQ(saved.changed(), c.in != c.out) << c.in;
    EXPECT_EQ(log.count(warning), c.warns ? 1u : 0u) << c.in;
    // The result must itself pass the rules, so a second run would leave it unchanged.
    EXPECT_FALSE(name_rule_problem(saved.text(), true)) << c.in;
  }
}

// Under these rules nothing mends an empty name, a dot name or a NUL, so they fall to "_" with a
// warning; a drive prefix has its colon replaced and gives none.
TEST(MakeNameSavable, LighterRules) {
  const struct {
    std::string in;
    std::string out;
    bool warns = false;
  } cases[] = {
      {"", "_", true},  {".", "_", true},  {"..", "_", true}, {"C:", "C_"},
      {"C:x", "C_x"},   {"a<b>?", "a<b>?"}, {"CON", "CON"},   {"trail. ", "trail. "},
      {"a\\b", "a\\b"}, {std::string("n\0l", 3), "_", true},
  };
  for (const auto& c : cases) {
    platform::log::testing::CaptureLog log("warn");
    EXPECT_EQ(make_name_savable(c.in, false).text(), c.out) << c.in;
    EXPECT_EQ(log.count(warning), c.warns ? 1u : 0u) << c.in;
  }
}

// Some names break more than one rule, to fix the order: 255 letters and `?` make 256, too long
// before forbidden; `a?.` is forbidden before its dot counts. `1:b` has no drive letter, so its
// colon is reported as a character.
TEST(NameRuleProblem, FirstBrokenRuleInOrder) {
  const struct {
    std::string name;
    bool windows;
    std::optional<std::string_view> problem;
  } cases[] = {
      {"ok", true, std::nullopt},
      {"", true, not_plain},
      {"a/b", false, not_plain},
      {"a\\b", true, not_plain},
      {"C:x", true, not_plain},
      {"C:x", false, looks_like_drive},
      {repeat("a", 256), false, too_long},
      {repeat("a", 255) + "?", true, too_long},
      {"a?.", true, forbidden_character},
      {"tab\t", true, forbidden_character},
      {"end ", true, trailing_dot_or_space},
      {"nul.txt", true, reserved_device},
      {"ab:c", false, std::nullopt},
      {"1:b", true, forbidden_character},
  };
  for (const auto& c : cases) EXPECT_EQ(name_rule_problem(c.name, c.windows), c.problem) << c.name;
}

// Cuts aim at 247: 243 letters and `.txt`, 124 letters and an extension of 123, or 82 characters
// of 3 bytes, which make 246 where one more would make 249. The joiner case fills exactly 240 + 4
// + 3 and then loses the joiner, ending at 244 bytes.
TEST(MakeNameSavable, LongNamesAreCutToFitUnitsAndBytes) {
  const std::string cjk = "\xe6\x96\x87";   // one BMP character, 3 bytes
  const std::string smile = "\xf0\x9f\x98\x80";  // two UTF-16 units, 4 bytes
  const std::string zwj = "\xe2\x80\x8d";
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {repeat("a", 255), repeat("a", 255)},
      {repeat("a", 256), repeat("a", 247)},
      {repeat("a", 296) + ".txt", repeat("a", 243) + ".txt"},
      // An extension (its dot included) of 123 units survives; of 124 it is cut with the rest.
      {repeat("b", 200) + "." + repeat("e", 122), repeat("b", 124) + "." + repeat("e", 122)},
      {repeat("b", 200) + "." + repeat("e", 123), repeat("b", 200) + "." + repeat("e", 46)},
      {".hidden" + repeat("x", 300), ".hidden" + repeat("x", 240)},
      // Cuts that leave a trailing space are fixed again.
      {repeat("a", 246) + " " + repeat("b", 20), repeat("a", 246)},
      // A character that does not fit whole is left out, and so is a dangling joiner.
      {repeat("a", 246) + smile + repeat("a", 20), repeat("a", 246)},
      {repeat("a", 240) + smile + zwj + smile + repeat("a", 20), repeat("a", 240) + smile},
      // 100 characters of 3 bytes: 100 units but 300 bytes, too long for this file system.
      {repeat(cjk, 100), repeat(cjk, 82)},
      {repeat(cjk, 85), repeat(cjk, 85)},
  };
  for (const auto& c : cases) {
    const SavableName saved = make_name_savable(c.in, true);
    EXPECT_EQ(saved.text(), c.out) << c.in.size();
    EXPECT_LE(saved.text().size(), longest_name);
    EXPECT_LE(utf16_length(saved.text()), longest_name);
  }
  // Bytes bind here too: 86 characters of 3 bytes make 258, above 255, though they are just 86
  // UTF-16 units.
  EXPECT_EQ(make_name_savable(repeat("a", 255), false).text(), repeat("a", 255));
  EXPECT_EQ(make_name_savable(repeat("a", 256), false).text(), repeat("a", 247));
  EXPECT_EQ(make_name_savable(repeat(cjk, 86), false).text(), repeat(cjk, 82));
}

TEST(CutName, MayBeEmptyAndCountsLikeTheRules) {
  EXPECT_EQ(cut_name("\xf0\x9f\x98\x80", 1, true), "");
  EXPECT_EQ(cut_name("\xf0\x9f\x98\x80", 4, true), "\xf0\x9f\x98\x80");
  // All 8 bytes fit the limit of 9, yet both trailing marks go, one after the other.
  EXPECT_EQ(cut_name("ab\xef\xb8\x8f\xe2\x80\x8d", 9, true), "ab");
  EXPECT_EQ(name_length("\xf0\x9f\x98\x80", true), 4u);
  EXPECT_EQ(name_length("abc", true), 3u);
}

// The mark by itself is escaped, while `.lumbrel`, one byte shorter, is not; the mark counts only
// at the start of the name.
TEST(EscapeReservedName, OnlyTheProgramsMarks) {
  EXPECT_EQ(escape_reserved_name(".lumbrel-partial"), "_.lumbrel-partial");
  EXPECT_EQ(escape_reserved_name(".LUMBREL-Received"), "_.LUMBREL-Received");
  EXPECT_EQ(escape_reserved_name(".lumbrel-"), "_.lumbrel-");
  EXPECT_EQ(escape_reserved_name("lumbrel-x"), std::nullopt);
  EXPECT_EQ(escape_reserved_name("x.lumbrel-y"), std::nullopt);
  EXPECT_EQ(escape_reserved_name(".lumbrel"), std::nullopt);
}

}  // namespace
}  // namespace lumbrel_core::download::saved_names
