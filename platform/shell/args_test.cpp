/*
 * Checks how JSON command arguments become typed values, and the exact wording when they do not.
 * The decoders give a value or a sentence saying what they got and wanted; required_arg puts the
 * key and command in front of that sentence, and optional_arg adds a layer for "no value".
 * Rewording a message means changing it here too.
 */
#include "platform/shell/args.hpp"

#include <gtest/gtest.h>

namespace platform::shell {
namespace {

TEST(ShellArgs, DecodersNameWhatTheyGotAndWanted) {
  struct Case {
    Json value;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {Json(5), "invalid type: integer `5`, expected a string"},
      {Json(true), "invalid type: boolean `true`, expected a string"},
      {Json(nullptr), "invalid type: null, expected a string"},
      {Json::object(), "invalid type: map, expected a string"},
      {Json::array(), "invalid type: sequence, expected a string"},
      {Json(1.5), "invalid type: floating point `1.5`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_string(c.value).error(), c.reason) << c.value.dump();
  EXPECT_EQ(decode_bool(Json("yes")).error(), "invalid type: string \"yes\", expected a boolean");
  // -1 has the right type but lies outside the range, hence "invalid value" and not "invalid
  // type".
  EXPECT_EQ(decode_u64(Json(-1)).error(), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(*decode_u64(Json(7)), 7u);
  // "a" passes and 1 fails: the error is the element's own and does not give its position.
  EXPECT_EQ(decode_strings(Json::array({"a", 1})).error(), "invalid type: integer `1`, expected a string");
}

TEST(ShellArgs, NamesAreMatchedExactlyAndListedWhenWrong) {
  const std::vector<std::string_view> names = {"website", "privacy"};
  // The result is the position in the list: `privacy` comes second, so 1.
  EXPECT_EQ(*decode_name(Json("privacy"), names), 1u);
  EXPECT_EQ(decode_name(Json("Website"), names).error(),
            "unknown variant `Website`, expected one of `website`, `privacy`");
  EXPECT_EQ(decode_name(Json(1), names).error(),
            "invalid type: integer `1`, expected one of `website`, `privacy`");
}

TEST(ShellArgs, RequiredAndOptionalKeys) {
  const Json args = {{"cofferId", "ab"}, {"reader", nullptr}, {"on", "x"}};
  EXPECT_EQ(*required_arg<std::string>("coffer", args, "cofferId", decode_string), "ab");
  EXPECT_EQ(required_arg<std::string>("coffer", Json::object(), "cofferId", decode_string).error(),
            "invalid args `cofferId` for command `coffer`: command coffer missing required key cofferId");
  EXPECT_EQ(required_arg<bool>("set_start_at_login", args, "on", decode_bool).error(),
            "invalid args `on` for command `set_start_at_login`: invalid type: string \"x\", expected a boolean");
  // Absent and null optional keys have no value; a wrong form still fails.
  EXPECT_EQ(*optional_arg<std::string>("remove_readers", args, "reader", decode_string), std::nullopt);
  EXPECT_EQ(*optional_arg<std::string>("remove_readers", args, "missing", decode_string), std::nullopt);
  // Here the outer result itself fails, unlike the two cases above, where it succeeds and holds an
  // empty optional.
  EXPECT_FALSE(optional_arg<std::string>("x", Json{{"k", 1}}, "k", decode_string));
}

}  // namespace
}  // namespace platform::shell
