/*
 * Runs open_beneath and replace_durably_beneath on a real temporary tree in which links inside the
 * receiving folder lead to a folder outside it. Each test builds its own Tree, opens the inside
 * folder and passes its descriptor with a relative path. The tests then check the returned result
 * and, where a link could lead out, that the outside folder is unchanged.
 */
#include "platform/fs/beneath.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/fs/file.hpp"
#include "platform/fs/testing/temp_dir.hpp"

namespace platform::fs::beneath_test {
namespace {

namespace sfs = std::filesystem;

void write_text(const sfs::path& p, const std::string& text) { std::ofstream(p) << text; }

std::string read_text(const sfs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A failed open gives a File holding -1, for which is_open() is false.
File open_folder(const sfs::path& p) { return File(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

// A receiving folder with a sub-folder and a file, and an outside folder
// that links inside point at.
struct Tree {
  // Must stay the first member: inside and outside are built from it, in order of declaration.
  testing::TempDir root;
  sfs::path inside = root / "inside";
  sfs::path outside = root / "outside";
  Tree() {
    sfs::create_directories(inside / "a");
    sfs::create_directories(outside);
    write_text(inside / "a" / "f", "inside");
    write_text(outside / "f", "outside");
    sfs::create_directory_symlink(outside, inside / "way");
    sfs::create_symlink(outside / "f", inside / "a" / "link");
  }
};

TEST(OpenBeneath, OpensBelowTheFolderAndRefusesEveryLink) {
  Tree t;
  const File dir = open_folder(t.inside);
  ASSERT_TRUE(dir.is_open());

  const File plain(open_beneath(dir.fd(), "a/f", O_RDONLY));
  ASSERT_TRUE(plain.is_open());
  EXPECT_EQ(plain.read_from_start(100).value(), "inside");

  struct Case {
    const char* rel;
    int flags;
  };
  // The link is in turn the last part, a part on the way, on the way to a file to be created, and
  // the last part where a folder is asked for.
  for (const Case c : {Case{"a/link", O_RDONLY}, Case{"way/f", O_RDONLY}, Case{"way/new", O_WRONLY | O_CREAT},
                       Case{"way", O_RDONLY | O_DIRECTORY}}) {
    SCOPED_TRACE(c.rel);
    // Cleared so that a value left by the case before cannot satisfy the check below.
    errno = 0;
    const int fd = open_beneath(dir.fd(), c.rel, c.flags);
    EXPECT_LT(fd, 0);
    if (fd >= 0) ::close(fd);
    // Linux may answer ENOTDIR instead of ELOOP when a link is met where a folder is required.
    EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR) << errno;
  }
  EXPECT_FALSE(sfs::exists(t.outside / "new"));

  // O_PATH opens a final link itself, never what it points at.
  const File link(open_beneath(dir.fd(), "a/link", O_PATH));
  EXPECT_TRUE(link.is_open());
}

TEST(ReplaceDurablyBeneath, ReplacesTheWholeFileAndLeavesNoTemporary) {
  Tree t;
  const File dir = open_folder(t.inside);
  // An existing file, a name not there yet, and empty content.
  for (const std::string rel : {"a/f", "top", "a/empty"}) {
    SCOPED_TRACE(rel);
    const std::string bytes = rel == "a/empty" ? "" : "new content of " + rel;
    ASSERT_TRUE(replace_durably_beneath(dir.fd(), rel, bytes).has_value());
    EXPECT_EQ(read_text(t.inside / rel), bytes);
    // symlink_status does not follow links, so even a dangling link left at "a/f.new" would be
    // found.
    EXPECT_FALSE(sfs::exists(sfs::symlink_status(t.inside / (rel + ".new"))));
  }
  // An O_PATH descriptor of the folder does as well.
  const File path_only(::open(t.inside.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // An O_PATH descriptor only serves as a starting point for lookups; fsync on it fails with
  // EBADF.
  ASSERT_TRUE(replace_durably_beneath(path_only.fd(), "top", "again").has_value());
  EXPECT_EQ(read_text(t.inside / "top"), "again");
}

TEST(ReplaceDurablyBeneath, NeverWritesThroughALink) {
  Tree t;
  const File dir = open_folder(t.inside);

  // A stale temporary that is a link to an outside file: removed, not followed.
  sfs::create_symlink(t.outside / "f", t.inside / "a" / "f.new");
  ASSERT_TRUE(replace_durably_beneath(dir.fd(), "a/f", "mark").has_value());
  EXPECT_EQ(read_text(t.inside / "a" / "f"), "mark");
  EXPECT_EQ(read_text(t.outside / "f"), "outside");

  // A link at the target is replaced itself; a link on the way is refused.
  ASSERT_TRUE(replace_durably_beneath(dir.fd(), "a/link", "own").has_value());
  EXPECT_FALSE(sfs::is_symlink(t.inside / "a" / "link"));
  const auto through = replace_durably_beneath(dir.fd(), "way/f", "escape");
  ASSERT_FALSE(through.has_value());
  EXPECT_EQ(read_text(t.outside / "f"), "outside");
  // Only "f" may be there: a temporary made through "way" would raise the count to 2.
  EXPECT_EQ(std::distance(sfs::directory_iterator(t.outside), {}), 1);
}

TEST(ReplaceDurablyBeneath, AFolderAtTheTargetIsAnErrorAndStaysAsItWas) {
  Tree t;
  const File dir = open_folder(t.inside);
  const auto replaced = replace_durably_beneath(dir.fd(), "a", "x");
  ASSERT_FALSE(replaced.has_value());
  EXPECT_TRUE(sfs::is_directory(t.inside / "a"));
  // The file within is checked too, as a folder emptied or made anew would pass the check above.
  EXPECT_EQ(read_text(t.inside / "a" / "f"), "inside");
}

}  // namespace
}  // namespace platform::fs::beneath_test
