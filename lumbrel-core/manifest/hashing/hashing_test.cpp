/*
 * Checks that hashing a shared file gives the same blob hash, plaintext hash and outboard however
 * the work is done: by one thread, by a crew, or from two copies already in memory. A test writes
 * seeded bytes into a temporary folder, hashes them through the manifest functions and compares
 * the result with a reference made another way. A cipher wrapper and a read pacer alter the file
 * in the middle of hashing, so that the refusal of changed content can be tested. Further tests
 * cover which files are refused and which outboards clearing removes.
 */
#include "lumbrel-core/manifest/hashing/hashing.hpp"
#include "lumbrel-core/manifest/hashing/parallel.hpp"

#include <sys/file.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <random>

#include "lumbrel-core/blob/whole.hpp"
#include "platform/bao/outboard.hpp"
#include "platform/crypto/random.hpp"
#include "platform/fs/testing/temp_dir.hpp"

namespace lumbrel_core::manifest {
namespace {

namespace fs = std::filesystem;

class Hashing : public ::testing::Test {
 protected:
  void SetUp() override {
    // The key is new for each test, so blob hashes differ from run to run. Tests therefore compare
    // against a blob made with this same cipher, not against fixed hashes.
    cipher_ = blob::make_blob_cipher(blob::CipherId::XChaCha20Poly1305, platform::crypto::random_secret<32>());
  }

  // The bytes depend on the seed alone, so one seed with a shorter length gives a prefix of the
  // longer file. An existing file of that name is replaced. The stream is a temporary, closed and
  // flushed before the path is returned.
  fs::path write(const std::string& name, std::size_t len, std::uint32_t seed = 1) {
    std::vector<char> data(len);
    std::mt19937 rng(seed);
    for (char& c : data) c = static_cast<char>(rng());
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(len));
    return p;
  }
  // A file that cannot be opened reads as empty, so check that it exists where a missing file must
  // not pass for an empty one.
  std::vector<std::uint8_t> read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // A missing folder counts as 0, so a test for "nothing left" holds whether or not the refused
  // run had created the folder.
  std::size_t count_files(const fs::path& d) {
    if (!fs::exists(d)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(d), fs::directory_iterator()));
  }

  platform::fs::testing::TempDir tmp_;
  // Initialised from `tmp_`, so it must stay declared after it.
  fs::path dir_ = tmp_.path();
  std::shared_ptr<const blob::BlobCipher> cipher_;
};

TEST_F(Hashing, SizesAndOutboards) {
  const fs::path obs = outboards_dir(dir_ / "cache");
  struct Case {
    std::size_t plain;
    std::uint64_t blob;
    std::uint64_t outboard;  // 0: no file
  };
  // Header and one tag add 37 bytes here. The outboard holds one 64-byte parent record fewer than
  // there are 16 KiB groups: 16,347 + 37 = 16,384 is one group and has no file, one byte more
  // makes two groups and 64 bytes, and three full groups make 128.
  const Case cases[] = {{0, 37, 0}, {16'347, 16'384, 0}, {16'348, 16'385, 64}, {3 * 16'384 - 37, 3 * 16'384, 128}};
  for (const Case& c : cases) {
    const fs::path f = write(std::to_string(c.plain), c.plain);
    auto r = hash_shared_file("dir/f", f, cipher_, nullptr, obs);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->entry.path, "dir/f");
    EXPECT_EQ(r->entry.size, c.plain);
    const auto plain = read(f);
    EXPECT_EQ(r->plaintext_hash, platform::blake3::hash(plain));
    // The same blob, made in memory, has this hash and length.
    auto made = blob::encrypt_blob(*cipher_, plain).value();
    EXPECT_EQ(made.size(), c.blob);
    EXPECT_EQ(r->entry.hash, platform::blake3::hash(made));
    const fs::path ob = outboard_file_path(obs, r->entry.hash);
    if (c.outboard == 0) {
      EXPECT_FALSE(fs::exists(ob)) << c.plain;
    } else {
      ASSERT_TRUE(fs::exists(ob)) << c.plain;
      EXPECT_EQ(fs::file_size(ob), c.outboard);
      const auto want = platform::bao::compute_outboard(made);
      EXPECT_EQ(read(ob), want.data);
      EXPECT_TRUE(check_outboard_length(obs, r->entry.hash, c.blob));
      // One more group would need one more 64-byte record, so the same file no longer fits the
      // claimed blob length.
      auto off = check_outboard_length(obs, r->entry.hash, c.blob + 16'384);
      ASSERT_FALSE(off);
      EXPECT_EQ(off.error().message(), "the outboard is not of its blob's length");
    }
  }
  // No temporary outboard stays behind.
  for (const auto& e : fs::directory_iterator(obs)) EXPECT_TRUE(e.path().string().ends_with(".obao"));
}

