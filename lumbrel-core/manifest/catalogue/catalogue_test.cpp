/*
 * Checks the catalogue walk against real files, links, pipes and permissions made in a temporary
 * folder. A test builds a tree and a layout with the helpers of `Walking`, walks it, and compares
 * the paths, roots, missing names or left-out entries with lists worked out by hand. The two tests
 * of `walk_changed` instead take `walk_roots` over the same disk as their yardstick, and also
 * count the files left to look at. There the records must be taken before the disk is changed,
 * since they stand for the last pass.
 */
#include "lumbrel-core/manifest/catalogue/catalogue.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <fstream>

#include "platform/fs/testing/modes_hold.hpp"
#include "platform/fs/testing/temp_dir.hpp"
#include "platform/log/testing/capture.hpp"

namespace lumbrel_core::manifest {
namespace {

namespace fs = std::filesystem;

// gtest makes a new fixture object for each test, so `dir_` and what lies in it are not shared
// between tests. Linked entries are mostly made beside `root`, not inside it, so that walking the
// root folder does not find them a second time.
class Walking : public ::testing::Test {
 protected:
  // Makes the parent folders too. On an existing file it truncates and writes the same single
  // byte, so a "rewritten" file keeps its path and size.
  void file(const fs::path& rel) {
    fs::create_directories((dir_ / rel).parent_path());
    std::ofstream(dir_ / rel) << "x";
  }
  // Leaves the device unset, which turns off the mount point check; tests that need that check set
  // `disk` afterwards.
  CatalogueRoot linked(const std::string& name, const fs::path& rel, bool is_dir, bool at_top = false) {
    return {std::nullopt, dir_ / rel, name, is_dir, at_top};
  }
  // Also creates the root folder on disk, because a walk whose root folder does not exist ends in
  // an error. Calling it again for the same root is harmless: `create_directories` accepts a
  // folder already there.
  CofferLayout layout(std::vector<CatalogueRoot> entries, const fs::path& root = "root") {
    fs::create_directories(dir_ / root);
    return {{std::nullopt, dir_ / root, std::nullopt, true, false}, std::move(entries)};
  }
  // A row whose path is all that matters here; the other fields are filler, as these tests compare
  // no stamps or hashes.
  static OwnedFile rec(const std::string& path) { return {path, 1, 0, 0, {}, std::nullopt}; }
  // Keeps the catalogue's order, so comparing the result checks the sorting as well as the
  // contents.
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
  // The row for `gone.txt` falls under the root folder, which was walked without finding it, so it
  // yields no item. The row itself still stays in `recorded`.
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
  // Pairs that must be told apart: `Thumbs.db` is left out but `thumbs.db` kept, and
  // `$RECYCLE.BIN` is skipped inside `pics` yet walked when it is the name of a linked entry.
  // `photos` and the Greek folder are there to be hidden by linked names that differ only in case.
  for (const char* f : {"root/B.txt", "root/a.txt", "root/photos/x.jpg", "root/Thumbs.db", "root/thumbs.db",
                        "root/\xCF\x83\xCE\xB1\xCF\x82/y", "notes.txt", "pics/a/b.jpg", "pics/$RECYCLE.BIN/z",
                        "sys/k", "ab/c"}) {
    file(f);
  }
  fs::create_directories(dir_ / "root/empty");
  // Neither link may be followed: `pics` must not show up again under `link-to-dir`, nor
  // `notes.txt` as `Photos/link-to-file`.
  fs::create_symlink(dir_ / "pics", dir_ / "root/link-to-dir");
  fs::create_symlink(dir_ / "notes.txt", dir_ / "pics/link-to-file");
  ASSERT_EQ(::mkfifo((dir_ / "pics/fifo").c_str(), 0600), 0);

