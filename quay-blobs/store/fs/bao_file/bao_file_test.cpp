/*
 * Drives the batch writer, loader and syncer of blob entries against real files in a temporary
 * folder, and checks which storage form and entry record come out. Blobs are built
 * deterministically and encoded by the bao range encoder into parents and leaves; these go in as
 * batches, and the storage one write returns is moved into the next. Blob sizes and chunk ranges
 * are picked to fall on either side of the inline limits, which decide whether data and outboard
 * live in memory or in files. The outcome is judged by storage variant, record change, files
 * present in the data folder and, for loading, the captured log.
 */
#include "quay-blobs/store/fs/bao_file/bao_file.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/bao/encoder.hpp"
#include "platform/bao/io.hpp"
#include "platform/bao/outboard.hpp"
#include "platform/bao/tree.hpp"
#include "platform/blake3/blake3.hpp"
#include "platform/fs/testing/temp_dir.hpp"
#include "platform/log/testing/capture.hpp"
#include "quay-blobs/store/fs/bao_file/write_batch.hpp"

namespace quay_blobs::store::fs::bao_file {
namespace {

namespace dl = entry_state::data_location;
namespace ol = entry_state::outboard_location;
namespace fsys = std::filesystem;

// `hash` is the root of `outboard`, which is computed from `data`, so the three must come from one
// `make_blob` call for batches to match.
struct Blob {
  std::vector<std::uint8_t> data;
  platform::bao::Outboard outboard;
  Hash hash;
};

Blob make_blob(std::size_t size) {
  Blob b;
  b.data.resize(size);
  // `i * 31` alone repeats every 256 bytes and would make all chunks alike; adding `i / 1024`
  // shifts each one. Byte 0 is 0, while byte 1024 is 31744 + 1, which masks to 1, so data written
  // to the wrong chunk shows up in a comparison.
  for (std::size_t i = 0; i < size; ++i) b.data[i] = static_cast<std::uint8_t>((i * 31 + i / 1024) & 0xff);
  b.outboard = platform::bao::compute_outboard(b.data);
  b.hash = Hash(b.outboard.root);
  return b;
}

// The verified items and the update bitfield for `chunks` of `blob`.
std::pair<std::vector<BaoBatchItem>, Bitfield> items_for(const Blob& blob, std::vector<std::uint64_t> chunks) {
  // `chunks` lists boundaries, not chunk numbers: {0, 32} means chunks 0 to 31, and an odd count
  // leaves the last range open, so {96} means chunk 96 to the end.
  auto ranges = *platform::bao::ChunkRanges::from_boundaries(chunks);
  platform::bao::RangeEncoder enc(blob.outboard.root, blob.data.size(), ranges);
  platform::bao::MemReader data(blob.data), outboard(blob.outboard.data);
  std::vector<BaoBatchItem> items;
  while (auto item = enc.next(data, outboard)) {
    // An item is itself a result: the encoder can report an error in place of a parent or leaf,
    // and that fails the test here.
    EXPECT_TRUE(*item);
    if (const auto* p = std::get_if<platform::bao::ParentItem>(&**item)) {
      items.push_back(batch_item::Parent{p->node, p->left, p->right});
    } else {
      const auto& l = std::get<platform::bao::LeafItem>(**item);
      items.push_back(batch_item::Leaf{l.offset, Bytes(l.data)});
    }
  }
  // The bitfield is made from the ranges the encoder worked with, so the update claims just what
  // the items carry.
  return {items, bitfield_from_ranges(enc.ranges(), blob.data.size())};
}

class BaoFile : public ::testing::Test {
 protected:
  // `opts_` is built from `dir_.path()`, so `dir_` has to stay declared before it. The data folder
  // is made here because both the batch writer and `files` expect it to exist.
  BaoFile() : opts_(options::fs_store_options_new(dir_.path())) { fsys::create_directories(opts_.data_dir); }

