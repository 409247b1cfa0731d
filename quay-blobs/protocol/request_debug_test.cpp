/*
 * Pins the exact debug text of request records and of a bitfield, and the rules by which tags are
 * selected. Both larger tests are tables: each row pairs an input with its expected result, and
 * one loop at the end runs them all, so a new case is just a new row. The expected texts are
 * compared whole, including field order, spacing and escaping.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quay-blobs/protocol/bitfield.hpp"
#include "quay-blobs/protocol/request.hpp"

namespace quay_blobs::protocol {
namespace {

Hash zero_hash() { return Hash(); }
// What a default Hash prints inside its parentheses; the rows build their expected text from it.
const std::string zeros(64, '0');

TEST(RequestDebugForm, Records) {
  // The request is held as the variant, so rows with different record types fit in one table and
  // all go through the same visiting function.
  struct Case {
    Request request;
    std::string form;
  };
  // Several rows probe the edges of the format. An import of 1 << 20 bytes prints 1048576 and none
  // of its data, boundaries {0, 4, 7} print as 0..4 and an open 7.., and the tag byte FF, which is
  // not text, prints as bare hex without quotes. In the path rows, quotes, backslashes and the
  // newline come out escaped.
  const std::vector<Case> cases = {
      {ListTempTagsRequest{}, "ListTempTagsRequest"},
      {ShutdownRequest{}, "ShutdownRequest"},
      {BlobDeleteRequest{{}, true}, "BlobDeleteRequest { hashes: [], force: true }"},
      {BlobDeleteRequest{{zero_hash(), zero_hash()}, false},
       "BlobDeleteRequest { hashes: [Hash(" + zeros + "), Hash(" + zeros + ")], force: false }"},
      {ObserveRequest{zero_hash()}, "ObserveRequest { hash: Hash(" + zeros + ") }"},
      {ListTagsRequest::all(), "ListTagsRequest { hash_seq: true, raw: true, from: None, to: None }"},
      {ListTagsRequest{false, true, Tag("a"), Tag("\xFF")},
       "ListTagsRequest { hash_seq: false, raw: true, from: Some(Tag(\"a\")), to: Some(Tag(ff)) }"},
      {ImportBytes{Bytes(std::vector<std::uint8_t>(1 << 20)), BlobFormat::Raw, 0},
       "ImportBytes { data: 1048576, format: Raw, scope: Global }"},
      {ImportByteStreamRequest{BlobFormat::HashSeq, 3},
       "ImportByteStreamRequest { format: HashSeq, scope: Scope(3) }"},
      {ExportBaoRequest{zero_hash(), ChunkRanges::all()},
       "ExportBaoRequest { hash: Hash(" + zeros + "), ranges: RangeSet{0..} }"},
      {ExportRangesRequest{zero_hash(), ranges_from_boundaries<ByteRanges>({0, 4, 7})},
       "ExportRangesRequest { hash: Hash(" + zeros + "), ranges: RangeSet{0..4, 7..} }"},
      {ExportBaoRequest{zero_hash(), ChunkRanges()},
       "ExportBaoRequest { hash: Hash(" + zeros + "), ranges: RangeSet{} }"},
      {ExportPathRequest{zero_hash(), ImportMode::TryReference, "C:\\x \"y\""},
       "ExportPathRequest { hash: Hash(" + zeros + "), mode: TryReference, target: \"C:\\\\x \\\"y\\\"\" }"},
      {ImportPathRequest{"/a\nb", ImportMode::Copy, BlobFormat::Raw, 0},
       "ImportPathRequest { path: \"/a\\nb\", mode: Copy, format: Raw, scope: Global }"},
      {SetTagRequest{Tag(""), {zero_hash(), BlobFormat::HashSeq}},
       "SetTagRequest { name: Tag(\"\"), value: (" + zeros + ", HashSeq) }"},
      {CreateTagRequest{{zero_hash(), BlobFormat::Raw}}, "CreateTagRequest { value: (" + zeros + ", Raw) }"},
      {CreateTempTagRequest{0, {zero_hash(), BlobFormat::Raw}},
       "CreateTempTagRequest { scope: Global, value: (" + zeros + ", Raw) }"},
      {RenameTagRequest{Tag("a\"b"), Tag("c")}, "RenameTagRequest { from: Tag(\"a\"b\"), to: Tag(\"c\") }"},
      {DeleteTagsRequest{std::nullopt, Tag("z")}, "DeleteTagsRequest { from: None, to: Some(Tag(\"z\")) }"},
      {ImportBaoRequest{zero_hash(), 300}, "ImportBaoRequest { hash: Hash(" + zeros + "), size: 300 }"},
  };
  // EXPECT_EQ does not stop the loop, so a single run reports every row that differs.
  for (const auto& c : cases) EXPECT_EQ(request_debug(c.request), c.form);
}

TEST(TagBounds, FromIncludedToExcludedFormatsByFlag) {
  // Three names in rising order are enough to put a tag below, on and above a bound.
  const Tag a("a"), b("b"), c("c");
  struct Case {
    // Printed when the row fails, as the row's values alone would not show which rule broke.
    const char* what;
    ListTagsRequest request;
    Tag name;
    BlobFormat format;
    bool listed;
  };
  // The request literals are in field order: hash_seq, raw, from, to; {false, true, ..} therefore
  // lists raw tags only. In the last row 7F is below 80 as unsigned bytes and is listed; as signed
  // chars 80 would be -128, and 7F would fall outside the bound.
  const std::vector<Case> cases = {
      {"everything", ListTagsRequest::all(), b, BlobFormat::Raw, true},
      {"both flags cleared", {false, false, std::nullopt, std::nullopt}, b, BlobFormat::Raw, false},
      {"both flags cleared, hash seq", {false, false, std::nullopt, std::nullopt}, b, BlobFormat::HashSeq, false},
      {"raw only", {false, true, std::nullopt, std::nullopt}, b, BlobFormat::HashSeq, false},
      {"hash seq only", {true, false, std::nullopt, std::nullopt}, b, BlobFormat::HashSeq, true},
      {"from equals to", {true, true, b, b}, b, BlobFormat::Raw, false},
      {"from is included", {true, true, b, c}, b, BlobFormat::Raw, true},
      {"to is excluded", {true, true, a, c}, c, BlobFormat::Raw, false},
      {"absent from starts at the first", {true, true, std::nullopt, b}, Tag(""), BlobFormat::Raw, true},
      {"below from", {true, true, b, std::nullopt}, a, BlobFormat::Raw, false},
      {"byte order, not signed chars", {true, true, std::nullopt, Tag("\x80")}, Tag("\x7F"), BlobFormat::Raw, true},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(list_tags_selects(row.request, row.name, row.format), row.listed) << row.what;
  }
  // Deleting uses the same bounds.
  EXPECT_TRUE(tag_in_bounds(std::nullopt, std::nullopt, a));
  // Equal bounds hold no name, not even the bound itself.
  EXPECT_FALSE(tag_in_bounds(b, b, b));
  // Within a..b, the name a is covered and, on the next line, b is not.
  EXPECT_TRUE(tag_in_bounds(a, b, a));
  EXPECT_FALSE(tag_in_bounds(a, b, b));
}

TEST(RequestDebugForm, Bitfield) {
  // A bitfield is not a request record, so it has its own function and stays out of the table. Its
  // ranges use the same RangeSet form: boundaries {1, 2} give the single range 1..2, and the size
  // is printed as given.
  EXPECT_EQ(bitfield_debug({3000, ranges_from_boundaries({1, 2})}),
            "Bitfield { size: 3000, ranges: RangeSet{1..2} }");
}

}  // namespace
}  // namespace quay_blobs::protocol
