/*
 * Runs the checks against a Tree, a fixture with a store, a data folder and real files below one
 * root, so links, FIFOs and folder listings come from the file system itself. Two tables of
 * refusals compare whole messages, which pins both the wording and the order of the checks, since
 * a path with several faults shows just the first. The other tests cover what a table cannot: the
 * entry returned on success, entries not stored yet, changes on disk between two calls, and
 * failures injected into the store.
 */
#include "lumbrel-core/checks/folder_checks.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "lumbrel-core/checks/testing_fixture.hpp"
#include "platform/fs/testing/special_files.hpp"

namespace lumbrel_core::checks {
namespace {

namespace fs = std::filesystem;
using errors::ReceiveFolderError;
using errors::StoreError;
using testing::touch;
using testing::Tree;

// Judges a path with a fixed time of 1234. It does not store the entry it gets, so one call leaves
// no trace for the next; use t.link or `pending` for entries that should count.
std::expected<store::LinkedEntry, EntryError> link_check(Tree& t, const store::OwnedCoffer& c, const fs::path& path,
                                                        std::span<const store::LinkedEntry> pending = {}) {
  return check_path_to_link(*t.store, c.coffer_id, t.data, pending, path, 1234);
}

TEST(FindPathOverlap, RelationsInListOrder) {
  // The inner folder comes first on purpose: this shows that list order decides, not depth.
  std::vector<ProtectedPlace> places{{"/a/b", "first"}, {"/a", "second"}};
  EXPECT_EQ(find_path_overlap("/a/b", places), (PathOverlap{places[0], PathRelation::Is}));
  EXPECT_EQ(find_path_overlap("/a/b/c", places), (PathOverlap{places[0], PathRelation::IsInside}));
  EXPECT_EQ(find_path_overlap("/a/c", places), (PathOverlap{places[1], PathRelation::IsInside}));
  // "/" contains both places, and the first one listed is reported.
  EXPECT_EQ(find_path_overlap("/", places), (PathOverlap{places[0], PathRelation::Contains}));
  // "bc" begins with the text "b" but is another component, so "/a/b" does not match and the
  // second place, "/a", does.
  EXPECT_EQ(find_path_overlap("/a/bc", places), (PathOverlap{places[1], PathRelation::IsInside}));
  EXPECT_EQ(find_path_overlap("/ab", places), std::nullopt);  // components, not text prefixes
  EXPECT_EQ(find_path_overlap("/A/b", places), std::nullopt);  // exact comparison
  // The ".." is resolved and the trailing separator dropped before comparing, which leaves "/a/b".
  EXPECT_EQ(find_path_overlap("/a/x/../b/", places), (PathOverlap{places[0], PathRelation::Is}));
}

// One refusal of a path to link: the path, then the expected message.
struct LinkCase {
  // `what` only labels a failing row; `message` is compared in full.
  std::string what;
  fs::path path;
  std::string message;
};

// Each row must be refused with exactly its message. The tree is shared by all rows, so a folder
// added for one row can change which reason another one gets.
TEST(CheckPathToLink, RefusalTable) {
  Tree t;
  auto c = t.own("Mine");
  fs::create_directories(t.root / "src" / "linked" / "sub");
  fs::create_directories(t.root / "src" / "sub" / "x");
  fs::create_directories(t.data / "inner");
  fs::create_directories(t.root / "a" / "Photos");
  fs::create_directories(t.root / "b" / "Photos");
  // The link points to "src", which holds a linked entry. The rows expect the shortcut message and
  // not an overlap, so the link has to be noticed before any path is resolved.
  fs::create_symlink(t.root / "src", t.root / "link");
  fs::create_directories(t.root / "src" / "back\\slash");
  // The byte 0xff is never valid in UTF-8, so this folder has no name that can be shared; the
  // expected message shows U+FFFD in its place. The file system must accept such names for the
  // test to run.
  fs::create_directories(t.root / "src" / "bad\xff");
  // Nothing writes to this FIFO, so opening it for reading could block; the check must judge it
  // from its metadata alone.
  platform::fs::testing::make_fifo(t.root / "src" / "pipe");
  platform::fs::testing::make_socket_file(t.root / "src" / "sock");
  t.link(c, t.root / "src" / "linked");
  // Takes the name "Photos", so that "b/Photos", a separate folder with no overlap, is refused for
  // its name alone.
  t.link(c, t.root / "a" / "Photos");

  const std::string ls = "\u201clinked\u201d, already shared";
  // The "drive root" row touches several places and expects the coffer's own folder, the first in
  // the list. The "NUL" row gives the length 3 because a plain C string would end at the NUL.
  const std::vector<LinkCase> cases{
      {"relative", "src/x", "src/x is not a full path"},
      {"link", t.root / "link",
       (t.root / "link").string() + " is a shortcut (a symbolic link); share what it points to instead"},
      {"missing", t.root / "gone", "I/O error on " + (t.root / "gone").string() + ": No such file or directory (os error 2)"},
      {"data folder", t.data, t.data.string() + " is Lumbrel's data folder, which a link may not touch"},
      {"parent of data", t.root / "lumbrel",
       (t.root / "lumbrel").string() + " contains Lumbrel's data folder, which a link may not touch"},
      {"inside data", t.data / "inner",
       (t.data / "inner").string() + " is inside Lumbrel's data folder, which a link may not touch"},
      {"coffer root", c.root_path, c.root_path.string() + " is the coffer's own folder, which a link may not touch"},
      {"drive root", "/", "/ contains the coffer's own folder, which a link may not touch"},
      {"same twice", t.root / "src" / "linked", (t.root / "src/linked").string() + " is " + ls + ", which a link may not touch"},
      {"inside linked", t.root / "src" / "linked" / "sub",
       (t.root / "src/linked/sub").string() + " is inside " + ls + ", which a link may not touch"},
      {"parent of linked", t.root / "src",
       (t.root / "src").string() + " contains " + ls + ", which a link may not touch"},
      {"ends in ..", t.root / "src" / "sub" / "x" / "..", (t.root / "src/sub/x/..").string() + " is not a full path"},
      {"a .. inside", (t.root / "src/sub/../sub").string(), (t.root / "src/sub/../sub").string() + " is not a full path"},
      {"link, then /", (t.root / "link").string() + "/",
       (t.root / "link").string() + " is a shortcut (a symbolic link); share what it points to instead"},
      {"link, then /.", (t.root / "link").string() + "/.",
       (t.root / "link").string() + " is a shortcut (a symbolic link); share what it points to instead"},
      {"NUL", (t.root / "src").string() + std::string("\0/x", 3),
       (t.root / "src").string() + std::string("\0/x", 3) +
           "'s name cannot be shared (it is not valid Unicode, or not a name at all)"},
      {"FIFO", t.root / "src" / "pipe", (t.root / "src/pipe").string() + " is neither a file nor a folder"},
      {"socket", (t.root / "src" / "sock").string() + "/", (t.root / "src/sock").string() + " is neither a file nor a folder"},
      {"backslash", t.root / "src" / "back\\slash",
       (t.root / "src/back\\slash").string() + "'s name cannot be shared (it is not valid Unicode, or not a name at all)"},
      {"not unicode", t.root / "src" / "bad\xff",
       (t.root / "src").string() + "/bad\uFFFD's name cannot be shared (it is not valid Unicode, or not a name at all)"},
      {"name taken, two holders", t.root / "b" / "Photos",
       "Two things are called \u201cPhotos\u201d (from \u201ca\u201d and from \u201cb\u201d). Rename one first, then add it again."},
  };
  for (const LinkCase& k : cases) {
    auto got = link_check(t, c, k.path);
    // Ends the whole test at the first path that is accepted, because error() may not be read on a
    // success; later rows are then not tried.
    ASSERT_FALSE(got.has_value()) << k.what;
    EXPECT_EQ(got.error().message(), k.message) << k.what;
  }
}

TEST(CheckPathToLink, StoresTheNormalForm) {
  Tree t;
  auto c = t.own("Mine");
  fs::create_directories(t.root / "src" / "Photos");
  // Four spellings of one folder; each must give the same stored path, or later comparisons of
  // stored text would differ by how the user typed it.
  for (const std::string tail : {"/", "//", "/.", "/./"}) {
    auto got = link_check(t, c, (t.root / "src" / "Photos").string() + tail);
    ASSERT_TRUE(got.has_value()) << tail;
    // Compares the raw text, since comparing paths goes by component and ignores doubled
    // separators.
    EXPECT_EQ(got->path.native(), (t.root / "src" / "Photos").native()) << tail;
    EXPECT_EQ(got->name, "Photos");
    EXPECT_TRUE(got->is_dir);
  }
}

TEST(CheckLinkedEntry, ATopRowWithATrailingSlashIsReadAsItsNormalForm) {
  Tree t;
  fs::create_directories(t.root / "real" / "Photos");
  fs::create_directories(t.root / "other");
  // Leads to the same folder as "real", so only the link itself can make the second half of the
  // test fail.
  fs::create_directory_symlink(t.root / "real", t.root / "link");
  store::LinkedEntry top;
  top.name = "top";
  top.is_dir = true;
  top.at_top = true;
  // The slash is part of the stored row here: check_linked_entry must strip it itself and still
  // find "Photos" when asked for "photos".
  top.path = (t.root / "real").string() + "/";
  auto clash = check_linked_entry(top, "photos");
  ASSERT_FALSE(clash.has_value());
  EXPECT_TRUE(clash.error().is<EntryError::InTop>());
  // Through a link, the top folder is not what it was linked as.
  top.path = (t.root / "link").string() + "/";
  // "other" exists beside "real" but not in it, so there is no clash to find. If the slash were
  // kept, lstat would follow the link, see a folder and accept the name.
  auto through = check_linked_entry(top, "other");
  ASSERT_FALSE(through.has_value());
  EXPECT_TRUE(through.error().is<EntryError::TopNotFound>());
}

TEST(CheckPathToLink, NamesClashIgnoringCase) {
  Tree t;
  auto c = t.own("Mine");
  // The folders lie in "x/a" and "y/a", so they do not overlap and only the names "Photos" and
  // "PHOTOS" clash.
  fs::create_directories(t.root / "x" / "a" / "Photos");
  fs::create_directories(t.root / "y" / "a" / "PHOTOS");
  t.link(c, t.root / "x" / "a" / "Photos");
  // Both holding folders are called "a": no "from" part.
  auto same_holders = link_check(t, c, t.root / "y" / "a" / "PHOTOS");
  ASSERT_FALSE(same_holders.has_value());
  // "from “a” and from “a”" would not help the user tell them apart, so the short wording is
  // expected.
  EXPECT_EQ(same_holders.error().message(),
            "Two things are called \u201cPHOTOS\u201d. Rename one first, then add it again.");
  ASSERT_TRUE(same_holders.error().is<EntryError::NameTaken>());
  // The error still carries the full path of the other entry, even though the message leaves it
  // out.
  EXPECT_EQ(same_holders.error().get_if<EntryError::NameTaken>()->other, t.root / "x" / "a" / "Photos");

  // Something already in the coffer's own folder under the name.
  touch(c.root_path / "Notes");
  touch(t.root / "z" / "notes");
  auto in_root = link_check(t, c, t.root / "z" / "notes");
  ASSERT_FALSE(in_root.has_value());
  ASSERT_TRUE(in_root.error().is<EntryError::NameTaken>());
  // What clashes lies in the coffer's own folder and is no linked entry, so there is no path to
  // give.
  EXPECT_EQ(in_root.error().get_if<EntryError::NameTaken>()->other, std::nullopt);
}

TEST(CheckPathToLink, PendingEntriesCountLikeStoredOnes) {
  Tree t;
  auto c = t.own("Mine");
  fs::create_directories(t.root / "one" / "Report");
  // A file against a folder, with another case: neither difference keeps the names from clashing.
  touch(t.root / "two" / "report");
  auto first = link_check(t, c, t.root / "one" / "Report");
  // The streamed text is evaluated only when the assertion fails, so error() is not called on a
  // success.
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // A linked entry records the disk it lies on, so a disk that goes away reads as missing.
  struct stat st {};
  ASSERT_EQ(::stat((t.root / "one" / "Report").c_str(), &st), 0);
  // Compares all fields at once: name, path, folder flag, disk, the time 1234 from link_check, and
  // not at the top.
  EXPECT_EQ(*first, (store::LinkedEntry{"Report", t.root / "one" / "Report", true,
                                        static_cast<std::int64_t>(st.st_dev), 1234, false}));

  // Hands the first result back as an entry of the same step; the store still knows nothing of it.
  std::vector<store::LinkedEntry> pending{*first};
  auto second = link_check(t, c, t.root / "two" / "report", pending);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().is<EntryError::NameTaken>());
  // The same path without `pending` is accepted, which proves that the pending entry alone caused
  // the refusal above.
  auto file = link_check(t, c, t.root / "two" / "report");
  ASSERT_TRUE(file.has_value());
  EXPECT_FALSE(file->is_dir);
}

// Follows one top entry while its folder changes on disk. Its contents are read anew on each call,
// so the same path can be accepted first and refused later.
TEST(CheckPathToLink, TopEntryNames) {
  Tree t;
  auto c = t.own("Mine", store::CofferKind::Cli, /*has_own_folder=*/false);
  const fs::path top = t.root / "top";
  // "Photos.txt" is not "photos": whole names are compared, with the extension, so the first check
  // below passes.
  touch(top / "Photos.txt");
  fs::create_directories(t.root / "src" / "photos");
  fs::create_directories(t.root / "src" / "music");
  t.link(c, top, /*at_top=*/true);

  EXPECT_TRUE(link_check(t, c, t.root / "src" / "photos").has_value());
  // Now a folder in "top" matches "photos" when case is ignored, and the path accepted just before
  // is refused.
  fs::create_directories(top / "PHOTOS");
  auto clash = link_check(t, c, t.root / "src" / "photos");
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error().message(),
            "\u201cphotos\u201d is already in \u201ctop\u201d. Rename one first, then add it again.");