  // Takes the storage by value and hands it back in the outcome: a test continues an entry by
  // moving `out.storage` into its next call. The update's size is the blob's true size; tests that
  // claim another one call `partial_file_write_batch` themselves.
  BatchOutcome write(EntryStorage s, const Blob& blob, std::vector<std::uint64_t> chunks) {
    auto [items, update] = items_for(blob, std::move(chunks));
    auto out = partial_file_write_batch(std::move(s), items, update, BatchContext{blob.hash, opts_, ds_});
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    return std::move(*out);
  }
  // Gives extensions only, as the names depend on the hash, and sorts them because directory
  // iteration has no fixed order.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : fsys::directory_iterator(opts_.data_dir)) out.push_back(e.path().extension().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  platform::fs::testing::TempDir dir_;
  options::FsStoreOptions opts_;
  delete_set::DeleteSet ds_;
};

TEST_F(BaoFile, SmallBlobsArrivingWholeStayInline) {
  struct Case {
    std::size_t size;
    bool inline_data;
    std::vector<std::string> files;
  };
  // 16384 bytes are one full group, which needs no parent and still fits inline. One byte more
  // makes a second group, hence one 64-byte parent pair, and pushes the data into a file while
  // that small outboard stays inline.
  for (const Case& c : std::vector<Case>{{1000, true, {}}, {16384, true, {}}, {16385, false, {".data"}}}) {
    const Blob blob = make_blob(c.size);
    auto out = write(storage::NonExisting{}, blob, {0});
    ASSERT_TRUE(std::holds_alternative<CompleteStorage>(out.storage)) << c.size;
    ASSERT_TRUE(out.meta_change);
    const auto& complete = std::get<entry_state::Complete>(*out.meta_change);
    EXPECT_EQ(std::holds_alternative<dl::Inline>(complete.data_location), c.inline_data) << c.size;
    if (c.size <= 16384) {
      EXPECT_TRUE(std::holds_alternative<ol::NotNeeded>(complete.outboard_location));
    } else {
      ASSERT_TRUE(std::holds_alternative<ol::Inline>(complete.outboard_location));
      EXPECT_EQ(std::get<ol::Inline>(complete.outboard_location).bytes.size(), 64u);
    }
    EXPECT_EQ(files(), c.files) << c.size;
    auto all = fs_data_read_bytes_at(out.storage, 0, c.size);
    ASSERT_TRUE(all);
    EXPECT_TRUE(std::equal(all->span().begin(), all->span().end(), blob.data.begin()));
    // Emptied between cases, since `files` lists the whole folder and would count what an earlier
    // case left.
    fsys::remove_all(opts_.data_dir);
    fsys::create_directories(opts_.data_dir);
  }
}

TEST_F(BaoFile, ALargeBlobGoesPartialThenValidatedThenComplete) {
  const Blob blob = make_blob(100 * 1024 + 7);  // 101 chunks, 7 groups
  // Chunks 0 to 31 are the first two groups. They end at byte 32768, past the inline data limit,
  // so the entry moves to a file, and as the last chunk, 100, is not among them the record carries
  // no size yet.
  auto first = write(storage::NonExisting{}, blob, {0, 32});
  ASSERT_TRUE(std::holds_alternative<PartialFileStorage>(first.storage));
  EXPECT_EQ(first.meta_change, EntryState(entry_state::Partial{}));
  // Its outboard goes inline once complete: until then it is held in memory.
  EXPECT_EQ(files(), (std::vector<std::string>{".data"}));
  // Range {96} holds chunks 96 to 100, and having the last chunk validates the size. That is a
  // change the record must learn of, so the outcome brings one.
  auto second = write(std::move(first.storage), blob, {96});
  EXPECT_EQ(second.meta_change, EntryState(entry_state::Partial{blob.data.size()}));
  // The same chunks again leave the bitfield as it was, so there is no record change to store.
  auto again = write(std::move(second.storage), blob, {96});
  EXPECT_EQ(again.meta_change, std::nullopt);
  // Fills the gap from 32 to 95. The union now starts at 0 and is open-ended, which completes the
  // entry.
  auto last = write(std::move(again.storage), blob, {32, 96});
  ASSERT_TRUE(std::holds_alternative<CompleteStorage>(last.storage));
  EXPECT_TRUE(last.tree_never_on_file);
  ASSERT_TRUE(last.meta_change);
  EXPECT_EQ(std::get<entry_state::Complete>(*last.meta_change).data_location,
            entry_state::DataLocation(dl::Owned{blob.data.size()}));
  // Bytes 50000 to 50999 lie in chunks 48 and 49, which the last batch brought.
  auto bytes = fs_data_read_bytes_at(last.storage, 50000, 1000);
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(std::equal(bytes->span().begin(), bytes->span().end(), blob.data.begin() + 50000));
  // A complete entry takes no further batch.
  auto after = write(std::move(last.storage), blob, {0});
  EXPECT_TRUE(std::holds_alternative<CompleteStorage>(after.storage));
  EXPECT_EQ(after.meta_change, std::nullopt);
  // Two bytes from the last one on reach one past the end: such a read fails as a whole instead of
  // coming back short.
  auto past = fs_data_read_bytes_at(after.storage, blob.data.size() - 1, 2);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), "failed to fill whole buffer");
}

