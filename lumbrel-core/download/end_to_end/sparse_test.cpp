// A file that is mostly holes, published and received over QUIC on
// 127.0.0.1: it lands with the same bytes and stays mostly holes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "lumbrel-core/download/end_to_end/receiving.hpp"
#include "platform/fs/testing/temp_dir.hpp"

namespace lumbrel_core::download::end_to_end::sparse_test {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t file_bytes = 40ull << 20;
constexpr std::uint64_t run_bytes = 256ull << 10;
constexpr int runs = 4;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::uint64_t allocated(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

TEST(SparseFile, ArrivesWithItsHolesAndTheSameBytes) {
  platform::fs::testing::TempDir dir;
  Receiving r(dir.path(), dir.path() / "recv");
  const fs::path source = r.share() / "disk.img";
  {
    std::ofstream(source, std::ios::binary).close();
    fs::resize_file(source, file_bytes);
    std::fstream out(source, std::ios::in | std::ios::out | std::ios::binary);
    for (int i = 0; i < runs; ++i) {
      // Runs that start and end inside a block, spread over the file.
      out.seekp(static_cast<std::streamoff>(i * (file_bytes / runs) + 1000));
      const std::string data(run_bytes, static_cast<char>('a' + i));
      out.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
  }
  if (allocated(source) >= file_bytes / 2) GTEST_SKIP() << "this file system keeps no holes";
  const auto version = owner_fx::make_owner_version(r.coffer(), "Images", 1);

  std::optional<std::expected<CompletionSummary, DownloadError>> result;
  r.with_owner({}, [&](owner_fx::Owner& owner, ReceiveContext& context) -> asio::awaitable<void> {
    co_await owner_fx::serve_owner_version(owner, r.coffer(), version);
    result.emplace(co_await r.receive(context));
  });
  ASSERT_TRUE(result && *result) << (result ? (*result).error().message() : "no result");

  const fs::path got = r.out() / "disk.img";
  ASSERT_EQ(fs::file_size(got), file_bytes);
  EXPECT_TRUE(read_all(got) == read_all(source));
  // The data and at most a block more at each end of each run.
  EXPECT_LE(allocated(got), runs * (run_bytes + 2 * 65'536)) << allocated(got);
}

}  // namespace
}  // namespace lumbrel_core::download::end_to_end::sparse_test
