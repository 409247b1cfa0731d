#include "lumbrel-core/transport/quay/made_store/export.hpp"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "lumbrel-core/blob/testing/blobs.hpp"
#include "lumbrel-core/blob/whole.hpp"
#include "lumbrel-core/disk/testing/fakes.hpp"
#include "lumbrel-core/transport/quay/made_store/checked_groups.hpp"
#include "lumbrel-core/manifest/hashing/hashing.hpp"
#include "platform/fs/testing/temp_dir.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"

namespace lumbrel_core::transport::quay::made_store {
namespace {

using platform::error::IoErrorKind;
using Bytes = std::vector<std::uint8_t>;
namespace eb = quay_blobs::protocol::export_bao;
namespace fs = std::filesystem;
namespace mpsc = platform::runtime::mpsc;
using blob::testing::pattern;
using blob::testing::write_file;

void poke(const fs::path& p, std::uint64_t at) {
  std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
  f.seekg(static_cast<std::streamoff>(at));
  const int was = f.get();
  f.seekp(static_cast<std::streamoff>(at));
  f.put(static_cast<char>(was ^ 0x5a));
}

// One shared file, hashed into its made blob and outboard as the files
// keeper does.
struct Served {
  platform::fs::testing::TempDir dir;
  fs::path file = dir / "shared.bin";
  fs::path outboards = dir / "outboards";
  std::shared_ptr<const blob::BlobCipher> cipher;
  Bytes plain;
  Bytes made;
  Hash hash;
  platform::blake3::Hash plaintext_hash{};

  explicit Served(std::size_t n, std::uint32_t seed = 3) : plain(pattern(n, seed)) {
    cipher = blob::testing::cipher_of(blob::CipherId::XChaCha20Poly1305, 42);
    fs::create_directories(outboards);
    write_file(file, plain);
    auto hashed = manifest::hash_shared_file("shared.bin", file, cipher, nullptr, outboards).value();
    hash = Hash(hashed.entry.hash);
    plaintext_hash = hashed.plaintext_hash;
    made = blob::encrypt_blob(*cipher, plain).value();
  }
  MadeExportInput input() const { return MadeExportInput{file, plain.size(), plaintext_hash, cipher, outboards, {}}; }
  fs::path outboard() const { return manifest::outboard_file_path(outboards, hash.as_bytes()); }
};

struct Exported {
  std::vector<ExportBaoItem> items;
  std::optional<bool> changed;
  std::expected<MadeExportEnd, IoError> end = MadeExportEnd::Sent;

