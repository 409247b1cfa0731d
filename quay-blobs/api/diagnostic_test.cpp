/*
 * Pins the exact text of the diagnostic forms and the rule for when a sparse buffer counts as
 * whole. Each function is called directly with made-up parts; no store or context is needed.
 */
#include "quay-blobs/api/diagnostic.hpp"

#include <gtest/gtest.h>

#include "quay-blobs/api/small_ops.hpp"
#include "quay-blobs/api/testing/fake_store.hpp"

namespace quay_blobs::api {
namespace {

using protocol::BlobFormat;
using testing::hash_of;

TEST(StoreDiagnostics, NamesAndLabels) {
  EXPECT_EQ(blob_file_part_name(BlobFilePart::Outboard), "Outboard");
  EXPECT_EQ(blob_file_part_name(BlobFilePart::Bitfield), "Bitfield");
  EXPECT_EQ(tx_label(TxKind::Write, 3), "w3");
  // Number 0 is printed like any other.
  EXPECT_EQ(tx_label(TxKind::Top, 0), "t0");
  EXPECT_EQ(tx_label(TxKind::Read, 12), "r12");
  const auto h = hash_of(1);
  EXPECT_EQ(meta_get_debug(h), "Get { hash: " + h.to_hex() + ", .. }");
  EXPECT_EQ(meta_set_debug(h, "Partial { size: None }"),
            "Set { hash: " + h.debug() + ", state: Partial { size: None }, .. }");
}

TEST(StoreDiagnostics, ImportEntryForms) {
  const auto h = hash_of(2);
  // Scope 0 prints as "Global", while the 3 used below prints as "Scope(3)".
  EXPECT_EQ(import_entry_debug(h, BlobFormat::Raw, 0, import_source::TempFile{"/t/a.temp"}, OutboardInFile{}),
            "ImportEntry { hash: " + h.debug() + ", format: Raw, scope: Global, source: TempFile(/t/a.temp), outboard: File }");
  // A null address gives the same eight zero bytes on every run, so the fingerprint can be worked
  // out below; a real buffer's address would vary.
  const std::string mem =
      import_entry_debug(h, BlobFormat::HashSeq, 3, import_source::Memory{1048576}, OutboardInMemory{64, nullptr});
  EXPECT_EQ(mem, "ImportEntry { hash: " + h.debug() + ", format: HashSeq, scope: Scope(3), source: Memory(1048576), "
                 "outboard: Mem(size=64,addr=" + path_emoji_fingerprint(std::vector<std::uint8_t>(8, 0)) + ") }");
  EXPECT_TRUE(import_entry_debug(h, BlobFormat::Raw, 0, import_source::External{"/x"}, OutboardInFile{})
                  .find("source: External(/x)") != std::string::npos);
}

TEST(StoreDiagnostics, SparseFileIntoBytes) {
  const std::vector<std::uint64_t> none;
  const std::vector<std::uint64_t> whole{0, 10};
  // Ranges 0 to 4 and 6 to 10 reach both ends but leave bytes 4 and 5 unwritten.
  const std::vector<std::uint64_t> gap{0, 4, 6, 10};
  const std::vector<std::uint64_t> short_end{0, 9};
  EXPECT_EQ(sparse_mem_file_into_bytes({}, none)->size(), 0u);
  const std::vector<std::uint8_t> ten(10, 5);
  EXPECT_EQ(*sparse_mem_file_into_bytes(ten, whole), protocol::Bytes(ten));
  // `none` is right for an empty buffer but wrong for ten bytes, so it fails here.
  for (const auto* w : {&gap, &short_end, &none}) {
    const auto r = sparse_mem_file_into_bytes(ten, *w);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), platform::error::IoErrorKind::InvalidData);
    EXPECT_EQ(r.error().message(), "SparseMemFile has gaps");
  }
  // The reverse mismatch: boundaries that claim ten bytes for a buffer that has none.
  EXPECT_FALSE(sparse_mem_file_into_bytes({}, whole).has_value());
}

}  // namespace
}  // namespace quay_blobs::api
