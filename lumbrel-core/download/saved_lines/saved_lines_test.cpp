/*
 * Runs a table of (received path, saved path) rows through write_saved_lines and compares the
 * whole result, order included, with the expected lines.
 */
#include "lumbrel-core/download/saved_lines/saved_lines.hpp"

#include <gtest/gtest.h>

namespace lumbrel_core::download::saved_lines {
namespace {

// Sets just the two paths; the other fields are zero or empty, as the expected lines follow from
// the paths alone.
std::vector<store::DownloadedFile> rows(std::initializer_list<std::pair<const char*, const char*>> pairs) {
  std::vector<store::DownloadedFile> out;
  for (const auto& [p, s] : pairs) out.push_back(store::DownloadedFile{p, s, 0, 0, 0, {}});
  return out;
}

// In the last case `k/y` is given first but `docs` comes out first, because the rows are taken in
// path order; its two files, apart in the input, are counted together as 2.
TEST(WriteSavedLines, OneLinePerHighestChangedName) {
  const struct {
    const char* what;
    std::vector<store::DownloadedFile> rows;
    std::vector<SavedLine> lines;
  } cases[] = {
      {"none", {}, {}},
      {"all in place", rows({{"a", "a"}, {"b/c", "b/c"}}), {}},
      {"a folder", rows({{"photos/a.jpg", "photos (2)/a.jpg"}, {"photos/b.jpg", "photos (2)/b.jpg"}}),
       {{"photos", "photos (2)", 2}}},
      {"a file", rows({{"x/CON.txt", "x/CON_.txt"}}), {{"x/CON.txt", "x/CON_.txt", 1}}},
      {"inner change inside a changed folder", rows({{"a/b", "a (2)/b"}, {"a/c:d", "a (2)/c_d"}}),
       {{"a", "a (2)", 2}}},
      {"two files", rows({{"k/x", "k/x (2)"}, {"k/y", "k/y (2)"}}), {{"k/x", "k/x (2)", 1}, {"k/y", "k/y (2)", 1}}},
      {"components differ in number", rows({{"a/b", "a_b"}}), {}},
      {"out of order", rows({{"k/y", "k/y (2)"}, {"docs/2", "docs (2)/2"}, {"k/x", "k/x (2)"}, {"docs/1", "docs (2)/1"}}),
       {{"docs", "docs (2)", 2}, {"k/x", "k/x (2)", 1}, {"k/y", "k/y (2)", 1}}},
  };
  for (const auto& c : cases) EXPECT_EQ(write_saved_lines(c.rows), c.lines) << c.what;
}

}  // namespace
}  // namespace lumbrel_core::download::saved_lines
