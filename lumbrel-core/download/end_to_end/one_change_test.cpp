// One file rewritten in a tree of a few thousand, received over QUIC on
// 127.0.0.1 after the whole tree: the receiver's compare reads none of the
// files it holds, and only the changed file is fetched and landed.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "lumbrel-core/download/end_to_end/receiving.hpp"
#include "lumbrel-core/download/folder/folder.hpp"
#include "platform/fs/testing/temp_dir.hpp"

namespace lumbrel_core::download::end_to_end {
namespace {

namespace fs = std::filesystem;

constexpr int folders = 20;
constexpr int per_folder = 100;

std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The temporary stream closes at the end of the statement, so the bytes are on file before a
// version is made from them. An existing file is truncated, which is how the later rewrite
// replaces the old text.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

fs::path file_at(const fs::path& root, int folder, int file) {
  return root / ("d" + std::to_string(folder)) / ("f" + std::to_string(file) + ".txt");
}

// Adds up every such event still held in `seen()`. Because `receive` clears that list when it
// starts, the sum covers the latest call alone, and a second announcement within it would make the
// total too large.
std::uint64_t bytes_to_fetch(const Receiving& r) {
  std::uint64_t sum = 0;
  for (const auto& e : r.seen()) {
    if (const auto* b = std::get_if<events::event::BytesToFetch>(&e)) sum += b->bytes;
  }
  return sum;
}

TEST(OneChangedFile, InALargeTreeIsTheOnlyFileComparedByContentFetchedAndLanded) {
  platform::fs::testing::TempDir dir;
  Receiving r(dir.path(), dir.path() / "recv");
  for (int d = 0; d < folders; ++d) {
    // The number in the text runs from 0 to 1999, so no two files share their content and one
    // file's blob can't stand in for another's.
    for (int f = 0; f < per_folder; ++f) write(file_at(r.share(), d, f), "file " + std::to_string(d * per_folder + f));
  }
  const fs::path changed = file_at(r.share(), folders / 2, per_folder / 2);
  const auto first = owner_fx::make_owner_version(r.coffer(), "Tree", 1);
  std::optional<owner_fx::OwnerVersion> second;

  std::optional<std::expected<CompletionSummary, DownloadError>> got_first, got_second;
  std::vector<store::DownloadedFile> rows_between;
  // Starts at a value the check for 0 can't accept, so the check passes only if the planner really
  // wrote its count.
  std::size_t hashed = SIZE_MAX;
  std::optional<folder::FolderPlan> plan;
  r.with_owner({}, [&](owner_fx::Owner& owner, ReceiveContext& context) -> asio::awaitable<void> {
    co_await owner_fx::serve_owner_version(owner, r.coffer(), first);
    got_first.emplace(co_await r.receive(context));
    // Leaves `got_second` empty; the assertion on `got_first` then reports the error.
    if (!*got_first) co_return;
    // Has to be checked here, since the second `receive` drops the first call's events.
    EXPECT_EQ(r.count(file_landed), static_cast<std::size_t>(folders * per_folder));

    write(changed, "rewritten, and longer than it was");
    second = owner_fx::make_owner_version(r.coffer(), "Tree", 2);

    // The compare the next round makes, over the rows the first one left.
    rows_between = r.store()->list_downloaded_files(r.id()).value();
    // Planned before the second receive, while the folder and its rows still hold version 1;
    // afterwards the changed file would no longer differ.
    auto planned = folder::plan_version_for_folder(r.out(), *second->manifest, rows_between, {}, r.coffer().cipher,
                                                   &hashed);
    if (planned) plan = std::move(*planned);

    co_await owner_fx::serve_owner_version(owner, r.coffer(), *second);
    got_second.emplace(co_await r.receive(context));
  });
  ASSERT_TRUE(got_first && *got_first) << (got_first ? (*got_first).error().message() : "no result");
  ASSERT_TRUE(got_second && *got_second) << (got_second ? (*got_second).error().message() : "no result");

  ASSERT_TRUE(plan);
  EXPECT_EQ(hashed, 0u);
  std::size_t to_fetch = 0;
  for (const auto& e : plan->entries) {
    if (e.kind != folder::EntryPlan::Kind::AlreadyThere) ++to_fetch;
  }
  EXPECT_EQ(to_fetch, 1u);
  EXPECT_EQ(r.count(file_landed), 1u);
  // The rewritten text is 33 bytes, so 33 is expected, not the size of the tree.
  EXPECT_EQ(bytes_to_fetch(r), fs::file_size(changed));

  const fs::path got = file_at(r.out(), folders / 2, per_folder / 2);
  EXPECT_EQ(bytes_of(got), bytes_of(changed));
  const auto rows_after = r.store()->list_downloaded_files(r.id()).value();
  ASSERT_EQ(rows_after.size(), rows_between.size());
  std::size_t rows_changed = 0;
  // Rows are paired by index, so both listings must give the paths in the same order; the path
  // check shows a shift that would otherwise count as changes.
  for (std::size_t i = 0; i < rows_after.size(); ++i) {
    EXPECT_EQ(rows_after[i].path, rows_between[i].path);
    if (!(rows_after[i] == rows_between[i])) ++rows_changed;
  }
  EXPECT_EQ(rows_changed, 1u);
}

}  // namespace
}  // namespace lumbrel_core::download::end_to_end
