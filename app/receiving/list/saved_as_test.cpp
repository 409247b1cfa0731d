/*
 * Checks the cut at the line limit, the escaping of both paths and the exact JSON text of a note.
 */
#include "app/receiving/list/saved_as.hpp"

#include <gtest/gtest.h>

namespace lumbrel_app::receiving::list {
namespace {

std::vector<SavedAsLine> lines_of(std::size_t n) {
  std::vector<SavedAsLine> out;
  // Numbered paths show which lines were kept, and 2 files a line make the expected total 2 * n.
  for (std::size_t i = 0; i < n; ++i) out.push_back({"a" + std::to_string(i) + ":b", "a" + std::to_string(i) + "_b", 2});
  return out;
}

TEST(SavedAsLines, KeepsAtMostTwoHundredAndCountsAllFiles) {
  struct Case {
    std::size_t n;
    std::size_t kept;
    std::uint64_t more;
  };
  // 200 fills the note with nothing over; 201 is the first size that is cut.
  for (const Case c : {Case{0, 0, 0}, Case{1, 1, 0}, Case{200, 200, 0}, Case{201, 200, 1}, Case{450, 200, 250}}) {
    const auto note = saved_as_lines(lines_of(c.n));
    EXPECT_EQ(note.lines.size(), c.kept) << c.n;
    EXPECT_EQ(note.more, c.more) << c.n;
    EXPECT_EQ(note.files, 2 * c.n) << c.n;
  }
  const auto note = saved_as_lines(lines_of(201));
  EXPECT_EQ(note.lines.back().path, "a199:b");
}

TEST(SavedAsLines, EscapesBothPathsAndWritesValidJson) {
  // U+202E turns the text after it right to left, so the first path would show as "rexe.png". The
  // second pair holds a line break, the third path a byte that is not UTF-8.
  const std::vector<SavedAsLine> lines = {{"r\u202Egnp.exe", "x\ny", 1}, {std::string("bad\xff"), "ok", 3}};
  const auto note = saved_as_lines(lines);
  EXPECT_EQ(note.lines[0].path, "r\\u{202e}gnp.exe");
  EXPECT_EQ(note.lines[0].saved_as, "x\\u{a}y");

  Json o = Json::object();
  ser_saved_as(o, note);
  EXPECT_EQ(o.dump(),
            "{\"saved_as\":{\"lines\":[{\"path\":\"r\\\\u{202e}gnp.exe\",\"saved_as\":\"x\\\\u{a}y\",\"files\":1},"
            "{\"path\":\"bad\xef\xbf\xbd\",\"saved_as\":\"ok\",\"files\":3}],\"more\":0,\"files\":4}}");
  EXPECT_EQ(saved_as_json(saved_as_lines({})).dump(), "{\"lines\":[],\"more\":0,\"files\":0}");
}

}  // namespace
}  // namespace lumbrel_app::receiving::list