  // "music" clashes with nothing, yet it is refused: with the top folder gone, its names cannot be
  // checked.
  fs::remove_all(top);
  auto gone = link_check(t, c, t.root / "src" / "music");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), "\u201ctop\u201d is not found, so Lumbrel cannot check the names in it.");
  touch(top);  // the folder became a file
  auto file = link_check(t, c, t.root / "src" / "music");
  ASSERT_FALSE(file.has_value());
  // The path exists again, but as a file where a folder was linked, and this counts as not found.
  EXPECT_TRUE(file.error().is<EntryError::TopNotFound>());
}

TEST(CheckPathToLink, DatabaseFailuresAndMissingCoffer) {
  Tree t;
  auto c = t.own("Mine");
  fs::create_directories(t.root / "src");
  // An id that the store does not hold: reading it succeeds without a coffer, which must become a
  // refusal and not an empty result.
  auto missing = check_path_to_link(*t.store, testing::fresh_id(), t.data, {}, t.root / "src", 1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "this coffer is not in the database");

  // Fails the second store call of the check; the coffer is still found, so the error must come
  // from listing the entries.
  t.store->fail("list_linked_entries", StoreError(StoreError::Corrupt{"bad row"}));
  auto failed = link_check(t, c, t.root / "src");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is<EntryError::Store>());
  // The debug form names the Store case around the inner error, while the message in such a case
  // is the store's own text.
  EXPECT_EQ(failed.error().debug(), "Store(Corrupt(\"bad row\"))");
}