TEST_F(BaoFile, ParentsOnlyMakeAPartialEntryAndTheMoveProtectsItsFiles) {
  const Blob blob = make_blob(64 * 1024);
  // Puts files of this hash up for deletion first. Moving the entry to files has to withdraw that,
  // or a later deletion would take files in use; the empty pending set below shows it.
  ds_.add(blob.hash, {delete_set::BlobFilePart::Data, delete_set::BlobFilePart::Sizes});
  auto [items, update] = items_for(blob, {0, 16});
  std::vector<BaoBatchItem> parents;
  for (auto& i : items) {
    if (std::holds_alternative<batch_item::Parent>(i)) parents.push_back(i);
  }
  ASSERT_FALSE(parents.empty());
  // The update names a size but no chunks. With no leaf and few parents the batch passes through
  // the memory form, is not complete, and is then moved to files, which leaves an empty data file
  // and keeps the tree in memory.
  auto out = partial_file_write_batch(storage::NonExisting{}, parents, Bitfield{blob.data.size(), {}},
                                      BatchContext{blob.hash, opts_, ds_});
  ASSERT_TRUE(out);
  EXPECT_TRUE(std::holds_alternative<PartialFileStorage>(out->storage));
  EXPECT_TRUE(ds_.pending().empty());
  EXPECT_EQ(files(), (std::vector<std::string>{".data"}));
}

TEST_F(BaoFile, AParentFarOutInAClaimedHugeBlobGoesStraightToFiles) {
  // A sender may claim any size: a parent near the end of a claimed 1 TiB
  // blob lies about 4 GiB into its outboard, one of a claimed 2^62 bytes far
  // past what memory or the file system can hold. Neither may be built in
  // memory; the file system may refuse the second.
  for (const std::uint64_t size : {std::uint64_t{1} << 40, std::uint64_t{1} << 62}) {
    SCOPED_TRACE(size);
    const std::uint64_t chunks = size / 1024;
    // Scans the last 4096 numbers below the chunk count and keeps the highest node that the
    // outboard stores. Staying 0 means none was found.
    std::uint64_t node = 0;
    for (std::uint64_t n = chunks - 4096; n < chunks; ++n) {
      if (platform::bao::node_is_persisted(n, size)) node = n;
    }
    ASSERT_NE(node, 0u);
    // A parent pair takes 64 bytes at its pre-order index, so the record ends at 64 times the
    // index plus one, the same sum the batch writer uses to decide where the tree goes.
    const std::uint64_t record_end = 64 * (platform::bao::pre_order_index(node, size) + 1);
    ASSERT_GT(record_end, std::uint64_t{1} << 31);
    // The first byte differs between the two sizes, so the claims do not share file names.
    const Hash hash(std::array<std::uint8_t, 32>{static_cast<std::uint8_t>(size >> 40)});
    std::vector<BaoBatchItem> parents{batch_item::Parent{node, {}, {}}};
    // The optional separates three endings: a throw, such as a failed allocation, leaves it empty;
    // an `IoError` is accepted; an outcome is checked further.
    std::optional<std::expected<BatchOutcome, IoError>> out;
    EXPECT_NO_THROW(out.emplace(partial_file_write_batch(storage::NonExisting{}, parents, Bitfield{size, {}},
                                                         BatchContext{hash, opts_, ds_})));
    ASSERT_TRUE(out);
    if (*out) {
      EXPECT_TRUE(std::holds_alternative<PartialFileStorage>((*out)->storage));
      EXPECT_EQ(fsys::file_size(options::outboard_path(opts_, hash)), record_end);
    }
  }
  // A tree held in memory that such a claim would grow past the inline limit
  // goes to its files before the batch is written.
  const Blob blob = make_blob(100 * 1024);
  // The first group ends at byte 16384, within the inline limit, so this batch is written in the
  // memory form first and the tree stays there after the move.
  auto part = write(storage::NonExisting{}, blob, {0, 16});
  ASSERT_TRUE(std::get<PartialFileStorage>(part.storage).in_memory);
  const std::uint64_t size = std::uint64_t{1} << 40;
  std::uint64_t node = 0;
  for (std::uint64_t n = size / 1024 - 64; n < size / 1024; ++n) {
    if (platform::bao::node_is_persisted(n, size)) node = n;
  }
  std::vector<BaoBatchItem> far{batch_item::Parent{node, {}, {}}};
  // The same hash now comes with a claim of 1 TiB, whose outboard is over the limit, so
  // `make_room_for` moves the tree to files before the far parent is written.
  auto out = partial_file_write_batch(std::move(part.storage), far, Bitfield{size, {}}, BatchContext{blob.hash, opts_, ds_});
  ASSERT_TRUE(out);
  EXPECT_FALSE(std::get<PartialFileStorage>(out->storage).in_memory);
  EXPECT_EQ(fsys::file_size(options::outboard_path(opts_, blob.hash)), 64 * (platform::bao::pre_order_index(node, size) + 1));
  // The far batch has no leaf and so writes no size slot: this file can only come from moving the
  // tree.
  EXPECT_TRUE(fsys::exists(options::sizes_path(opts_, blob.hash)));
}