  platform::log::testing::CaptureLog log("lumbrel_core=debug");
  // "ΣΑΣ" lower-cases to "σας" (final sigma), the folder found in the root.
  auto l = layout({linked("Photos", "pics", true), linked("notes.txt", "notes.txt", false),
                   linked("$RECYCLE.BIN", "sys", true), linked("\xCE\xA3\xCE\x91\xCE\xA3", "ab", true)});
  auto c = walk_roots(l, {}, false).value();
  // The number is the index into `roots`: 0 for the root folder, then the linked entries in layout
  // order. The rows are in byte order: `$` (0x24), `B`, `P`, `a`, `n`, `t`, then the Greek name
  // starting with 0xCE.
  const std::vector<std::pair<std::string, std::uint32_t>> want = {
      {"$RECYCLE.BIN/k", 3}, {"B.txt", 0},     {"Photos/a/b.jpg", 1}, {"a.txt", 0},
      {"notes.txt", 2},      {"thumbs.db", 0}, {"\xCE\xA3\xCE\x91\xCE\xA3/c", 4}};
  std::vector<std::pair<std::string, std::uint32_t>> got;
  // `std::get` throws if an item is `Recorded`, so this loop also proves that each item was found
  // on disk.
  for (const auto& i : c.items) got.emplace_back(i.path, std::get<CatalogueItem::OnDisk>(i.place).root);
  EXPECT_EQ(got, want);
  ASSERT_EQ(c.roots.size(), 5u);
  EXPECT_EQ(c.roots[1], (WalkedRoot{dir_ / "pics", "Photos", true}));
  EXPECT_EQ(c.roots[2], (WalkedRoot{dir_ / "notes.txt", "notes.txt", false}));
  // Shadowed names come in the order the folder listing gives them, which no file system promises,
  // so a copy is sorted before comparing.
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
  // `+=` appends the raw characters; `/=` with "/" would replace the whole path. A path ending in
  // `/` or `/.` makes the system resolve a final link, so a no-follow check on `link/` would see
  // the folder behind it.
  entries[0].path += "/";
  entries[1].path += "//";
  entries[2].path += "/.";
  const CofferLayout l = layout(entries);
  auto before = walk_roots(l, {}, true).value();
  EXPECT_EQ(paths(before), std::vector<std::string>{"Real/b.txt"});
  // `Up` is refused although `real/../secret` leads to a real folder without any link. `Real`
  // passes with its two extra separators, which are gone from the path kept in `roots`.
  EXPECT_EQ(before.missing, (std::vector<std::string>{"Photos", "Dot", "Up"}));
  ASSERT_EQ(before.roots.size(), 2u);
  EXPECT_EQ(before.roots[1].path.native(), (dir_ / "real").native());

  // The link repointed at a folder holding a secret between two walks.
  fs::remove(dir_ / "link");
  fs::create_directory_symlink(dir_ / "secret", dir_ / "link");
  auto after = walk_roots(l, {}, true).value();
  // Had the link been followed, `Photos/id_key` would be listed here.
  EXPECT_EQ(paths(after), std::vector<std::string>{"Real/b.txt"});
}

// `.` (0x2E) sorts before `/` (0x2F), and both before letters, so `a.txt` comes before `a/b` and
// that before `ab`. Listing folder by folder would not give this order; the full paths have to be
// sorted.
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
  // Rows are given unsorted, yet the carried items must come out sorted. `Docs2/b.txt` guards the
  // prefix match: it starts with `Docs` but is not below it, so it is dropped, while the row
  // `Docs` itself is carried.
  const std::vector<OwnedFile> recorded = {rec("Docs/a.txt"), rec("Docs2/b.txt"), rec("Docs"),      rec("File/x"),
                                           rec("Link/y"),     rec("Fifo"),        rec("Dir/z")};
  // Five ways of no longer being what was linked: nothing there, a file where a folder was, a
  // folder where a file was, a link, and a pipe where a file was.
  auto l = layout({linked("Docs", "no-such", true), linked("Dir", "plain", true), linked("File", "folder", false),
                   linked("Link", "junction", true), linked("Fifo", "fifo", false)});
  auto c = walk_roots(l, recorded, false).value();
  EXPECT_EQ(c.missing, (std::vector<std::string>{"Docs", "Dir", "File", "Link", "Fifo"}));
  EXPECT_EQ(recorded_paths(c), (std::vector<std::string>{"Dir/z", "Docs", "Docs/a.txt", "Fifo", "File/x", "Link/y"}));
  // Entries that could not be walked take no place in `roots`, so a root's index is not its
  // position in the layout.
  EXPECT_EQ(c.roots.size(), 1u);
}

TEST_F(Walking, AFolderWhoseDiskWentAwayIsMissingNotEmpty) {
  // What its disk covered: an empty folder on its parent's device.
  fs::create_directories(dir_ / "mount-point");
  fs::create_directories(dir_ / "top-point");
  file("here/h.txt");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "here").c_str(), &st), 0);
  const auto dev = static_cast<std::uint64_t>(st.st_dev);
  auto on = [](CatalogueRoot r, std::uint64_t disk) {
    r.disk = disk;
    return r;
  };
  const std::vector<OwnedFile> recorded = {rec("Gone/a.txt"), rec("Gone/b/c.txt"), rec("t.txt")};
  // `dev + 1` stands for a disk other than the one the folder is on now. `Gone` and `top` then sit
  // on their parent's device and not on the recorded one, which marks an uncovered mount point;
  // `Here` matches its recorded device and is walked.
  auto l = layout({on(linked("Gone", "mount-point", true), dev + 1), on(linked("Here", "here", true), dev),
                   on(linked("top", "top-point", true, true), dev + 1)});
  auto c = walk_roots(l, recorded, false).value();
  // An at-top entry is reported by its name, though that name is in none of its coffer paths.
  // `t.txt` is carried because it may have come from there.
  EXPECT_EQ(c.missing, (std::vector<std::string>{"Gone", "top"}));
  EXPECT_EQ(recorded_paths(c), (std::vector<std::string>{"Gone/a.txt", "Gone/b/c.txt", "t.txt"}));
  EXPECT_EQ(paths(c), (std::vector<std::string>{"Gone/a.txt", "Gone/b/c.txt", "Here/h.txt", "t.txt"}));
  // A folder that is itself a mount point, under another number: still the folder.
  struct stat proc {};
  // `/proc` is a mount point, so its device differs from its parent's. A different number alone
  // must not make an entry missing; it must also share its parent's device.
  ASSERT_EQ(::stat("/proc", &proc), 0);
  EXPECT_TRUE(linked_entry_there("/proc", true, static_cast<std::uint64_t>(proc.st_dev) + 1));
  EXPECT_FALSE(linked_entry_there(dir_ / "mount-point", true, dev + 1));
  EXPECT_TRUE(linked_entry_there(dir_ / "mount-point", true, std::nullopt));
}