// One folder to receive into: the path, then the expected message (empty:
// accepted).
struct ReceiveCase {
  // `what` labels a failing row. An empty `message` marks a folder that must be accepted.
  std::string what;
  fs::path folder;
  std::string message;
};

// One store holds a coffer in each state that matters: owned by kind App and Cli, being removed,
// received, and being forgotten. Each row touches one of them, and the last row touches none.
TEST(CheckReceiveFolder, RefusalTable) {
  Tree t;
  auto app = t.own("Album", store::CofferKind::App);
  auto cli = t.own("Tools");
  auto going = t.own("Old");
  // "Old" must go on blocking its folder while it is being removed; its row fails if only live
  // coffers are read.
  ASSERT_TRUE(t.store->set_removing(going.coffer_id).has_value());
  fs::create_directories(t.root / "shared" / "docs");
  t.link(app, t.root / "shared" / "docs");
  auto here = t.join("Holiday", t.root / "in" / "holiday");
  auto gone = t.join("Gone", t.root / "in" / "gone");
  // "Gone" is being forgotten and must still keep its folder to itself, as its row expects.
  ASSERT_TRUE(t.store->update_joined_coffer(gone.coffer_id, {store::JoinedChange::Forget{}}).has_value());
  // A new id that matches no received coffer, so none of their folders is excused as the coffer's
  // own.
  auto me = testing::fresh_id();

  // The three endings stand for the three groups of places: `taken` for the program's own,
  // `onward` for what is shared, `own` for other received coffers. A row with the wrong ending was
  // caught by the wrong group.
  const std::string taken = ", which only Lumbrel may use";
  const std::string onward = ": what you receive there would be shared onward; choose another folder";
  const std::string own = ": each received coffer needs a folder of its own; choose another folder";
  const std::vector<ReceiveCase> cases{
      {"data", t.data, t.data.string() + " is Lumbrel's data folder" + taken},
      {"parent of data", t.root / "lumbrel", (t.root / "lumbrel").string() + " contains Lumbrel's data folder" + taken},
      {"inside data", t.data / "x", (t.data / "x").string() + " is inside Lumbrel's data folder" + taken},
      {"app coffer", app.root_path / "x", (app.root_path / "x").string() + " is inside the coffer \u201cAlbum\u201d" + taken},
      {"cli coffer", cli.root_path, cli.root_path.string() + " is the folder of your coffer \u201cTools\u201d" + onward},
      {"removing coffer", going.root_path / "y",
       (going.root_path / "y").string() + " is inside the folder of your coffer \u201cOld\u201d" + onward},
      {"in a linked entry", t.root / "shared" / "docs" / "in",
       (t.root / "shared/docs/in").string() + " is inside " + (t.root / "shared/docs").string() +
           ", shared on \u201cAlbum\u201d" + onward},
      {"holds a linked entry", t.root / "shared",
       (t.root / "shared").string() + " contains " + (t.root / "shared/docs").string() + ", shared on \u201cAlbum\u201d" +
           onward},
      {"other received", t.root / "in" / "holiday",
       (t.root / "in/holiday").string() + " is the folder of the received coffer \u201cHoliday\u201d" + own},
      {"being forgotten", t.root / "in" / "gone" / "z",
       (t.root / "in/gone/z").string() + " is inside the folder of the received coffer \u201cGone\u201d" + own},
      {"free folder", t.root / "free" / "place", ""},
  };
  for (const ReceiveCase& k : cases) {
    auto got = check_receive_folder(*t.store, t.data, k.folder, me);
    if (k.message.empty()) {
      // error() is read here only if the expectation fails, which is when there is an error to
      // read.
      EXPECT_TRUE(got.has_value()) << k.what << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value()) << k.what;
      EXPECT_EQ(got.error().message(), k.message) << k.what;
    }
  }
  // A coffer may come back to its own earlier folder.
  EXPECT_TRUE(check_receive_folder(*t.store, t.data, here.output_dir, here.coffer_id).has_value());
  // Only the program's own places count for check_not_protected.
  EXPECT_TRUE(check_not_protected(*t.store, t.data, cli.root_path).has_value());
  // An App coffer's folder is refused as the program's own, while the Cli coffer's folder passes
  // this check and is refused only by check_receive_folder, as shared.
  EXPECT_FALSE(check_not_protected(*t.store, t.data, app.root_path).has_value());

  // Fails the last store read in check_receive_folder. The folder is free, so the earlier steps
  // let it pass and the failure is reached; it must be returned and not taken for an empty list.
  t.store->fail("list_forgetting_joined_coffers", StoreError(StoreError::Corrupt{"x"}));
  auto failed = check_receive_folder(*t.store, t.data, t.root / "free", me);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is<ReceiveFolderError::Store>());
}

}  // namespace
}  // namespace lumbrel_core::checks
