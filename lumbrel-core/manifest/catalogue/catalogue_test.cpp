#include "lumbrel-core/manifest/catalogue/catalogue.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "platform/fs/testing/temp_dir.hpp"
#include "platform/log/testing/capture.hpp"

namespace lumbrel_core::manifest {
namespace {

namespace fs = std::filesystem;

class Walking : public ::testing::Test {
 protected:
  void file(const fs::path& rel) {
    fs::create_directories((dir_ / rel).parent_path());
    std::ofstream(dir_ / rel) << "x";
  }
  CatalogueRoot linked(const std::string& name, const fs::path& rel, bool is_dir, bool at_top = false) {
    return {std::nullopt, dir_ / rel, name, is_dir, at_top};
  }
  CofferLayout layout(std::vector<CatalogueRoot> entries, const fs::path& root = "root") {
    fs::create_directories(dir_ / root);
    return {{std::nullopt, dir_ / root, std::nullopt, true, false}, std::move(entries)};
  }
  static OwnedFile rec(const std::string& path) { return {path, 1, 0, 0, {}, std::nullopt}; }
  static std::vector<std::string> paths(const Catalogue& c) {
    std::vector<std::string> out;
    for (const auto& i : c.items) out.push_back(i.path);
    return out;
  }
  static std::vector<std::string> recorded_paths(const Catalogue& c) {
    std::vector<std::string> out;
    for (const auto& i : c.items) {
      if (std::holds_alternative<CatalogueItem::Recorded>(i.place)) out.push_back(i.path);
    }
    return out;
  }