// Completion needs a folder flush begun after the files it names were made.
// Files this process made carry that moment, files the tree moves to later
// carry the later one, and files found on disk carry none (completing them
// flushes the folder).
TEST_F(BaoFile, FilesCarryWhenTheirNamesWereMade) {
  const Blob blob = make_blob(100 * 1024);
  auto part = write(storage::NonExisting{}, blob, {0, 16});
  auto& partial = std::get<PartialFileStorage>(part.storage);
  ASSERT_TRUE(partial.in_memory);
  ASSERT_TRUE(partial.names_made);
  const std::uint64_t made = partial.names_made->flushes;
  // A folder flush in between raises the count, so the later mark can be told from the first.
  // Without it both could carry the same number.
  ASSERT_TRUE(sync_folder(opts_.data_dir));
  ASSERT_TRUE(tree_to_files(partial, blob.hash, opts_));
  ASSERT_TRUE(partial.names_made);
  EXPECT_GT(partial.names_made->flushes, made);
  // Its tree is on file now, and its completion says so.
  auto done = write(std::move(part.storage), blob, {16});
  ASSERT_TRUE(std::holds_alternative<CompleteStorage>(done.storage));
  EXPECT_FALSE(done.tree_never_on_file);
  auto loaded = bao_file_load(blob.hash, opts_);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->names_made);
}