TEST_F(Walking, MissingAtTopEntry) {
  file("root/c.txt");
  fs::create_directories(dir_ / "dir-a");
  fs::create_directories(dir_ / "dir-A");
  struct Case {
    std::vector<CatalogueRoot> others;
    std::vector<std::string> carried;
  };
  // A row is carried when it could belong to the absent at-top entry. `c.txt` is found on disk, so
  // it is never carried. With `a` linked and walked empty, `a/b.txt` belongs to that entry and is
  // dropped; with `A` linked it is carried, as ownership compares names exactly, unlike shadowing.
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

// `top/x/y` becomes `x/y`. `top/Photos` gives way to the linked `Photos`, even though both come
// from linked entries and not from the root folder.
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
  // The layouts are written out here because `layout()` would create the root folder, and these
  // cases need it to be a file or absent.
  EXPECT_TRUE(walk_roots({{std::nullopt, dir_ / "bad-root", std::nullopt, true, false}, {}}, {}, false)
                  .error()
                  .is<ManifestError::NotADirectory>());
  EXPECT_TRUE(walk_roots({{std::nullopt, dir_ / "none", std::nullopt, true, false}, {}}, {}, false)
                  .error()
                  .is<ManifestError::Io>());
}

TEST_F(Walking, WhatCannotBeListedOrNamedIsLeftOutWithItsWordsAndTheRestWalked) {
  platform::fs::testing::ModesHold modes;
  for (const char* f : {"root/ok.txt", "root/bad\xE9.txt", "root/a\\b", "root/locked/inside.txt", "pics/ok",
                        "pics/bad\xFF", "shut/x"}) {
    file(f);
  }
  // Mode none makes listing fail. `locked` lies below the root and `shut` is a linked entry
  // itself; both must be left out with a cause, not end the walk or count as missing.
  fs::permissions(dir_ / "root/locked", fs::perms::none);
  fs::permissions(dir_ / "shut", fs::perms::none);
  // Folders of 200-byte names, deeper than a path may be.
  fs::path deep = "root";
  std::string deep_shown;
  while ((dir_ / deep).native().size() < 4200) {
    deep /= std::string(200, 'd');
    // Linux path calls take 4096 bytes including the closing zero, so 4095 is the longest usable
    // path. The first folder at or over 4096 is the one the walk reports, by its path below
    // `root`.
    if ((dir_ / deep).native().size() >= 4096 && deep_shown.empty()) deep_shown = deep.lexically_relative("root").string();
  }
  // Made, and taken away again, a folder at a time: no path reaches them whole.
  std::vector<int> chain{::open((dir_ / "root").c_str(), O_PATH | O_DIRECTORY)};
  const std::string deep_name(200, 'd');
  for (const auto& name : deep.lexically_relative("root")) {
    // Relative to the open parent, only the 200-byte name counts against the limits, so the chain
    // can grow past what a full path may hold.
    ASSERT_EQ(::mkdirat(chain.back(), name.c_str(), 0700), 0);
    chain.push_back(::openat(chain.back(), name.c_str(), O_PATH | O_DIRECTORY));
  }
  // Takes the chain away from the deepest folder up, as only an empty folder can be removed. Being
  // a local, it runs before the fixture's `dir_` is destroyed, also when a later assertion leaves
  // the test early.
  struct Unmake {
    std::vector<int>& chain;
    const std::string& name;
    ~Unmake() {
      ::close(chain.back());
      chain.pop_back();
      for (; !chain.empty(); chain.pop_back()) {
        ::unlinkat(chain.back(), name.c_str(), AT_REMOVEDIR);
        ::close(chain.back());
      }
    }
  } unmake{chain, deep_name};

  auto c = walk_roots(layout({linked("Photos", "pics", true), linked("Shut", "shut", true)}), {}, false);
  // Restored before the first assertion, which may return from the test, so that the temporary
  // folder can be emptied in any case.
  fs::permissions(dir_ / "root/locked", fs::perms::owner_all);
  fs::permissions(dir_ / "shut", fs::perms::owner_all);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(paths(*c), (std::vector<std::string>{"Photos/ok", "ok.txt"}));
  std::vector<LeftOutEntry> left_out = c->unshareable;
  std::sort(left_out.begin(), left_out.end(), [](const auto& a, const auto& b) { return a.shown < b.shown; });
  std::vector<LeftOutEntry> expected = {
      {"Photos/bad\\x{ff}", "its name is not valid UTF-8 text"},
      {"Shut", "Lumbrel may not read it"},
      {"a\\b", "its name holds a character a coffer cannot carry"},
      {"bad\\x{e9}.txt", "its name is not valid UTF-8 text"},
      {deep_shown, "its path is longer than this system allows"},
      {"locked", "Lumbrel may not read it"},
  };
  std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.shown < b.shown; });
  // Stops the test on a different count, since the loop below indexes both lists by the same `i`.
  ASSERT_EQ(left_out.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(left_out[i].shown, expected[i].shown);
    EXPECT_EQ(left_out[i].cause, expected[i].cause) << expected[i].shown;
  }
}

