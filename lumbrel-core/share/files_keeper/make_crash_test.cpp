// A make killed outright while a large file's outboard is written, then
// made again.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "lumbrel-core/manifest/hashing/hashing.hpp"
#include "lumbrel-core/share/files_keeper/make.hpp"
#include "lumbrel-core/share/testing/share_fixture.hpp"
#include "lumbrel-core/transport/served_version.hpp"

namespace lumbrel_core::share::files_keeper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A folder that is missing or cannot be listed sets the error code and counts as having no
// partial, so this may be polled at any moment.
bool has_partial(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().ends_with(".obao.partial")) return true;
  }
  return false;
}

// The child process is killed as soon as its temporary outboard appears. What it leaves must carry
// the temporary name only, and a second make over those leftovers must still produce a whole
// outboard.
TEST(MakeFileBlobKilled, LeavesNoHalfOutboardUnderItsNameAndIsMadeAgain) {
  testing::CofferDb f;
  const fs::path root = f.coffer.root_path;
  fs::create_directories(root);
  const std::uint64_t size = 1ull << 30;
  {
    std::ofstream(root / "large", std::ios::binary) << "head";
  }
  fs::resize_file(root / "large", size);  // sparse: reads cost no disk
  const fs::path outboards = manifest::outboards_dir(f.cache);
  fs::create_directories(outboards);
  manifest::CofferLayout layout;
  layout.root.path = root;
  // The hash is not that of the file. It is compared only after the whole content was read and the
  // outboard written, so the make still does all its work.
  MakeJob job{Hash{}, 0, {"large"}, {EntryFacts{}}};

  // A process of its own, since SIGKILL cannot end a single thread: no destructor or cleanup of
  // the make gets to run.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)make_file_blob({job, layout, f.cache, f.cipher, nullptr, false, std::nullopt});
    ::_exit(0);
  }
  const auto give_up = std::chrono::steady_clock::now() + 120s;
  bool ended = false;
  int status = 0;
  while (std::chrono::steady_clock::now() < give_up) {
    // WNOHANG answers 0 while the child runs, so the loop goes on to look for the partial; the
    // child's own id means it has ended.
    if (::waitpid(child, &status, WNOHANG) == child) {
      ended = true;
      break;
    }
    if (has_partial(outboards)) break;
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_FALSE(ended) << "the make ended before its outboard was written";
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  for (const auto& e : fs::directory_iterator(outboards)) {
    EXPECT_TRUE(e.path().filename().string().ends_with(".obao.partial")) << e.path();
  }

  // Made again: the outboard of the content read is whole under its name
  // (the job names another hash, so the answer is Changed).
  auto again = make_file_blob({job, layout, f.cache, f.cipher, nullptr, false, std::nullopt});
  ASSERT_TRUE(std::holds_alternative<make_outcome::Changed>(again));
  std::optional<Hash> made;
  for (const auto& e : fs::directory_iterator(outboards)) {
    const std::string name = e.path().filename().string();
    // 64 hex digits and the 5 characters of ".obao" make 69. A leftover partial ends in ".partial"
    // and is passed over.
    if (name.ends_with(".obao") && name.size() == 69) made = Hash::from_hex(name.substr(0, 64));
  }
  ASSERT_TRUE(made);
  // The length is worked out from the file's size, so an outboard cut short under its final name
  // would fail here.
  EXPECT_TRUE(manifest::check_outboard_length(outboards, made->as_bytes(), transport::made_blob_size(*f.cipher, size)));
}

}  // namespace
}  // namespace lumbrel_core::share::files_keeper