  std::optional<std::string> error() const {
    for (const auto& item : items) {
      if (const auto* e = std::get_if<eb::Error>(&item)) return e->error.message();
    }
    return std::nullopt;
  }
  bool done() const { return !items.empty() && std::holds_alternative<eb::Done>(items.back()); }
  // Each item as text: its kind and what it carries.
  std::vector<std::string> described() const {
    std::vector<std::string> out;
    for (const auto& item : items) {
      if (const auto* z = std::get_if<eb::Size>(&item)) {
        out.push_back("size " + std::to_string(z->size));
      } else if (const auto* p = std::get_if<eb::Parent>(&item)) {
        out.push_back("parent " + p->left.to_hex() + p->right.to_hex());
      } else if (const auto* l = std::get_if<eb::Leaf>(&item)) {
        out.push_back("leaf " + std::to_string(l->offset) + " " + std::string(l->data.span().begin(), l->data.span().end()));
      } else if (const auto* e = std::get_if<eb::Error>(&item)) {
        out.push_back("error " + e->error.message());
      } else {
        out.push_back("done");
      }
    }
    return out;
  }
  std::vector<std::uint64_t> leaf_offsets() const {
    std::vector<std::uint64_t> out;
    for (const auto& item : items) {
      if (const auto* l = std::get_if<eb::Leaf>(&item)) out.push_back(l->offset);
    }
    return out;
  }
};

struct Ended {
  MadeExportEnd end = MadeExportEnd::Sent;
  std::optional<IoError> failure;
  std::optional<bool> changed;
};

asio::awaitable<Ended> export_task(MadeExportInput input, Hash hash, ChunkRanges ranges,
                                   quay_blobs::api::ItemSender<ExportBaoItem> tx) {
  MadeExportSink sink(std::move(tx));
  auto end = co_await made_export_bao(std::move(input), hash, std::move(ranges), sink);
  Ended out;
  if (end) {
    out.end = *end;
  } else {
    out.failure = std::move(end.error());
  }
  out.changed = sink.changed();
  co_return out;
}

// The same export begun on a blocking thread, as the command loop starts it,
// and finished here.
asio::awaitable<Ended> begun_task(MadeExportInput input, Hash hash, ChunkRanges ranges,
                                  quay_blobs::api::ItemSender<ExportBaoItem> tx) {
  const auto runtime = platform::runtime::Handle::current();
  MadeExportSink sink(std::move(tx));
  auto begun = co_await platform::runtime::run_blocking(
      runtime, [&] { return begin_made_export(input, hash, ranges, sink); });
  Ended out;
  if (!begun) {
    out.failure = std::move(begun.error());
  } else if (*begun) {
    out.end = co_await finish_made_export(runtime, std::move(*begun), sink);
  }
  out.changed = sink.changed();
  co_return out;
}

// Collects the export's items; after `keep` items the requester goes away,
// and after `act_after` items `act` runs (the file changes mid-export).
asio::awaitable<Exported> collect(MadeExportInput input, Hash hash, ChunkRanges ranges, std::size_t keep,
                                  std::size_t act_after, std::function<void()> act, std::size_t room = 2,
                                  bool begun = false) {
  auto [tx, rx] = mpsc::channel<ExportBaoItem>(room);
  auto job = platform::runtime::Handle::current().spawn(
      begun ? begun_task(std::move(input), hash, std::move(ranges), std::move(tx))
            : export_task(std::move(input), hash, std::move(ranges), std::move(tx)));
  Exported out;
  {
    auto items = std::move(rx);
    while (out.items.size() < keep) {
      auto item = co_await items.recv();
      if (!item) break;
      out.items.push_back(std::move(*item));
      if (out.items.size() == act_after && act) act();
    }
  }
  Ended ended = co_await job.join();
  if (ended.failure) {
    out.end = std::unexpected(std::move(*ended.failure));
  } else {
    out.end = ended.end;
  }
  out.changed = ended.changed;
  co_return out;
}

platform::runtime::RuntimeOptions two_workers() {
  platform::runtime::RuntimeOptions options;
  options.worker_threads = 2;
  return options;
}

struct ExportTest : ::testing::Test {
  platform::runtime::Runtime rt{two_workers()};