// Listing only the changed folders finds what a whole walk finds, looking
// at no file of a folder that did not change.
TEST_F(Walking, ListingTheChangedFoldersFindsWhatAWholeWalkFindsAndLooksAtNothingElse) {
  const CofferLayout tree = layout({});
  const fs::path root = dir_ / "root";
  // Rows for the tree as it stands, as the last pass would have left them.
  const auto recorded_now = [&] {
    std::vector<OwnedFile> rows;
    for (const auto& p : paths(walk_roots(tree, {}, false).value())) rows.push_back(rec(p));
    return rows;
  };
  for (const char* d : {"a", "a/b", "a/b/c", "gone/deep", "moved", "kept"}) {
    for (int i = 0; i < 3; ++i) file(fs::path("root") / d / ("f" + std::to_string(i)));
  }
  file("root/top.txt");
  struct Case {
    const char* what;
    std::function<void()> change;
    ChangedFolders changed;
    std::size_t looked_at;  // files listed and left to look at on disk
  };
  // The cases build on each other: the tree is not reset between them. `new.txt` from the second
  // case is thus the one file looked at in the third and fifth, where the root's own entries are
  // listed again. The fourth counts 5: three files directly in `a`, plus `made/x` and
  // `made/inner/y`.
  const std::vector<Case> cases{
      {"a file rewritten deep down", [&] { file("root/a/b/c/f1"); }, {{"a/b/c"}, {}}, 3},
      {"a file added and one removed at the top",
       [&] {
         file("root/new.txt");
         fs::remove(root / "top.txt");
       },
       {{""}, {}}, 1},
      {"a folder removed with what it held", [&] { fs::remove_all(root / "gone"); },
       {{"", "gone", "gone/deep"}, {}}, 1},
      {"a folder made with files and a folder in it",
       [&] {
         file("root/a/made/x");
         file("root/a/made/inner/y");
       },
       {{"a"}, {"a/made", "a/made/inner"}}, 5},
      {"a folder replaced by a link to another",
       [&] {
         fs::remove_all(root / "moved");
         fs::create_directory_symlink(root / "kept", root / "moved");
       },
       {{""}, {}}, 1},
      {"a changed folder gone before it was listed", [&] { fs::remove_all(root / "a/b/c"); }, {{"a/b/c"}, {}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Must come before the change; taken after it, the records would already agree with the disk
    // and prove nothing.
    const std::vector<OwnedFile> before = recorded_now();
    c.change();
    const Catalogue whole = walk_roots(tree, before, false).value();
    const auto listed = walk_changed(tree, before, {{root, c.changed}});
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_EQ(paths(*listed), paths(whole));
    const auto on_disk = static_cast<std::size_t>(std::count_if(listed->items.begin(), listed->items.end(), [](const auto& i) {
      return std::holds_alternative<CatalogueItem::OnDisk>(i.place);
    }));
    EXPECT_EQ(on_disk, c.looked_at);
    for (std::size_t i = 0; i < listed->items.size(); ++i) {
      if (std::holds_alternative<CatalogueItem::Recorded>(listed->items[i].place)) {
        // A carried item without a row would be turned into `Gone` by the refresh, and its file
        // lost from the version.
        EXPECT_NE(listed->record_of(i), nullptr) << listed->items[i].path;
      }
    }
  }
}

// The same with linked entries: each change is told under the folder (or
// file) linked, and only what it names is looked at.
TEST_F(Walking, ListingTheChangedFoldersOfLinkedEntriesFindsWhatAWholeWalkFindsAndLooksAtNothingElse) {
  for (const char* d : {"shared/a", "shared/a/b", "shared/gone/deep", "docs/sub", "docs/gone/deep", "root/r"}) {
    for (int i = 0; i < 3; ++i) file(fs::path(d) / ("f" + std::to_string(i)));
  }
  file("shared/top.txt");
  file("root/own.txt");
  file("l.txt");
  // As one folder sent makes it (at the top), and as several paths do.
  const CofferLayout at_top = layout({linked("shared", "shared", true, true)});
  const CofferLayout named = layout({linked("docs", "docs", true), linked("l.txt", "l.txt", false)});
  const fs::path shared = dir_ / "shared", docs = dir_ / "docs", root = dir_ / "root";
  struct Case {
    const char* what;
    const CofferLayout* layout;
    std::function<void()> change;
    ChangedRoots changed;
    std::size_t looked_at;  // files listed and left to look at on disk
  };
  // Counts follow from which folders share the top. For `at_top`, a change at the top of `shared`
  // also lists the coffer's own folder: `top.txt`, `made/x` and `own.txt` make 3. For `named`, a
  // change at the top of `docs` leaves the root folder alone, and `docs` has no files directly in
  // it, so 0.
  const std::vector<Case> cases{
      {"nothing told", &named, [] {}, {}, 0},
      {"a file rewritten deep in the folder sent", &at_top, [&] { file("shared/a/b/f1"); },
       {{shared, {{"a/b"}, {}}}}, 3},
      {"a folder made at the top of the folder sent, listed in the coffer's own folder too", &at_top,
       [&] { file("shared/made/x"); }, {{shared, {{""}, {"made"}}}}, 3},
      {"a folder removed in the folder sent", &at_top, [&] { fs::remove_all(shared / "gone"); },
       {{shared, {{"", "gone", "gone/deep"}, {}}}}, 2},
      {"a file added below a named folder", &named, [&] { file("docs/sub/f9"); }, {{docs, {{"sub"}, {}}}}, 4},
      {"a folder removed below a named folder", &named, [&] { fs::remove_all(docs / "gone"); },
       {{docs, {{"", "gone", "gone/deep"}, {}}}}, 0},
      {"the linked file rewritten", &named, [&] { file("l.txt"); }, {{dir_ / "l.txt", {{""}, {}}}}, 1},
      {"the coffer's own folder changed", &named, [&] { file("root/r/f5"); }, {{root, {{"r"}, {}}}}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<OwnedFile> before;
    for (const auto& p : paths(walk_roots(*c.layout, {}, false).value())) before.push_back(rec(p));
    c.change();
    const Catalogue whole = walk_roots(*c.layout, before, false).value();
    const auto listed = walk_changed(*c.layout, before, c.changed);
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_EQ(paths(*listed), paths(whole));
    // `OnDisk` items refer to roots by index, so the list must be the same even when most roots
    // were not listed.
    EXPECT_EQ(listed->roots, whole.roots);
    const auto on_disk = static_cast<std::size_t>(std::count_if(listed->items.begin(), listed->items.end(), [](const auto& i) {
      return std::holds_alternative<CatalogueItem::OnDisk>(i.place);
    }));
    EXPECT_EQ(on_disk, c.looked_at);
  }
  // A linked entry no longer there is carried over as the whole walk does.
  const std::vector<OwnedFile> before{rec("docs/sub/f0"), rec("l.txt"), rec("top.txt")};
  // No change is told, so only the check of the linked entries can notice this. The walk then
  // covers everything: `docs/sub/f1` has no row in `before` but must be found, and `l.txt` is
  // carried from its row.
  fs::remove(dir_ / "l.txt");
  EXPECT_EQ(paths(walk_changed(named, before, {}).value()), paths(walk_roots(named, before, false).value()));
}

}  // namespace
}  // namespace lumbrel_core::manifest
