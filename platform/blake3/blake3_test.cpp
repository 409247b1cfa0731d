/*
 * Computes the same BLAKE3 digests by different routes and demands equal bytes. The parameterised
 * tests run once for each kernel the CPU supports; the fixture switches the kernel for the whole
 * process, so a body that forces the portable one has to put the tested one back before it goes
 * on. Expected values come from a JSON file of vectors loaded on first use, from the portable
 * kernel, or from another call of the API. The last test compares with the b3sum tool and is
 * skipped if that tool does not run.
 */
#include "platform/blake3/blake3.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <string>

#include "platform/encoding/hex.hpp"
#include "platform/testing/test_data.hpp"

namespace platform::blake3 {
namespace {

using encoding::hex_encode;

// Bytes 0 to 250 repeated, the input that the test vectors are defined on. Since 251 is prime, the
// pattern does not line up with 64-byte blocks or 1024-byte chunks.
std::vector<std::uint8_t> pattern(std::size_t len) {
  std::vector<std::uint8_t> v(len);
  for (std::size_t i = 0; i < len; ++i) v[i] = static_cast<std::uint8_t>(i % 251);
  return v;
}

// The same length and seed give the same bytes in each run, so a failing size can be reproduced.
std::vector<std::uint8_t> random_bytes(std::size_t len, std::uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint8_t> v(len);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

struct Vectors {
  std::string key;
  std::string context;
  nlohmann::json cases;
};

// Reads the file on the first call and keeps the result. A missing file or field throws, and as
// the static is then still uninitialised, the next call tries again.
const Vectors& vectors() {
  static const Vectors v = [] {
    const std::string path = (test_data::folder() / "blake3" / "test_vectors.json").string();
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open the test vectors at " + path);
    const auto j = nlohmann::json::parse(in);
    return Vectors{j.at("key").get<std::string>(), j.at("context_string").get<std::string>(),
                   j.at("cases")};
  }();
  return v;
}

// Uses the characters of the key as raw bytes, without hex decoding. The copy takes its length
// from the text, so the text must be as long as Key.
Key test_key() {
  Key k;
  const auto& text = vectors().key;
  std::copy(text.begin(), text.end(), k.begin());
  return k;
}

// Restores the kernel chosen at start when a test that forces one ends.
class KernelTest : public ::testing::TestWithParam<Kernel> {
 protected:
  void SetUp() override {
    // Must come before the forcing below. If no kernel has been chosen yet, this call chooses one,
    // so a real kernel is saved.
    saved_ = active_kernel();
    force_kernel(GetParam());
  }
  void TearDown() override { force_kernel(saved_); }
  Kernel saved_{};
};

std::string xof_hex(const Hasher& h, std::size_t len) {
  std::vector<std::uint8_t> out(len);
  h.finalize_xof(out);
  return hex_encode(out);
}

TEST_P(KernelTest, MatchesEveryTestVectorInAllModes) {
  const auto& v = vectors();
  // Without this an empty list would let the loop pass without checking anything.
  ASSERT_FALSE(v.cases.empty());
  for (const auto& c : v.cases) {
    const std::size_t len = c.at("input_len").get<std::size_t>();
    SCOPED_TRACE("input_len " + std::to_string(len));
    const auto input = pattern(len);
    const auto want_hash = c.at("hash").get<std::string>();
    const auto want_keyed = c.at("keyed_hash").get<std::string>();
    const auto want_derive = c.at("derive_key").get<std::string>();
    // Two hex digits make one byte. The extended output begins with the ordinary 32-byte hash, so
    // the first 64 digits serve the fixed-size checks below.
    const std::size_t xof_len = want_hash.size() / 2;

    EXPECT_EQ(hex_encode(hash(input)), want_hash.substr(0, 64));
    EXPECT_EQ(hex_encode(keyed_hash(test_key(), input)), want_keyed.substr(0, 64));
    EXPECT_EQ(hex_encode(derive_key(v.context, input)), want_derive.substr(0, 64));

    EXPECT_EQ(xof_hex(Hasher().update(input), xof_len), want_hash);
    EXPECT_EQ(xof_hex(Hasher::keyed(test_key()).update(input), xof_len), want_keyed);
    std::vector<std::uint8_t> derived(xof_len);
    derive_key(v.context, input, derived);
    EXPECT_EQ(hex_encode(derived), want_derive);

    // A subtree that starts at chunk 0, covers the whole input and is marked as root is the hash
    // itself.
    EXPECT_EQ(hex_encode(subtree_cv(0, input, true)), want_hash.substr(0, 64));
    EXPECT_EQ(hex_encode(hash_parallel(input, 4)), want_hash.substr(0, 64));
  }
}

TEST_P(KernelTest, AnySplitOfTheInputGivesTheSameHash) {
  const auto input = pattern(102400);
  const std::string want = hex_encode(hash(input));
  // The steps fall just below, on and above the 64-byte block and the 1024-byte chunk. 40000
  // leaves a shorter last piece of 22400 bytes.
  for (std::size_t step : {1u, 63u, 64u, 65u, 1023u, 1024u, 1025u, 4096u, 40000u}) {
    Hasher h;
    for (std::size_t off = 0; off < input.size(); off += step)
      h.update(std::span(input).subspan(off, std::min(step, input.size() - off)));
    EXPECT_EQ(hex_encode(h.finalize()), want) << "step " << step;
    EXPECT_EQ(h.count(), input.size());
  }
  std::mt19937 rng(7);
  Hasher h;
  for (std::size_t off = 0; off < input.size();) {
    // A draw of 0 makes an empty update, which must leave the state as it was; the loop then draws
    // again.
    const std::size_t take = std::min<std::size_t>(rng() % 9000, input.size() - off);
    h.update(std::span(input).subspan(off, take));
    off += take;
  }
  EXPECT_EQ(hex_encode(h.finalize()), want);
}

TEST_P(KernelTest, LargeInputsAgreeAcrossPathsAndKernels) {
  // Odd sizes around big power-of-two boundaries exercise the wide subtree
  // path, the thread fan-out and the incremental stack together.
  for (std::size_t len : {std::size_t{1} << 20, (std::size_t{1} << 21) + 1,
                          (std::size_t{3} << 20) - 1, std::size_t{5'000'001}}) {
    const auto input = random_bytes(len, static_cast<std::uint32_t>(len));
    const Hash one = hash(input);
    EXPECT_EQ(hash_parallel(input, 3), one) << len;
    EXPECT_EQ(hash_parallel(input, 8), one) << len;
    Hasher h;
    // 12345 is 12 * 1024 + 57, so the second update starts inside a chunk.
    h.update(std::span(input).first(12345)).update(std::span(input).subspan(12345));
    EXPECT_EQ(h.finalize(), one) << len;
    // The same value from the portable kernel.
    const Kernel here = active_kernel();
    force_kernel(Kernel::portable);
    const Hash portable = hash(input);
    // Restored before the check, so that the next length runs on the kernel under test again.
    force_kernel(here);
    EXPECT_EQ(portable, one) << len;
  }
}

TEST_P(KernelTest, ChunkCountersCarryPastThirtyTwoBits) {
  // Sixteen lanes straddling chunk 2^32: the counter's high word must carry
  // per lane.
  const auto input = random_bytes(32 * 1024, 77);
  // Chunks 0 to 7 of the input get high word 0; from chunk 8 on the high word is 1 and the low
  // word restarts at 0.
  const std::uint64_t start = (std::uint64_t{1} << 32) - 8;
  std::vector<Hash> wide(4);
  // The 3 is the base-2 logarithm of the chunks in a group: 32 chunks in groups of 8 give the 4
  // values that `wide` has room for.
  subtree_cvs(start, input, 3, wide);
  const Kernel here = active_kernel();
  force_kernel(Kernel::portable);
  std::vector<Hash> narrow(4);
  subtree_cvs(start, input, 3, narrow);
  const Hash one = chunk_cv(std::span(input).first(1024), start + 9, false);
  force_kernel(here);
  EXPECT_EQ(wide, narrow);
  EXPECT_EQ(chunk_cv(std::span(input).first(1024), start + 9, false), one);
}

// The portable kernel is in the list on any CPU, so the suite is not empty. The kernel names
// become part of the test names and so must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(EveryKernel, KernelTest, ::testing::ValuesIn(available_kernels()),
                         [](const auto& param_info) { return std::string(kernel_name(param_info.param)); });

TEST(Blake3, OutputReaderSeeksAnywhere) {
  const auto input = pattern(5000);
  std::vector<std::uint8_t> whole(300);
  Hasher().update(input).finalize_xof(whole);
  OutputReader r = Hasher().update(input).finalize_xof();
  // Byte 100 lies 36 bytes into the second 64-byte output block, and the 77 bytes read from there
  // run on into the third, which starts at 128.
  r.seek(100);
  std::vector<std::uint8_t> part(77);
  r.fill(part);
  EXPECT_TRUE(std::equal(part.begin(), part.end(), whole.begin() + 100));
  EXPECT_EQ(r.position(), 177u);
  // Continues where the last fill stopped, with bytes 177 to 186.
  r.fill(std::span(part).first(10));
  EXPECT_TRUE(std::equal(part.begin(), part.begin() + 10, whole.begin() + 177));
}

TEST(Blake3, ResetStartsOverInTheSameMode) {
  Hasher h = Hasher::keyed(test_key());
  h.update("something else");
  h.reset();
  h.update("abc");
  EXPECT_EQ(h.finalize(), keyed_hash(test_key(), as_bytes("abc")));
}

TEST(Blake3, TreePrimitivesRebuildThePlainHash) {
  // One chunk: its root value is the hash.
  const auto one = pattern(1000);
  EXPECT_EQ(chunk_cv(one, 0, true), hash(one));
  // Two chunks: the root parent of the two chunk values.
  const auto two = pattern(2000);
  // 2000 bytes are a full chunk and one of 976 bytes. Each takes its index as counter, and neither
  // is the root.
  const Hash left = chunk_cv(std::span(two).first(1024), 0, false);
  const Hash right = chunk_cv(std::span(two).subspan(1024), 1, false);
  EXPECT_EQ(parent_cv(left, right, true), hash(two));
  EXPECT_NE(parent_cv(left, right, false), hash(two));
  // Groups of 16 chunks at their counters, combined as the left-heavy tree:
  // 3 groups and a bit = ((g0, g1), (g2, g3)).
  const auto data = random_bytes(3 * 16384 + 100, 1);
  const auto span = std::span(data);
  Hash g[4];
  // The counter of a group is the index of its first chunk: 0, 16 and 32.
  for (int i = 0; i < 3; ++i) g[i] = subtree_cv(16 * i, span.subspan(16384 * i, 16384), false);
  g[3] = subtree_cv(48, span.subspan(3 * 16384), false);
  EXPECT_EQ(parent_cv(parent_cv(g[0], g[1], false), parent_cv(g[2], g[3], false), true),
            hash(data));
  // Many groups at once give the same values as one at a time.
  std::vector<Hash> cvs(3);
  subtree_cvs(0, span.first(3 * 16384), 4, cvs);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(cvs[i], g[i]);
  std::vector<Hash> pairs(2);
  // Splits the group g[2], chunks 32 to 47, into two groups of 8 whose parent must be g[2] again.
  subtree_cvs(32, span.subspan(2 * 16384, 16384), 3, pairs);
  EXPECT_EQ(parent_cv(pairs[0], pairs[1], false), g[2]);
  // Pieces hashed apart and joined give the plain hash, for any piece count.
  for (std::size_t len : {std::size_t{8192}, std::size_t{3 * 4096 + 5}, data.size()}) {
    // The three lengths give 2, 4 and 13 pieces; the last piece is 5 bytes long in the second case
    // and 100 in the third.
    std::vector<Hash> pieces;
    for (std::size_t off = 0; off < len; off += 4096)
      pieces.push_back(subtree_cv(off / 1024, span.subspan(off, std::min<std::size_t>(4096, len - off)), false));
    EXPECT_EQ(merge_subtree_cvs(pieces), hash(span.first(len))) << len;
  }
}

TEST(Blake3, AgreesWithTheReferenceToolOnRandomSizes) {
  if (std::system("b3sum --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no b3sum";
  std::mt19937_64 rng(20240601);
  // The process id keeps test processes that run at the same time from sharing the file.
  const std::string path = ::testing::TempDir() + "/blake3_b3sum_input." + std::to_string(::getpid());
  for (int i = 0; i < 3; ++i) {
    const std::size_t len = rng() % (8u << 20);
    const auto data = random_bytes(len, static_cast<std::uint32_t>(rng()));
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before b3sum opens it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(len));
    FILE* p = popen(("b3sum --no-names '" + path + "'").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[65] = {};
    ASSERT_EQ(std::fread(buf, 1, 64, p), 64u);
    pclose(p);
    EXPECT_EQ(hex_encode(hash(data)), std::string(buf, 64)) << "size " << len;
  }
  std::remove(path.c_str());
}

}  // namespace
}  // namespace platform::blake3