TEST_F(Hashing, SameFileTwiceKeepsTheFirstOutboard) {
  const fs::path obs = dir_ / "outboards";
  const fs::path f = write("big", 100'000);
  auto a = hash_shared_file("big", f, cipher_, nullptr, obs).value();
  const fs::path ob = outboard_file_path(obs, a.entry.hash);
  struct stat before {};
  ASSERT_EQ(::stat(ob.c_str(), &before), 0);
  auto b = hash_shared_file("big", f, cipher_, nullptr, obs).value();
  EXPECT_EQ(a.entry.hash, b.entry.hash);
  struct stat after {};
  ASSERT_EQ(::stat(ob.c_str(), &after), 0);
  // An equal inode shows that the second run did not rename a new file over the first; equal
  // contents alone would not tell.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(count_files(obs), 1u);
}

// A plaintext source that grows between the two passes, as a file being
// appended to: the second pass sees other bytes than the first hashed.
TEST_F(Hashing, ChangedBetweenPassesIsRefusedAndLeavesNothing) {
  const fs::path obs = dir_ / "outboards";
  const fs::path f = write("grow", 200'000);
  // A FIFO-free way to change the file mid-hash: a cipher wrapper that
  // appends to the file when the first chunk is sealed.
  struct Appending final : blob::BlobCipher {
    std::shared_ptr<const blob::BlobCipher> inner;
    fs::path file;
    // Mutable because sealing is a const method. It limits the change to one append.
    mutable bool done = false;
    std::uint8_t id() const override { return inner->id(); }
    std::size_t nonce_prefix_len() const override { return inner->nonce_prefix_len(); }
    std::size_t tag_len() const override { return inner->tag_len(); }
    std::vector<std::uint8_t> nonce_prefix(const platform::blake3::Hash& h) const override {
      return inner->nonce_prefix(h);
    }
    std::expected<void, blob::BlobFormatError> encrypt_chunk_into(const blob::BlobHeader& h, std::uint32_t i, bool last,
                                                                  std::span<const std::uint8_t> p,
                                                                  std::span<std::uint8_t> out) const override {
      // Sealing needs the plaintext hash for its header, so by the first sealed chunk the first
      // pass is over and the append falls into the second.
      if (!done) {
        done = true;
        std::ofstream(file, std::ios::binary | std::ios::app) << "more";
      }
      return inner->encrypt_chunk_into(h, i, last, p, out);
    }
    std::expected<void, blob::BlobFormatError> decrypt_chunk_into(const blob::BlobHeader& h, std::uint32_t i, bool last,
                                                                  std::span<const std::uint8_t> s,
                                                                  std::span<std::uint8_t> out) const override {
      return inner->decrypt_chunk_into(h, i, last, s, out);
    }
  };
  auto appending = std::make_shared<Appending>();
  appending->inner = cipher_;
  appending->file = f;
  auto r = hash_shared_file("grow", f, appending, nullptr, obs);
  ASSERT_FALSE(r);
  const auto* b = r.error().get_if<ManifestError::Blob>();
  ASSERT_NE(b, nullptr) << r.error().message();
  EXPECT_TRUE(b->source.is<blob::BlobFormatError::PlaintextChanged>());
  EXPECT_TRUE(r.error().message().starts_with("cannot encrypt " + f.string() + ": ")) << r.error().message();
  EXPECT_EQ(count_files(obs), 0u);
}

TEST_F(Hashing, RefusesWhatIsNotARegularFile) {
  const fs::path target = write("target", 10);
  fs::create_symlink(target, dir_ / "link");
  // The link points to a good regular file, so its refusal is due to the link itself. Opening a
  // FIFO for reading normally blocks until a writer comes, so an implementation that did so would
  // hang here, not fail.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  for (const char* name : {"link", "fifo", "missing"}) {
    auto r = hash_shared_file(name, dir_ / name, cipher_, nullptr, std::nullopt);
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().is<ManifestError::Io>()) << name;
  }
  EXPECT_EQ(hash_shared_file("missing", dir_ / "missing", cipher_, nullptr, std::nullopt)
                .error().get_if<ManifestError::Io>()->source.kind(),
            platform::error::IoErrorKind::NotFound);
}

