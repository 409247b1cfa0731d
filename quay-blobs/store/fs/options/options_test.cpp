/*
 * Pins the default settings and the file names derived from a root and a hash. The paths are
 * compared as values, so the roots used here need not exist on disk.
 */
#include "quay-blobs/store/fs/options/options.hpp"

#include <gtest/gtest.h>

#include <set>

namespace quay_blobs::store::fs::options {
namespace {

TEST(FsStoreOptions, DefaultsAndPerBlobNames) {
  const auto o = fs_store_options_new("/root/store");
  EXPECT_EQ(o.data_dir, "/root/store/data");
  EXPECT_EQ(o.temp_dir, "/root/store/temp");
  EXPECT_FALSE(o.gc);
  EXPECT_EQ(o.max_data_inlined, 16384u);
  EXPECT_EQ(o.max_outboard_inlined, 16384u);
  EXPECT_EQ(o.batch.read_batch_limit, 10000u);
  EXPECT_EQ(o.batch.write_batch_limit, 1000u);
  EXPECT_EQ(o.batch.read_batch_time, std::chrono::seconds(1));
  EXPECT_EQ(o.batch.write_batch_time, std::chrono::milliseconds(500));

  std::array<std::uint8_t, 32> b{};
  b[0] = 0xab;
  b[31] = 0x01;
  const Hash h(b);
  const std::string hex = h.to_hex();
  ASSERT_EQ(hex.size(), 64u);
  EXPECT_EQ(data_path(o, h), o.data_dir / (hex + ".data"));
  EXPECT_EQ(outboard_path(o, h), o.data_dir / (hex + ".obao4"));
  EXPECT_EQ(sizes_path(o, h), o.data_dir / (hex + ".sizes4"));
  EXPECT_EQ(bitfield_path(o, h), o.data_dir / (hex + ".bitfield"));
  // A second Hash built from the same bytes must name the same file, since a blob is found again
  // by its hash alone.
  EXPECT_EQ(data_path(o, h), data_path(o, Hash(b)));
}

TEST(FsStoreOptions, TempNamesAreFreshHexNames) {
  const auto o = fs_store_options_new("/r");
  // Repeats collapse in the set, so 100 entries at the end mean no name came twice.
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const auto p = temp_file_path(o);
    EXPECT_EQ(p.parent_path(), o.temp_dir);
    const std::string name = p.filename().string();
    // 32 digits and the 5 characters of ".temp"; a wrong length ends the test here, before the
    // digits are checked.
    ASSERT_EQ(name.size(), 37u);
    EXPECT_TRUE(name.ends_with(".temp"));
    EXPECT_EQ(name.substr(0, 32).find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(name);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace quay_blobs::store::fs::options
