// What of the program's state other accounts and programs of the computer
// can reach: its data folder, and its memory through a dump.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "app/testing/process_harness.hpp"
#include "platform/testing/test_data.hpp"

namespace lumbrel_app {
namespace {

using platform::shell::testing::is_type;
using testing::Child;
using testing::ProgramHome;

// Keeps the permission bits and drops the file type, so a regular file's 0100600 becomes 0600. A
// failed stat is reported but does not end the test; the zeroed struct then gives mode 0.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Counts occurrences rather than lines: two on one line count as two.
std::size_t lines_holding(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(Program, ItsDataFolderIsTheUsersAloneAfterAFreshStartAndAfterAnOlderOne) {
  const std::string tightened = "the data folder was open to other users of this computer";
  // Under umask 022 new folders would get 0755 and files 0644, so the strict modes expected below
  // must come from the program itself. The child inherits this umask.
  const mode_t umask_before = ::umask(022);
  ProgramHome home(/*own_data_dir=*/false);
  home.env()["LUMBREL_LOG"] = "lumbrel_core=info";
  const auto data = home.data_dir();
  // Called while the program still runs, since the -wal file is there only as long as the database
  // is open or was not closed in order.
  const auto check = [&](int start) {
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(data / "state.sqlite"), 0600u);
    EXPECT_EQ(mode_of(data / "state.sqlite-wal"), 0600u);
    return home.stderr_of(start);
  };
  {
    auto c = home.start();
    ASSERT_TRUE(c->wait_for(is_type("ready"))) << home.stderr_of(1);
    EXPECT_EQ(lines_holding(check(1), tightened), 0u);
  }
  // As a version that left the umask's modes would have made them.
  for (const auto& [p, m] : {std::pair{data, 0755}, {data / "state.sqlite", 0644}, {data / "state.sqlite-wal", 0644}}) {
    // This needs the first run to have left its -wal file behind, which an orderly exit would have
    // removed.
    ASSERT_EQ(::chmod(p.c_str(), static_cast<mode_t>(m)), 0) << p;
  }
  {
    auto c = home.start();
    ASSERT_TRUE(c->wait_for(is_type("ready"))) << home.stderr_of(2);
    // One message covers all three loosened paths.
    EXPECT_EQ(lines_holding(check(2), tightened), 1u) << home.stderr_of(2);
  }
  ::umask(umask_before);
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Program, NoProgramOfItsUserCanDumpItAndACrashLeavesNoDump) {
  if (::access("/usr/bin/gcore", X_OK) != 0) GTEST_SKIP() << "gcore is not installed";
  ProgramHome home;
  // Root may dump any process: the program and the dumper run as one
  // ordinary user, as on a desktop.
  std::vector<std::string> as_user;
  if (::geteuid() == 0) {
    constexpr uid_t nobody = 65534;
    for (const auto& e : std::filesystem::recursive_directory_iterator(home.home())) {
      // The files made so far belong to root, and the program could not write to them as an
      // ordinary user. lchown changes a link itself, not its target.
      ASSERT_EQ(::lchown(e.path().c_str(), nobody, nobody), 0) << e.path();
    }
    ASSERT_EQ(::chown(home.home().c_str(), nobody, nobody), 0);
    // setpriv replaces itself with the program, so the child's process id is the program's own.
    // The closing dashes keep later words from being read as its options.
    as_user = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  }
  platform::shell::testing::ChildOptions o;
  o.argv = as_user;
  o.argv.push_back((platform::test_data::build_folder() / "app" / "lumbrel").string());
  o.env = home.env();
  o.cwd = home.home();
  o.stderr_file = home.home() / "stderr-1";
  Child c(o);
  ASSERT_TRUE(c.wait_for(is_type("ready"))) << home.stderr_of(1);

  const auto dump = home.home() / "dump";
  std::string command;
  for (const auto& a : as_user) command += a + " ";
  command += "gcore -o '" + dump.string() + "' " + std::to_string(c.pid()) + " > '" +
             (home.home() / "gcore.log").string() + "' 2>&1";
  EXPECT_NE(std::system(command.c_str()), 0) << read_file(home.home() / "gcore.log");
  // gcore adds the process id to the name given with -o, as in dump.1234.
  EXPECT_FALSE(std::filesystem::exists(home.home() / ("dump." + std::to_string(c.pid()))));

  // A crash handler that honours the core size limit keeps nothing either.
  std::istringstream limits(read_file("/proc/" + std::to_string(c.pid()) + "/limits"));
  std::string line;
  bool seen = false;
  while (std::getline(limits, line)) {
    if (!line.starts_with("Max core file size")) continue;
    seen = true;
    // The first field after the label is the soft limit, the one the program sets to 0; the hard
    // limit may still read unlimited.
    std::istringstream fields(line.substr(std::string_view("Max core file size").size()));
    std::string soft;
    fields >> soft;
    EXPECT_EQ(soft, "0") << line;
  }
  // Without this, an unreadable limits file, which read_file returns as empty text, would pass the
  // loop unchecked.
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace lumbrel_app
