/*
 * Checks the folder listing, the escaped labels and the JSON without any disk or network. A small
 * manifest from `photos` feeds the listing, and the last test sends that listing on through the
 * preview rows into a link preview. JSON is compared as exact text, so the order of the keys is
 * tested along with the values.
 */
#include "app/receiving/tree/tree.hpp"

#include <gtest/gtest.h>

#include "platform/crypto/ed25519.hpp"

namespace lumbrel_app::receiving::tree {
namespace {

// Two files under one folder and one beside it, so the top level has to merge the first two
// entries into a single row.
Manifest photos() {
  Manifest m;
  m.name = "Trip";
  m.entries = {{"Photos/x.jpg", 5, 0, {}}, {"Photos/y.jpg", 7, 0, {}}, {"a.txt", 10, 0, {}}};
  return m;
}

TEST(FolderChildren, TopLevelAndOneFolder) {
  const auto top = list_folder_children(photos(), std::nullopt);
  ASSERT_EQ(top.size(), 2u);
  // 5 + 7 = 12 bytes from two files; without a map `to_write` is the same 12.
  EXPECT_EQ(top[0], (TreeEntry{"Photos", 2, 12, 12, true}));
  EXPECT_EQ(top[1], (TreeEntry{"a.txt", 1, 10, 10, false}));

  const auto inside = list_folder_children(photos(), "Photos");
  ASSERT_EQ(inside.size(), 2u);
  EXPECT_EQ(inside[0], (TreeEntry{"Photos/x.jpg", 1, 5, 5, false}));
  EXPECT_EQ(inside[1], (TreeEntry{"Photos/y.jpg", 1, 7, 7, false}));

  // None of these names a folder of the manifest, not even with a trailing slash or as a bare
  // prefix of "Photos"; the answer is an empty list, not an error.
  for (std::string_view none : {"", "Photos/", "Nothing", "Phot"}) {
    EXPECT_TRUE(list_folder_children(photos(), none).empty()) << none;
  }
}

TEST(FolderChildren, ToWriteComesFromTheMapAndSizesSaturate) {
  // Only "Photos" is in the map: its 7 replaces the 12 bytes, and "a.txt", being absent, gets 0.
  const ToWriteMap map = {{"Photos", 7}};
  const auto top = list_folder_children(photos(), std::nullopt, &map);
  EXPECT_EQ(top[0].to_write, 7u);
  EXPECT_EQ(top[1].to_write, 0u);
  // An empty map differs from no map: every child then has 0 to write instead of its size.
  const ToWriteMap empty;
  for (const auto& t : list_folder_children(photos(), std::nullopt, &empty)) EXPECT_EQ(t.to_write, 0u);

  Manifest big;
  // Plain addition would wrap UINT64_MAX + 5 round to 4.
  big.entries = {{"d/a", UINT64_MAX, 0, {}}, {"d/b", 5, 0, {}}};
  EXPECT_EQ(list_folder_children(big, std::nullopt)[0].bytes, UINT64_MAX);
}

TEST(PreviewRows, ShowTheLastComponentEscaped) {
  // U+202E turns the text after it right to left, which can disguise a file's ending.
  std::vector<TreeEntry> entries = {{"a/b/\u202Ec.txt", 1, 3, 2, false}, {"plain", 2, 4, 4, true}, {"end/", 0, 0, 0, true}};
  const auto rows = collect_preview_rows(entries);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].shown, "\\u{202e}c.txt");
  // The name keeps the raw character because it is the path; just the label is escaped.
  EXPECT_EQ(rows[0].name, "a/b/\u202Ec.txt");
  EXPECT_EQ(rows[1].shown, "plain");
  EXPECT_EQ(rows[2].shown, "");
  EXPECT_EQ(ser_preview_entry(rows).dump(),
            "[{\"name\":\"a/b/\u202Ec.txt\",\"shown\":\"\\\\u{202e}c.txt\",\"is_dir\":false,\"files\":1,\"bytes\":3,"
            "\"to_write\":2},{\"name\":\"plain\",\"shown\":\"plain\",\"is_dir\":true,\"files\":2,\"bytes\":4,"
            "\"to_write\":4},{\"name\":\"end/\",\"shown\":\"\",\"is_dir\":true,\"files\":0,\"bytes\":0,"
            "\"to_write\":0}]");
  EXPECT_EQ(ser_preview_entry({}).dump(), "[]");
}

TEST(LinkPreviewJson, EachKindInItsOrder) {
  EXPECT_EQ(link_preview_json(link_preview::SenderAway{}).dump(), "{\"kind\":\"sender_away\"}");

  const CofferId id(platform::crypto::Ed25519SigningKey::generate().public_key());
  const auto known = link_preview_json(link_preview::Known{"waiting", id, ""});
  EXPECT_EQ(known.dump(), "{\"kind\":\"known\",\"known\":\"waiting\",\"id\":\"" + id.to_hex() + "\",\"name\":\"\"}");

  PreviewView v;
  v.name = "Trip";
  v.entries = collect_preview_rows(list_folder_children(photos(), std::nullopt));
  v.total = 22;
  v.to_write = 22;
  v.folder = "/home/u/Downloads";
  v.left = 1000;
  const auto seen = link_preview_json(link_preview::Seen{v});
  EXPECT_EQ(seen.dump(),
            "{\"kind\":\"seen\",\"preview\":{\"name\":\"Trip\",\"partial\":false,\"entries\":[{\"name\":\"Photos\","
            "\"shown\":\"Photos\",\"is_dir\":true,\"files\":2,\"bytes\":12,\"to_write\":12},{\"name\":\"a.txt\","
            "\"shown\":\"a.txt\",\"is_dir\":false,\"files\":1,\"bytes\":10,\"to_write\":10}],\"total\":22,"
            "\"to_write\":22,\"folder\":\"/home/u/Downloads\",\"earlier\":false,\"earlier_elsewhere\":null,"
            "\"left\":1000,\"saved_as\":{\"lines\":[],\"more\":0,\"files\":0}}}");
}

}  // namespace
}  // namespace lumbrel_app::receiving::tree