TEST_F(BaoFile, SyncedBitfieldsLoadBackAndDirtyOnesAreRebuilt) {
  platform::log::testing::CaptureLog log("quay_blobs::store::fs::bao_file=trace");
  const Blob blob = make_blob(100 * 1024 + 7);
  auto first = write(storage::NonExisting{}, blob, {0, 32, 96});
  auto& partial = std::get<PartialFileStorage>(first.storage);
  // A copy, because `partial` refers into `first.storage`, which is replaced below.
  const Bitfield expected = partial.bitfield;
  const auto bitfield_file = options::bitfield_path(opts_, blob.hash);
  // Saving puts the outboard and size record held in memory into their files.
  EXPECT_EQ(files(), (std::vector<std::string>{".data"}));
  ASSERT_TRUE(bao_file_sync(partial, blob.hash, opts_));
  EXPECT_EQ(files(), (std::vector<std::string>{".bitfield", ".data", ".obao4", ".sizes4"}));
  EXPECT_GT(fsys::file_size(bitfield_file), 32u);
  first.storage = storage::Poisoned{};  // closes the files

  auto loaded = bao_file_load(blob.hash, opts_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->bitfield, expected);
  // Loading empties the bitfield file, and an empty one reads as dirty. If the entry is not synced
  // again, the next load rebuilds from the outboard and does not rely on a saved bitfield that
  // later writes may have outdated.
  EXPECT_EQ(fsys::file_size(bitfield_file), 0u);
  EXPECT_FALSE(log.contains("reconstructing"));
  // Saves a full bitfield again, so the first case has something to spoil; the assignment after it
  // drops the loaded entry and its open files.
  ASSERT_TRUE(bao_file_sync(*loaded, blob.hash, opts_));
  loaded = std::unexpected(platform::error::IoError(platform::error::IoErrorKind::Other, "closed"));

  struct Case {
    const char* name;
    std::function<void()> spoil;
    const char* why;
  };
  // "missing" has to come last: loading does not make the file anew, and `resize_file` throws on a
  // file that is not there.
  const std::vector<Case> cases = {
      {"dirty", [&] { fsys::resize_file(bitfield_file, 0); }, "File marked dirty"},
      {"short", [&] { fsys::resize_file(bitfield_file, 31); }, "File too short"},
      {"mismatch", [&] { std::ofstream(bitfield_file, std::ios::binary) << std::string(40, 'x'); }, "Hash mismatch"},
      {"missing", [&] { fsys::remove(bitfield_file); }, "No such file"},
  };
  for (const auto& c : cases) {
    c.spoil();
    // The log gathers over the whole test, so only the difference shows that this load rebuilt
    // exactly once.
    const std::size_t before = log.count("reconstructed range is");
    auto rebuilt = bao_file_load(blob.hash, opts_);
    ASSERT_TRUE(rebuilt) << c.name;
    EXPECT_EQ(rebuilt->bitfield, expected) << c.name;
    EXPECT_TRUE(log.contains(std::string(c.why))) << c.name;
    EXPECT_EQ(log.count("reconstructed range is"), before + 1) << c.name;
    EXPECT_EQ(fsys::exists(bitfield_file), std::string(c.name) != "missing") << c.name;
  }
  EXPECT_TRUE(log.contains("failed to read bitfield for " + blob.hash.to_hex()));
  EXPECT_TRUE(log.contains("reconstructing bitfield from outboard"));
}

TEST_F(BaoFile, APartialEntryWhoseFilesHoldEverythingLoadsComplete) {
  platform::log::testing::CaptureLog log("quay_blobs::store::fs::bao_file=debug");
  // 257 full groups and one byte make 258 groups, so 257 parents of 64 bytes: 16448 bytes of
  // outboard, over the inline limit. The tree therefore goes to its file with the first batch.
  const Blob blob = make_blob(4210689);  // 258 groups: the outboard has a file of its own
  auto first = write(storage::NonExisting{}, blob, {0, 16});
  ASSERT_TRUE(std::holds_alternative<PartialFileStorage>(first.storage));
  // The rest lands on disk, but the entry is dropped before its record says so.
  auto rest = write(std::move(first.storage), blob, {16});
  rest.storage = storage::Poisoned{};
  auto loaded = entry_storage_from_state(blob.hash, EntryState(entry_state::Partial{}), opts_);
  ASSERT_TRUE(std::holds_alternative<CompleteStorage>(loaded.storage));
  // The loader hands back the record to store, since the stored one still says partial.
  ASSERT_TRUE(loaded.store_complete);
  EXPECT_TRUE(std::holds_alternative<dl::Owned>(std::get<entry_state::Complete>(*loaded.store_complete).data_location));
  EXPECT_TRUE(log.contains("File was reconstructed as complete"));

  // One whose outboard was held in memory has only its data on disk: nothing
  // of it can be verified, so it loads as holding nothing and comes again.
  const Blob small = make_blob(40000);
  auto part = write(storage::NonExisting{}, small, {0, 16});
  auto whole = write(std::move(part.storage), small, {16});
  whole.storage = storage::Poisoned{};
  auto reloaded = entry_storage_from_state(small.hash, EntryState(entry_state::Partial{}), opts_);
  ASSERT_TRUE(std::holds_alternative<PartialFileStorage>(reloaded.storage));
  EXPECT_TRUE(std::get<PartialFileStorage>(reloaded.storage).bitfield.ranges.is_empty());
  EXPECT_FALSE(reloaded.store_complete);

  // The empty blob counts as complete without any record. Another hash without one does not exist,
  // even though this blob's files still lie in the folder.
  auto empty = entry_storage_from_state(Hash(platform::blake3::hash({})), std::nullopt, opts_);
  EXPECT_EQ(std::get<CompleteStorage>(empty.storage).size(), 0u);
  EXPECT_TRUE(std::holds_alternative<storage::NonExisting>(entry_storage_from_state(blob.hash, std::nullopt, opts_).storage));
  // An external entry that names no path cannot be opened, so it loads poisoned and the usability
  // check turns it down.
  auto no_path = entry_storage_from_state(blob.hash, EntryState(entry_state::Complete{dl::External{{}, 3}, ol::NotNeeded{}}), opts_);
  EXPECT_TRUE(std::holds_alternative<storage::Poisoned>(no_path.storage));
  EXPECT_FALSE(entry_storage_check_usable(no_path.storage));
}