TEST_F(Hashing, FilesEqualAndClearing) {
  // `c` has the length of `a` but other bytes. `d` is `a` without its last byte, so a comparison
  // that stopped at the end of the shorter file would call them equal; both argument orders are
  // tried for that reason.
  const fs::path a = write("a", 70'000, 1), b = write("b", 70'000, 1), c = write("c", 70'000, 2),
                 d = write("d", 69'999, 1);
  EXPECT_TRUE(files_equal(a, b));
  EXPECT_FALSE(files_equal(a, c));
  EXPECT_FALSE(files_equal(a, d));
  EXPECT_FALSE(files_equal(d, a));
  EXPECT_FALSE(files_equal(a, dir_ / "missing"));

  const fs::path obs = dir_ / "outboards";
  EXPECT_TRUE(remove_old_outboards(obs, {}));  // missing folder
  fs::create_directories(obs);
  Hash keep, drop;
  keep.fill(0xAB);
  drop.fill(0xCD);
  // Besides the two outboards named by a hash, there is one whose name is no hash and a temporary
  // one that nobody holds locked. Clearing must remove both of these along with `drop`.
  for (const fs::path& p : {outboard_file_path(obs, keep), outboard_file_path(obs, drop), obs / "notes.obao",
                            obs / ".0123456789abcdef.obao.partial"}) {
    std::ofstream(p) << "x";
  }
  EXPECT_TRUE(remove_old_outboards(obs, HashSet{keep}));
  EXPECT_EQ(count_files(obs), 1u);
  EXPECT_TRUE(fs::exists(outboard_file_path(obs, keep)));
  EXPECT_TRUE(remove_old_outboards(obs, {}));
  EXPECT_EQ(count_files(obs), 0u);
}

TEST_F(Hashing, ClearingLeavesATemporaryOutboardBeingWrittenAlone) {
  const fs::path obs = dir_ / "outboards";
  fs::create_directories(obs);
  const fs::path writing = obs / ".00112233445566ff.obao.partial";
  std::ofstream(writing) << "half";
  // A making step holds its temporary outboard locked until it is renamed.
  auto maker = platform::fs::open_no_follow(writing, {.access = platform::fs::Access::ReadWrite});
  ASSERT_TRUE(maker);
  // An flock belongs to the open file description, so it also conflicts with a second open in this
  // same process; one test can thus play both maker and clearer. LOCK_NB turns an unexpected
  // holder into a failure instead of a wait.
  ASSERT_EQ(::flock(maker->fd(), LOCK_EX | LOCK_NB), 0);
  EXPECT_TRUE(remove_old_outboards(obs, {}));
  EXPECT_TRUE(fs::exists(writing));
  // Once the maker has let go, it is a leftover like any other.
  maker->close();
  EXPECT_TRUE(remove_old_outboards(obs, {}));
  EXPECT_FALSE(fs::exists(writing));

  // A real make of a multi-group blob ends with its outboard in place and no temporary file.
  const fs::path big = write("big", 100'000, 3);
  auto made = hash_shared_file("big", big, cipher_, nullptr, obs);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(fs::exists(outboard_file_path(obs, made->entry.hash)));
  EXPECT_EQ(count_files(obs), 1u);
}

// Shared out over threads (several parts per read, a short last piece), or
// made from two copies read by the caller: the one-thread result.
TEST_F(Hashing, SharedOutOrFromCopiesGivesTheOneThreadResult) {
  parallel::Tuning wide;
  wide.parallel_from = 0;
  // Two 1 MiB parts per read.
  wide.piece = 2u << 20;
  wide.threads = 3;
  // Groups folded into whole subtrees four at a time, as a long file's are.
  parallel::Tuning folded = wide;
  folded.piece = 1u << 20;
  // Four groups are 64 KiB of blob. The longest file below makes 257 groups: 64 subtrees of four
  // are folded and the last group is held on its own until the root is made.
  folded.held_groups = 4;
  parallel::Tuning narrow;
  narrow.threads = 1;
  const auto none = blob::make_blob_cipher(blob::CipherId::None, platform::crypto::random_secret<32>());
  for (const auto& cipher : {cipher_, none}) {
    // Lengths sit at the edges of the units used. Up to 1 MiB the plaintext is a single part and
    // is hashed directly; one byte more gives two chaining values to merge. With 2 MiB pieces, 3
    // MiB + 12,345 ends in a piece of one full and one short part, and 4 MiB + 1 in a piece of one
    // byte.
    for (const std::size_t len : {std::size_t{0}, std::size_t{16'348}, std::size_t{40'000}, std::size_t{65'536},
                                  std::size_t{65'537}, std::size_t{(1u << 20) - 1}, std::size_t{1u << 20},
                                  std::size_t{(1u << 20) + 1}, std::size_t{2u << 20}, std::size_t{(3u << 20) + 12'345},
                                  std::size_t{(4u << 20) + 1}}) {
      const fs::path file = write("f", len, static_cast<std::uint32_t>(len));
      // Opens the file afresh for each run, since the handle is moved into the call and reading
      // advances its offset.
      const auto run = [&](const parallel::Tuning& t, const std::optional<fs::path>& folder) {
        auto opened = platform::fs::open_no_follow(file, {});
        EXPECT_TRUE(opened);
        return hash_open_file("f", std::move(*opened), file, cipher, nullptr, folder, t);
      };
      const std::vector<std::uint8_t> bytes = read(file);
      struct stat st {};
      // Entries are compared whole below, so the run from copies must be given this file's own
      // modification time.
      ASSERT_EQ(::stat(file.c_str(), &st), 0);
      const auto copies = [&](const std::optional<fs::path>& folder) {
        return hash_file_copies("f", file, static_cast<std::uint64_t>(st.st_mtim.tv_sec), bytes, bytes, *cipher,
                                folder);
      };
      // The folders are reused for all lengths and both ciphers; outboards are named by blob hash,
      // so different blobs do not collide.
      const auto one = run(narrow, dir_ / "one");
      for (const auto& [made, folder] : {std::pair{run(wide, dir_ / "many"), "many"}, {run(folded, dir_ / "folded"), "folded"},
                                         {copies(dir_ / "copies"), "copies"}}) {
        ASSERT_TRUE(one && made) << len << " " << folder;
        EXPECT_EQ(made->entry, one->entry) << len << " " << folder;
        EXPECT_EQ(made->plaintext_hash, one->plaintext_hash) << len << " " << folder;
        // Compared first because a blob of one group has no outboard in either folder, and `read`
        // would give two empty results for missing files.
        EXPECT_EQ(fs::exists(outboard_file_path(dir_ / folder, made->entry.hash)),
                  fs::exists(outboard_file_path(dir_ / "one", one->entry.hash)))
            << len << " " << folder;
        if (fs::exists(outboard_file_path(dir_ / "one", one->entry.hash))) {
          EXPECT_EQ(read(outboard_file_path(dir_ / folder, made->entry.hash)),
                    read(outboard_file_path(dir_ / "one", one->entry.hash)))
              << len << " " << folder;
        }
      }
      // Without an outboards folder: the same blob hash.
      EXPECT_EQ(run(wide, std::nullopt)->entry.hash, one->entry.hash) << len;
      EXPECT_EQ(copies(std::nullopt)->entry.hash, one->entry.hash) << len;
    }
  }
}

// A file with holes, shared out (its holes read as zeros without reading
// them), gives what its bytes give, read by the caller.
TEST_F(Hashing, AFileWithHolesSharedOutGivesTheResultOfItsBytes) {
  parallel::Tuning wide;
  wide.parallel_from = 0;
  wide.piece = 2u << 20;
  wide.threads = 3;
  // The data starts at 2 MiB + 10, so both parts of the first piece are holes, the next part must
  // really be read, and what follows is hole again. The first length ends in a 5-byte hole,
  // shorter than a part; the second ends exactly on a piece boundary.
  for (const std::uint64_t len : {std::uint64_t{(6u << 20) + 5}, std::uint64_t{4u << 20}}) {
    const fs::path file = dir_ / ("holes-" + std::to_string(len));
    {
      std::ofstream(file, std::ios::binary).close();
      fs::resize_file(file, len);
      // Opened for both reading and writing because writing alone would truncate the file and lose
      // the holes. The enclosing block closes the stream before the file is read back.
      std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
      out.seekp((2 << 20) + 10);
      const std::string data(100'000, 'd');
      out.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    const std::vector<std::uint8_t> bytes = read(file);
    ASSERT_EQ(bytes.size(), len);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    auto opened = platform::fs::open_no_follow(file, {});
    ASSERT_TRUE(opened);
    const auto made = hash_open_file("f", std::move(*opened), file, cipher_, nullptr, dir_ / "wide", wide);
    const auto copies = hash_file_copies("f", file, static_cast<std::uint64_t>(st.st_mtim.tv_sec), bytes, bytes,
                                         *cipher_, dir_ / "copies");
    ASSERT_TRUE(made && copies) << len;
    EXPECT_EQ(made->entry, copies->entry) << len;
    EXPECT_EQ(made->plaintext_hash, copies->plaintext_hash) << len;
    EXPECT_EQ(read(outboard_file_path(dir_ / "wide", made->entry.hash)),
              read(outboard_file_path(dir_ / "copies", copies->entry.hash)))
        << len;
  }
}

TEST_F(Hashing, CopiesThatDifferAreRefusedAndLeaveNothing) {
  const std::vector<std::uint8_t> a(100'000, 7);
  std::vector<std::uint8_t> b = a;
  // Both second copies agree with the first for 99,999 bytes or more: one differs in its last
  // byte, the other has one byte extra. A check of the length or of the beginning alone would miss
  // one of them.
  b[99'999] = 8;
  const std::vector<std::uint8_t> longer(100'001, 7);
  for (const auto& second : {b, longer}) {
    auto made = hash_file_copies("f", dir_ / "f", 0, a, second, *cipher_, dir_ / "obs");
    ASSERT_FALSE(made);
    const auto* e = made.error().get_if<ManifestError::Blob>();
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->source.is<blob::BlobFormatError::PlaintextChanged>());
  }
  EXPECT_EQ(count_files(dir_ / "obs"), 0u);
}

// Changes the file once the first read of it is through.
class ChangingReads final : public ReadPacing {
 public:
  ChangingReads(fs::path file, std::uint64_t len) : file_(std::move(file)), len_(len) {}
  // Does not reset the count, which has to run on from the first pass into the second.
  void begin_file() override {}
  std::expected<std::size_t, IoError> read(int fd, std::span<std::uint8_t> out) override {
    // True from the first read after `len_` bytes were delivered. In a pass that reads until the
    // end, that is the read that finds the end: the old bytes are already taken, and the next pass
    // meets the new one.
    if (seen_ >= len_ && !changed_) {
      changed_ = true;
      // Overwrites the first byte in place and keeps the length, so the change shows in the
      // plaintext hash and not in the size. The temporary stream is flushed and closed before the
      // read below.
      std::fstream(file_, std::ios::in | std::ios::out | std::ios::binary).put('!');
    }
    const ssize_t n = ::read(fd, out.data(), out.size());
    if (n < 0) return std::unexpected(IoError::last_os_error());
    seen_ += static_cast<std::uint64_t>(n);
    return static_cast<std::size_t>(n);
  }

 private:
  fs::path file_;
  std::uint64_t len_;
  std::uint64_t seen_ = 0;
  bool changed_ = false;
};

TEST_F(Hashing, AFileChangedBetweenItsTwoReadsIsRefusedAlsoWhenSharedOut) {
  parallel::Tuning wide;
  wide.parallel_from = 0;
  // The file is read as two 1 MiB pieces and one of 7 bytes, so the altered byte lies in the first
  // piece while the refusal can come only after the last.
  wide.piece = 1u << 20;
  wide.threads = 3;
  const fs::path file = write("f", (2u << 20) + 7, 9);
  ChangingReads reads(file, (2u << 20) + 7);
  auto opened = platform::fs::open_no_follow(file, {});
  auto made = hash_open_file("f", std::move(*opened), file, cipher_, &reads, dir_ / "obs", wide);
  ASSERT_FALSE(made);
  const auto* e = made.error().get_if<ManifestError::Blob>();
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->source.is<blob::BlobFormatError::PlaintextChanged>());
  EXPECT_EQ(count_files(dir_ / "obs"), 0u);  // no outboard, not even a temporary one
}

}  // namespace
}  // namespace lumbrel_core::manifest