  Exported run(const Served& s, ChunkRanges ranges = ChunkRanges::all(), std::size_t keep = SIZE_MAX,
               std::size_t act_after = 0, std::function<void()> act = {}) {
    return rt.block_on(collect(s.input(), s.hash, std::move(ranges), keep, act_after, std::move(act)));
  }
};

// Every leaf sent is the recorded made blob's bytes at its offset.
void expect_leaves_recorded(const Exported& e, const Bytes& made, const std::string& what) {
  for (const auto& item : e.items) {
    const auto* l = std::get_if<eb::Leaf>(&item);
    if (l == nullptr) continue;
    ASSERT_LE(l->offset + l->data.size(), made.size()) << what;
    EXPECT_TRUE(std::equal(l->data.span().begin(), l->data.span().end(),
                           made.begin() + static_cast<std::ptrdiff_t>(l->offset)))
        << what << ": a byte unlike the recorded blob was sent at " << l->offset;
  }
}

TEST_F(ExportTest, SmallBlobsNeedNoOutboard) {
  // N = 0 makes 37 bytes; N = 16,347 exactly one group (16,384 bytes).
  for (const std::size_t n : {0u, 16'347u}) {
    Served s(n);
    ASSERT_FALSE(fs::exists(s.outboard()));
    const Exported e = run(s);
    ASSERT_TRUE(e.end) << e.end.error().message();
    ASSERT_EQ(e.items.size(), 3u) << n;
    EXPECT_EQ(std::get<eb::Size>(e.items[0]).size, s.made.size());
    const auto& leaf = std::get<eb::Leaf>(e.items[1]);
    EXPECT_EQ(leaf.offset, 0u);
    EXPECT_EQ(Bytes(leaf.data.span().begin(), leaf.data.span().end()), s.made);
    EXPECT_TRUE(e.done());
    EXPECT_FALSE(e.changed.has_value());
  }
  Served one_more(16'348);
  ASSERT_EQ(fs::file_size(one_more.outboard()), 64u);
}

TEST_F(ExportTest, ABegunExportSendsWhatDidNotFitInOrderOnceEach) {
  // Blobs of one group, made whole at once and walked in runs, through
  // streams that take all, some or one of their items at once.
  for (const std::size_t n : {100u, 200'000u, 700'000u}) {
    Served s(n);
    const Exported whole = run(s);
    ASSERT_TRUE(whole.done()) << n;
    for (const std::size_t room : {1u, 5u, 64u}) {
      const Exported e =
          rt.block_on(collect(s.input(), s.hash, ChunkRanges::all(), SIZE_MAX, 0, {}, room, true));
      ASSERT_TRUE(e.end) << n << " " << room;
      EXPECT_TRUE(e.described() == whole.described()) << n << " " << room;
      EXPECT_FALSE(e.changed.has_value());
    }
  }
  // A failure to open comes back with nothing sent.
  Served gone(100'000);
  fs::remove(gone.file);
  const Exported e = rt.block_on(collect(gone.input(), gone.hash, ChunkRanges::all(), SIZE_MAX, 0, {}, 2, true));
  ASSERT_FALSE(e.end);
  EXPECT_EQ(e.end.error().kind(), IoErrorKind::NotFound);
  EXPECT_TRUE(e.items.empty());
}

TEST_F(ExportTest, OpeningFailuresSendNothing) {
  struct Case {
    const char* name;
    std::function<void(const Served&)> harm;
    IoErrorKind kind;
    std::string prefix;
  };
  const Case cases[] = {
      {"file deleted", [](const Served& s) { fs::remove(s.file); }, IoErrorKind::NotFound,
       "its file cannot be opened: "},
      {"file swapped for a folder", [](const Served& s) { fs::remove(s.file), fs::create_directory(s.file); },
       IoErrorKind::InvalidInput, "its file cannot be opened: "},
      {"file swapped for a FIFO", [](const Served& s) { fs::remove(s.file), ::mkfifo(s.file.c_str(), 0600); },
       IoErrorKind::InvalidInput, "its file cannot be opened: "},
      {"no outboard", [](const Served& s) { fs::remove(s.outboard()); }, IoErrorKind::NotFound, ""},
      {"outboard of another length", [](const Served& s) { fs::resize_file(s.outboard(), 64); },
       IoErrorKind::InvalidData, "the outboard is not of its blob's length"},
  };
  for (const Case& c : cases) {
    Served s(100'000);
    c.harm(s);
    const Exported e = run(s);
    ASSERT_FALSE(e.end) << c.name;
    EXPECT_EQ(e.end.error().kind(), c.kind) << c.name;
    EXPECT_TRUE(e.end.error().message().starts_with(c.prefix)) << c.name << ": " << e.end.error().message();
    EXPECT_TRUE(e.items.empty()) << c.name;
    EXPECT_FALSE(e.changed.has_value()) << c.name;
  }
}

TEST_F(ExportTest, AnEmptySelectionReadsNothingAndRangesPastTheEndGetTheLastChunk) {
  Served s(200'000);
  ASSERT_EQ(::truncate(s.file.c_str(), 0), 0);  // any read would fail now
  const Exported none = run(s, ChunkRanges());
  ASSERT_TRUE(none.end);
  ASSERT_EQ(none.items.size(), 2u);
  EXPECT_EQ(std::get<eb::Size>(none.items[0]).size, 200'085u);
  EXPECT_TRUE(none.done());

  write_file(s.file, s.plain);
  const Exported past = run(s, ChunkRanges::from(1'000'000));
  ASSERT_TRUE(past.done()) << past.error().value_or("");
  EXPECT_EQ(past.leaf_offsets(), std::vector<std::uint64_t>{195u * 1024u});
  expect_leaves_recorded(past, s.made, "past the end");
}

TEST_F(ExportTest, AChangedOrShortFileEndsTheStreamAtItsFirstChangedGroup) {
  const std::vector<std::uint64_t> first_groups = {0, 16'384, 32'768, 49'152};
  {
    Served s(200'000);
    ASSERT_EQ(::truncate(s.file.c_str(), 100'000), 0);
    const Exported e = run(s);
    ASSERT_TRUE(e.end);
    EXPECT_EQ(e.leaf_offsets(), first_groups);
    EXPECT_EQ(e.error(), "the file is shorter than recorded");
    EXPECT_EQ(e.changed, false);
  }
  {
    Served s(200'000);
    poke(s.file, 70'000);  // made offset 70,037, in group 4
    const Exported e = run(s);
    ASSERT_TRUE(e.end);
    EXPECT_EQ(e.leaf_offsets(), first_groups);
    EXPECT_EQ(e.error(), platform::bao::EncodeError(platform::bao::EncodeError::LeafHashMismatch{64}).message());
    EXPECT_EQ(e.changed, true);
    expect_leaves_recorded(e, s.made, "one byte at 70,000");
  }
}

TEST_F(ExportTest, ARequesterThatLeavesEndsTheExport) {
  Served s(500'000);
  const Exported e = run(s, ChunkRanges::all(), 1);
  ASSERT_TRUE(e.end);
  EXPECT_EQ(*e.end, MadeExportEnd::RequesterGone);
  EXPECT_FALSE(e.changed.has_value());
}

// An outboard longer than the export reads at once (over 1,024 pairs): every
// pair the walk takes, also after a jump, comes from where it lies, or the
// groups would not check and the stream would end with an error.
TEST_F(ExportTest, ABlobWithALongOutboardIsSentWholeAndInPieces) {
  const Served s(17 << 20);
  const std::uint64_t chunks = (s.made.size() + 1023) / 1024;
  ChunkRanges apart = ChunkRanges::range(16, 32);
  apart |= ChunkRanges::range(chunks - 40, chunks - 20);
  const std::pair<const char*, ChunkRanges> asks[] = {
      {"whole", ChunkRanges::all()},
      {"the end", ChunkRanges::from(chunks - 100)},
      {"two pieces far apart", apart},
  };
  for (const auto& [what, ranges] : asks) {
    const Exported e = run(s, ranges);
    ASSERT_TRUE(e.end) << what;
    EXPECT_TRUE(e.done()) << what << ": " << e.error().value_or("");
    EXPECT_FALSE(e.leaf_offsets().empty()) << what;
    expect_leaves_recorded(e, s.made, what);
  }
}

// No byte unlike the recorded blob ever leaves, whatever changed in the file
// and whatever was asked: for a blob made whole at once and for one made in
// runs sealed ahead.
TEST_F(ExportTest, NoChangedByteIsEverSent) {
  struct Change {
    const char* name;
    std::function<void(const Served&, std::size_t)> apply;
    bool mid_export = false;
  };
  const Change changes[] = {
      {"a byte in chunk 0", [](const Served& s, std::size_t) { poke(s.file, 100); }},
      {"a byte at 70,000", [](const Served& s, std::size_t) { poke(s.file, 70'000); }},
      {"the last byte", [](const Served& s, std::size_t n) { poke(s.file, n - 1); }},
      {"grown", [](const Served& s, std::size_t n) { Bytes b = s.plain; b.resize(n + 5000, 1); write_file(s.file, b); }},
      {"shrunk", [](const Served& s, std::size_t n) { ASSERT_EQ(::truncate(s.file.c_str(), n - 1000), 0); }},
      {"rewritten at the same size", [](const Served& s, std::size_t n) { write_file(s.file, pattern(n, 77)); }},
      {"rewritten while the export runs", [](const Served& s, std::size_t n) { write_file(s.file, pattern(n, 78)); },
       true},
  };
  struct Ask {
    const char* name;
    ChunkRanges ranges;
  };
  const Ask asks[] = {
      {"whole", ChunkRanges::all()},
      {"one chunk", ChunkRanges::range(68, 69)},
      {"part of a group", ChunkRanges::range(66, 71)},
      {"past the end", ChunkRanges::from(100'000)},
  };
  for (const std::size_t n : {std::size_t{300'000}, std::size_t{2'500'000}}) {
    for (const Change& c : changes) {
      for (const Ask& a : asks) {
        Served s(n);
        const std::string what = std::to_string(n) + " bytes, " + c.name + " / " + a.name;
        const auto harm = [&] { c.apply(s, n); };
        const Exported e = c.mid_export ? run(s, a.ranges, SIZE_MAX, 3, harm) : (harm(), run(s, a.ranges));
        ASSERT_TRUE(e.end) << what << ": " << e.end.error().message();
        expect_leaves_recorded(e, s.made, what);
        // The stream ends with done, or with an error item that set the flag.
        EXPECT_TRUE(e.done() || (e.error() && e.changed.has_value())) << what;
        if (std::string(c.name) == "grown") {
          EXPECT_TRUE(e.done()) << what;
        }
      }
    }
  }
}

}  // namespace
}  // namespace lumbrel_core::transport::quay::made_store

namespace lumbrel_core::transport::quay::made_store {
namespace {

std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// 16 streams of each of 64 readers ask for a whole 32 MiB file and take
// nothing: the exports hold what their streams hold, one group each beyond
// that, and the process's read-ahead, however long they stall. Once the
// requesters go, every export ends and the read-ahead is whole again.
// A file's groups are kept only once its change time is settled: waits for
// that state of `file`.
void wait_until_settled(const Served& s) {
  auto opened = blob::open_regular_file(s.file).value();
  while (!made_file_key(opened.file.fd(), s.hash, s.made.size())) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Reads of the file refused as those of a stopped sharing are: an export that
// succeeds with it read nothing of its file.
MadeExportInput reads_refused(MadeExportInput input) {
  auto turns = std::make_shared<disk::DiskTurns>(disk::DiskId(), std::make_shared<disk::testing::FakeSteadyClock>(),
                                                 std::make_shared<disk::testing::FakeDiskCounters>());
  disk::DiskTurnRunner runner{std::make_shared<disk::TurnHolder>(turns), std::make_shared<std::atomic<bool>>(true)};
  input.open_on_disk = [runner](blob::MadeBlobReader reader,
                                const fs::path&) -> std::expected<blob::MadeBlobReader, IoError> {
    reader.attach_turns(runner);
    return reader;
  };
  return input;
}

TEST_F(ExportTest, GroupsCheckedOnceAreSentAgainWithoutReadingTheFile) {
  struct Case {
    const char* name;
    std::size_t size;
    ChunkRanges first, again;
  };
  // One group; a small blob made whole; a long one sealed ahead, again in part.
  const Case cases[] = {
      {"one group", 5'000, ChunkRanges::all(), ChunkRanges::all()},
      {"made whole", 300'000, ChunkRanges::all(), ChunkRanges::all()},
      {"sealed ahead", 3'000'000, ChunkRanges::all(), ChunkRanges::range(16, 1024)},
  };
  for (const auto& c : cases) {
    Served s(c.size, 77);
    wait_until_settled(s);
    const Exported refused = rt.block_on(collect(reads_refused(s.input()), s.hash, c.first, SIZE_MAX, 0, {}));
    EXPECT_FALSE(refused.done()) << c.name;
    const Exported first = rt.block_on(collect(s.input(), s.hash, c.first, SIZE_MAX, 0, {}));
    ASSERT_TRUE(first.done()) << c.name << ": " << first.error().value_or("");
    const Exported again = rt.block_on(collect(reads_refused(s.input()), s.hash, c.again, SIZE_MAX, 0, {}));
    ASSERT_TRUE(again.done()) << c.name << ": " << again.error().value_or("");
    expect_leaves_recorded(again, s.made, c.name);
    const Exported plain = rt.block_on(collect(s.input(), s.hash, c.again, SIZE_MAX, 0, {}));
    EXPECT_TRUE(again.described() == plain.described()) << c.name;
    // A change moves the file's stamp: it is read, and checked, again.
    poke(s.file, c.size / 4);
    const Exported changed = run(s, c.again);
    EXPECT_FALSE(changed.done()) << c.name;
    EXPECT_EQ(changed.changed, std::optional<bool>(true)) << c.name;
  }
}

// What this process has read so far, of every file.
std::uint64_t bytes_read() {
  std::ifstream io("/proc/self/io");
  std::string name;
  std::uint64_t value = 0;
  while (io >> name >> value) {
    if (name == "rchar:") return value;
  }
  return 0;
}

// Receivers that fetch in step: exports of one file that all start at once
// read its bytes about once between them (not once each), and each sends the
// recorded blob.
TEST_F(ExportTest, ExportsSideBySideReadTheFileOnceBetweenThem) {
  struct Case {
    const char* name;
    std::size_t size;
  };
  const Case cases[] = {{"made whole", 400'000}, {"sealed ahead", 6'000'000}};
  constexpr std::size_t exports = 8;
  for (const auto& c : cases) {
    Served s(c.size, 91);
    wait_until_settled(s);
    // Each export opens the file, then waits for all the others to have
    // opened it before it reads any of it.
    auto opened = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(exports));
    MadeExportInput input = s.input();
    input.open_on_disk = [opened](blob::MadeBlobReader reader,
                                  const fs::path&) -> std::expected<blob::MadeBlobReader, IoError> {
      opened->arrive_and_wait();
      return reader;
    };
    const std::uint64_t before = bytes_read();
    const std::vector<Exported> got = rt.block_on([&]() -> asio::awaitable<std::vector<Exported>> {
      std::vector<platform::runtime::JoinHandle<Exported>> jobs;
      for (std::size_t i = 0; i < exports; ++i) {
        jobs.push_back(platform::runtime::Handle::current().spawn(
            collect(input, s.hash, ChunkRanges::all(), SIZE_MAX, 0, {})));
      }
      std::vector<Exported> out;
      for (auto& job : jobs) out.push_back(co_await job.join());
      co_return out;
    }());
    const std::uint64_t read = bytes_read() - before;
    for (const auto& e : got) {
      ASSERT_TRUE(e.done()) << c.name << ": " << e.error().value_or("");
      expect_leaves_recorded(e, s.made, c.name);
      EXPECT_TRUE(e.described() == got.front().described()) << c.name;
    }
    // Besides the file: each export reads the outboard.
    const std::uint64_t outboards = exports * fs::file_size(s.outboard());
    EXPECT_LE(read, s.plain.size() + s.plain.size() / 8 + outboards)
        << c.name << ": " << read << " bytes read for a file of " << s.plain.size();
  }
}

TEST_F(ExportTest, StalledRequestersHoldNoMoreThanTheReadAheadBudget) {
  Served s(32u << 20);
  constexpr std::size_t exports = 16 * 64;
  constexpr std::size_t stream_items = 2;  // what each requester's stream holds
  rt.block_on([&]() -> asio::awaitable<void> {
    const std::uint64_t before = resident_bytes();
    std::vector<mpsc::Receiver<ExportBaoItem>> requesters;
    std::vector<platform::runtime::JoinHandle<Ended>> jobs;
    for (std::size_t i = 0; i < exports; ++i) {
      auto [tx, rx] = mpsc::channel<ExportBaoItem>(stream_items);
      jobs.push_back(platform::runtime::Handle::current().spawn(
          export_task(s.input(), s.hash, ChunkRanges::all(), std::move(tx))));
      requesters.push_back(std::move(rx));
    }
    co_await platform::runtime::sleep(std::chrono::seconds(3));
    const std::uint64_t held = resident_bytes() - std::min(before, resident_bytes());
    const std::uint64_t buffers = exports * stream_items * single_group_size;
    const std::uint64_t groups = exports * single_group_size;
    std::printf("stalled exports: %zu\nread-ahead budget: %llu MiB\nstreams' buffers: %llu MiB\n"
                "one group each: %llu MiB\nresident memory raised by: %llu MiB\n",
                exports, static_cast<unsigned long long>(read_ahead_budget_bytes >> 20),
                static_cast<unsigned long long>(buffers >> 20), static_cast<unsigned long long>(groups >> 20),
                static_cast<unsigned long long>(held >> 20));
    // Beyond those: the runtime's and the allocator's own, and each export's
    // few bookkeeping bytes.
    EXPECT_LE(held, read_ahead_budget_bytes + buffers + groups + (64u << 20));
    requesters.clear();
    for (auto& job : jobs) {
      const Ended ended = co_await job.join();
      EXPECT_EQ(ended.end, MadeExportEnd::RequesterGone);
    }
    EXPECT_EQ(read_ahead_budget().left(), read_ahead_budget_bytes);
  }());
}

// A stretch's runs are as long as its part of the read-ahead allows: shorter
// when many exports share it, or when little is left, and one group at a time
// with none left. The recorded blob every way, and all of it given back.
TEST_F(ExportTest, ShortOrNoReadAheadStillSendsTheRecordedBlob) {
  struct Case {
    const char* name;
    std::size_t others;  // exports sharing the budget beside this one
    std::uint64_t left;
  };
  const Case cases[] = {{"shared by sixteen", 15, read_ahead_budget_bytes},
                        {"little left", 1, 1u << 20},
                        {"none left", 1, 0}};
  std::uint32_t seed = 40;
  for (const auto& c : cases) {
    Served s(6'000'000, ++seed);
    ReadAheadBudget& budget = read_ahead_budget();
    std::vector<std::unique_ptr<ReadAheadBudget::Share>> others;
    for (std::size_t i = 0; i < c.others; ++i) others.push_back(std::make_unique<ReadAheadBudget::Share>(budget));
    if (c.left < budget.left()) {
      ASSERT_TRUE(budget.try_take(*others.front(), budget.left() - c.left)) << c.name;
    }
    const Exported e = run(s);
    ASSERT_TRUE(e.done()) << c.name << ": " << e.error().value_or("");
    expect_leaves_recorded(e, s.made, c.name);
    EXPECT_EQ(budget.left(), c.left) << c.name;
    budget.give(*others.front(), others.front()->held());
    EXPECT_EQ(budget.left(), read_ahead_budget_bytes) << c.name;
  }
}

// Many small blobs each begin with a group at made offset 0: as long as what
// they hold fits the budget well, every one stays for the exports after it.
TEST(CheckedGroupsTest, TheFirstGroupsOfManySmallBlobsAreAllKept) {
  constexpr std::size_t group = 16'384;
  constexpr std::size_t blobs = 64;
  CheckedGroups groups(4 * blobs * group);
  std::vector<MadeFileKey> keys;
  for (std::size_t i = 0; i < blobs; ++i) {
    const auto bytes = pattern(32, static_cast<std::uint32_t>(i));
    const MadeFileKey key{quay_blobs::hash::Hash::of(bytes), 10'000, 1, {10'000, 5, 5, 100 + i}};
    groups.keep(key, 0, std::make_shared<const std::vector<std::uint8_t>>(group, std::uint8_t(i)));
    keys.push_back(key);
  }
  std::size_t held = 0;
  for (const auto& key : keys) held += groups.holds(key, 0) ? 1 : 0;
  EXPECT_EQ(held, blobs);
  EXPECT_EQ(groups.held_bytes(), blobs * group);
}

// Receivers walk one blob in step, some behind the first: a group is found
// by the one behind for as long as fewer groups were kept since it than the
// budget holds, however often the groups between were found meanwhile.
TEST(CheckedGroupsTest, AWalkBehindFindsWhatTheFirstKeptWithinTheBudget) {
  constexpr std::size_t group = 1'024;
  constexpr std::size_t budget = 800;  // groups
  constexpr std::size_t behind = 450;
  CheckedGroups groups(budget * group);
  const auto bytes = pattern(32, 9);
  const MadeFileKey key{quay_blobs::hash::Hash::of(bytes), 4'000'000, 1, {4'000'000, 5, 5, 77}};
  std::size_t missed = 0;
  for (std::size_t i = 0; i < 2'000; ++i) {
    groups.keep(key, i * group, std::make_shared<const std::vector<std::uint8_t>>(group, std::uint8_t(i)));
    if (i >= behind && !groups.find(key, (i - behind) * group, group)) ++missed;
  }
  EXPECT_EQ(missed, 0u);
}

// Buffers handed out again for smaller blobs keep the room of the largest
// they held: what the kept groups hold in memory stays within the budget,
// whatever their sizes say.
TEST(CheckedGroupsTest, TheBudgetBoundsTheRoomTheKeptBuffersHold) {
  constexpr std::size_t room = 16'384;
  constexpr std::size_t budget = 64 * room;
  CheckedGroups groups(budget);
  std::vector<std::weak_ptr<const std::vector<std::uint8_t>>> kept;
  for (std::uint32_t i = 0; i < 512; ++i) {
    auto reused = std::make_shared<std::vector<std::uint8_t>>(room, std::uint8_t(i));
    reused->resize(1'024 + i % 7);
    const auto bytes = pattern(32, i);
    const MadeFileKey key{quay_blobs::hash::Hash::of(bytes), reused->size(), 1, {reused->size(), 5, 5, 300 + i}};
    kept.push_back(reused);
    groups.keep(key, 0, std::move(reused));
  }
  std::size_t held = 0;
  for (const auto& w : kept) {
    if (auto b = w.lock()) held += b->capacity();
  }
  EXPECT_GT(held, 0u);
  EXPECT_LE(held, budget);
  EXPECT_EQ(groups.held_bytes(), held);
}

// Exports whose requesters stall keep what they took; they must leave the
// read-ahead of the others alone. Each share takes runs until refused and
// keeps them; then one more export comes.
TEST(ReadAheadBudgetTest, ExportsThatKeepWhatTheyTookLeaveTheNextOneItsRun) {
  constexpr std::uint64_t mib = 1ull << 20;
  constexpr std::uint64_t run = 2 * mib;
  struct Case {
    std::size_t stalled;
    std::uint64_t most_each;  // what one of them may hold
  };
  const Case cases[] = {{1, 62 * mib}, {7, 8 * mib}, {16, 4 * mib}, {31, 2 * mib}};
  for (const auto& c : cases) {
    ReadAheadBudget budget(64 * mib, run);
    std::vector<std::unique_ptr<ReadAheadBudget::Share>> stalled;
    for (std::size_t i = 0; i < c.stalled; ++i) stalled.push_back(std::make_unique<ReadAheadBudget::Share>(budget));
    for (auto& s : stalled) {
      while (budget.try_take(*s, run)) {
      }
      EXPECT_GE(s->held(), run) << c.stalled;
      EXPECT_LE(s->held(), c.most_each) << c.stalled;
    }
    ReadAheadBudget::Share next(budget);
    EXPECT_TRUE(budget.try_take(next, run)) << c.stalled << " stalled, " << budget.left() << " bytes left";
    std::uint64_t held = next.held();
    for (auto& s : stalled) held += s->held();
    EXPECT_EQ(held + budget.left(), 64 * mib) << c.stalled;
    budget.give(next, run);
    for (auto& s : stalled) budget.give(*s, s->held());
    EXPECT_EQ(budget.left(), 64 * mib) << c.stalled;
  }
}

}  // namespace
}  // namespace lumbrel_core::transport::quay::made_store