TEST_F(BaoFile, SizesFileGivesItsLastCompleteSlot) {
  const auto path = opts_.data_dir / "x.sizes4";
  auto f = open_read_write(path);
  ASSERT_TRUE(f);
  EXPECT_EQ(*file_read_exact_at(*f), 0u);
  // Slots are 8 bytes, little-endian. 20 bytes hold slots 0 and 1 whole and half of slot 2, so the
  // answer is slot 1, 0x1234, and the 0xff at byte 16 is passed over.
  std::vector<std::uint8_t> bytes(20, 0);
  bytes[8] = 0x34;
  bytes[9] = 0x12;
  bytes[16] = 0xff;
  ASSERT_TRUE(write_all_at(*f, 0, bytes));
  EXPECT_EQ(*file_read_exact_at(*f), 0x1234u);
  // Asking for more than the file holds gives what is there.
  auto prefix = file_read_prefix_bytes(*f, 100);
  EXPECT_EQ(prefix->size(), 20u);
}

TEST_F(BaoFile, CurrentSizeAndBitfieldAnswerByState) {
  const Blob blob = make_blob(40000);
  struct Case {
    EntryStorage storage;
    std::string want;  // "size/bitfield", or the error kind and words
  };
  // Turns both answers into one string to compare. Where the size fails, the bitfield has to fail
  // too.
  auto text = [](const EntryStorage& s) {
    auto size = bao_file_current_size(s);
    auto bits = bao_file_bitfield(s);
    if (!size) {
      EXPECT_FALSE(bits);
      return std::string(platform::error::io_error_kind_name(size.error().kind())) + ":" + size.error().message();
    }
    return std::to_string(*size) + "/" + protocol::bitfield_debug(*bits);
  };
  std::vector<Case> cases;
  cases.push_back({storage::Initial{}, "Other:initial"});
  cases.push_back({storage::Loading{}, "Other:loading"});
  cases.push_back({storage::Poisoned{}, "Other:poisoned storage"});
  // Complete storage keeps no bitfield, so the answer is built from the data's size.
  cases.push_back({CompleteStorage{Bytes(blob.data), Bytes()}, "40000/" + protocol::bitfield_debug(Bitfield::complete(40000))});
  // A partial entry on file reads its size from its sizes file.
  EntryStorage partial = write(storage::NonExisting{}, blob, {0, 16}).storage;
  ASSERT_TRUE(std::holds_alternative<PartialFileStorage>(partial));
  const std::string partial_bits = protocol::bitfield_debug(std::get<PartialFileStorage>(partial).bitfield);
  cases.push_back({std::move(partial), "40000/" + partial_bits});
  // The same once its outboard and size record are on file.
  EntryStorage on_file = write(storage::NonExisting{}, blob, {0, 16}).storage;
  ASSERT_TRUE(tree_to_files(std::get<PartialFileStorage>(on_file), blob.hash, opts_));
  cases.push_back({std::move(on_file), "40000/" + partial_bits});
  for (const auto& k : cases) EXPECT_EQ(text(k.storage), k.want);
  // Only the kind is checked here, as absence has to be told from the `Other` errors above.
  auto absent = bao_file_current_size(storage::NonExisting{});
  EXPECT_TRUE(!absent && absent.error().kind() == platform::error::IoErrorKind::NotFound);
}

}  // namespace
}  // namespace quay_blobs::store::fs::bao_file