  platform::fs::testing::TempDir dir_;
};

TEST_F(Walking, EmptyRootHasOnlyItsRoot) {
  auto c = walk_roots(layout({}), {rec("gone.txt")}, true).value();
  EXPECT_TRUE(c.items.empty());
  ASSERT_EQ(c.roots.size(), 1u);
  EXPECT_EQ(c.roots[0], (WalkedRoot{dir_ / "root", std::nullopt, true}));
  EXPECT_TRUE(c.missing.empty());
  EXPECT_EQ(c.cursor, 0u);
  EXPECT_TRUE(c.rehash_all);
  EXPECT_FALSE(c.outboards_folder);
  EXPECT_EQ(c.recorded.size(), 1u);
}

TEST_F(Walking, RootAndLinkedEntries) {
  for (const char* f : {"root/B.txt", "root/a.txt", "root/photos/x.jpg", "root/Thumbs.db", "root/thumbs.db",
                        "root/\xCF\x83\xCE\xB1\xCF\x82/y", "notes.txt", "pics/a/b.jpg", "pics/$RECYCLE.BIN/z",
                        "sys/k", "ab/c"}) {
    file(f);
  }
  fs::create_directories(dir_ / "root/empty");
  fs::create_symlink(dir_ / "pics", dir_ / "root/link-to-dir");
  fs::create_symlink(dir_ / "notes.txt", dir_ / "pics/link-to-file");
  ASSERT_EQ(::mkfifo((dir_ / "pics/fifo").c_str(), 0600), 0);

  platform::log::testing::CaptureLog log("lumbrel_core=debug");
  // "ΣΑΣ" lower-cases to "σας" (final sigma), the folder found in the root.
  auto l = layout({linked("Photos", "pics", true), linked("notes.txt", "notes.txt", false),
                   linked("$RECYCLE.BIN", "sys", true), linked("\xCE\xA3\xCE\x91\xCE\xA3", "ab", true)});
  auto c = walk_roots(l, {}, false).value();
  const std::vector<std::pair<std::string, std::uint32_t>> want = {
      {"$RECYCLE.BIN/k", 3}, {"B.txt", 0},     {"Photos/a/b.jpg", 1}, {"a.txt", 0},
      {"notes.txt", 2},      {"thumbs.db", 0}, {"\xCE\xA3\xCE\x91\xCE\xA3/c", 4}};
  std::vector<std::pair<std::string, std::uint32_t>> got;
  for (const auto& i : c.items) got.emplace_back(i.path, std::get<CatalogueItem::OnDisk>(i.place).root);
  EXPECT_EQ(got, want);
  ASSERT_EQ(c.roots.size(), 5u);
  EXPECT_EQ(c.roots[1], (WalkedRoot{dir_ / "pics", "Photos", true}));
  EXPECT_EQ(c.roots[2], (WalkedRoot{dir_ / "notes.txt", "notes.txt", false}));
  auto shadowed = c.shadowed;
  std::sort(shadowed.begin(), shadowed.end());
  EXPECT_EQ(shadowed, (std::vector<std::string>{"photos", "\xCF\x83\xCE\xB1\xCF\x82"}));
  EXPECT_TRUE(log.contains("skipping non-regular file"));
  EXPECT_TRUE(log.contains((dir_ / "pics/link-to-file").string()));
  EXPECT_TRUE(log.contains("lumbrel_core::manifest::build"));
}

TEST_F(Walking, ARowEndingInASeparatorIsNeverWalkedThroughALink) {
  file("photos/a.jpg");
  file("secret/id_key");
  file("real/b.txt");
  fs::create_directory_symlink(dir_ / "photos", dir_ / "link");
  std::vector<CatalogueRoot> entries = {linked("Photos", "link", true), linked("Real", "real", true),
                                        linked("Dot", "link", true), linked("Up", "real/../secret", true)};
  entries[0].path += "/";
  entries[1].path += "//";
  entries[2].path += "/.";
  const CofferLayout l = layout(entries);
  auto before = walk_roots(l, {}, true).value();
  EXPECT_EQ(paths(before), std::vector<std::string>{"Real/b.txt"});
  EXPECT_EQ(before.missing, (std::vector<std::string>{"Photos", "Dot", "Up"}));
  ASSERT_EQ(before.roots.size(), 2u);
  EXPECT_EQ(before.roots[1].path.native(), (dir_ / "real").native());

  // The link repointed at a folder holding a secret between two walks.
  fs::remove(dir_ / "link");
  fs::create_directory_symlink(dir_ / "secret", dir_ / "link");
  auto after = walk_roots(l, {}, true).value();
  EXPECT_EQ(paths(after), std::vector<std::string>{"Real/b.txt"});
}

TEST_F(Walking, ItemsSortByBytes) {
  for (const char* f : {"root/ab", "root/a/b", "root/a.txt", "root/B.txt", "root/\xC3\xA9"}) file(f);
  auto c = walk_roots(layout({}), {}, false).value();
  EXPECT_EQ(paths(c), (std::vector<std::string>{"B.txt", "a.txt", "a/b", "ab", "\xC3\xA9"}));
}

TEST_F(Walking, MissingEntriesCarryTheirRecords) {
  file("plain");
  fs::create_directories(dir_ / "folder");
  fs::create_symlink(dir_ / "folder", dir_ / "junction");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  const std::vector<OwnedFile> recorded = {rec("Docs/a.txt"), rec("Docs2/b.txt"), rec("Docs"),      rec("File/x"),
                                           rec("Link/y"),     rec("Fifo"),        rec("Dir/z")};
  auto l = layout({linked("Docs", "no-such", true), linked("Dir", "plain", true), linked("File", "folder", false),
                   linked("Link", "junction", true), linked("Fifo", "fifo", false)});
  auto c = walk_roots(l, recorded, false).value();
  EXPECT_EQ(c.missing, (std::vector<std::string>{"Docs", "Dir", "File", "Link", "Fifo"}));
  EXPECT_EQ(recorded_paths(c), (std::vector<std::string>{"Dir/z", "Docs", "Docs/a.txt", "Fifo", "File/x", "Link/y"}));
  EXPECT_EQ(c.roots.size(), 1u);
}

TEST_F(Walking, MissingAtTopEntry) {
  file("root/c.txt");
  fs::create_directories(dir_ / "dir-a");
  fs::create_directories(dir_ / "dir-A");
  struct Case {
    std::vector<CatalogueRoot> others;
    std::vector<std::string> carried;
  };
  const Case cases[] = {
      {{}, {"a/b.txt", "d.txt"}},
      {{linked("a", "dir-a", true)}, {"d.txt"}},
      {{linked("A", "dir-A", true)}, {"a/b.txt", "d.txt"}},
  };
  for (const Case& k : cases) {
    auto entries = k.others;
    entries.push_back(linked("top", "no-such", true, true));
    auto c = walk_roots(layout(entries), {rec("a/b.txt"), rec("c.txt"), rec("d.txt")}, false).value();
    EXPECT_EQ(recorded_paths(c), k.carried) << k.others.size();
  }
}

TEST_F(Walking, AtTopEntryListsAtTheTop) {
  file("top/x/y");
  file("top/Photos/p");
  file("pics/q");
  auto c = walk_roots(layout({linked("Photos", "pics", true), linked("top", "top", true, true)}), {}, false).value();
  EXPECT_EQ(paths(c), (std::vector<std::string>{"Photos/q", "x/y"}));
  EXPECT_EQ(c.shadowed, (std::vector<std::string>{"Photos"}));
  ASSERT_EQ(c.roots.size(), 3u);
  EXPECT_EQ(c.roots[2], (WalkedRoot{dir_ / "top", std::nullopt, true}));
}

TEST_F(Walking, ErrorsEndTheWalk) {
  file("bad-root");
  EXPECT_TRUE(walk_roots({{std::nullopt, dir_ / "bad-root", std::nullopt, true, false}, {}}, {}, false)
                  .error()
                  .is<ManifestError::NotADirectory>());
  EXPECT_TRUE(walk_roots({{std::nullopt, dir_ / "none", std::nullopt, true, false}, {}}, {}, false)
                  .error()
                  .is<ManifestError::Io>());
  file(std::string("pics/bad\xFF", 9));
  auto r = walk_roots(layout({linked("Photos", "pics", true)}), {}, false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<ManifestError::NonUtf8Path>()) << r.error().message();
}

}  // namespace
}  // namespace lumbrel_core::manifest
