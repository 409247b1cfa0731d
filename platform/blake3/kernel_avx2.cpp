// Eight inputs side by side in 256-bit vectors (AVX2). Compiled with -mavx2.
#include <immintrin.h>

#include "platform/blake3/simd_lanes.hpp"

namespace platform::blake3::detail {
namespace {

// The eight-lane operations from which Lanes<Ops> builds its rounds. Each 32-bit lane belongs to
// one input, and additions wrap modulo 2^32 as the algorithm requires.
struct Ops {
  using V = __m256i;
  static constexpr std::size_t lanes = 8;
  static V add(V a, V b) { return _mm256_add_epi32(a, b); }
  static V xor_(V a, V b) { return _mm256_xor_si256(a, b); }
  static V set1(std::uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }
  // An aligned load: `p` must be a multiple of 32. Lanes passes arrays declared alignas(64).
  static V load(const std::uint32_t* p) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
  }
  static void store(std::uint32_t* p, V x) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(p), x);
  }
  // Rotates right by moving bytes: 0x11223344 becomes 0x33441122. The indices are listed from the
  // highest byte down, and appear twice because the shuffle works within each 128-bit half.
  static V rot16(V x) {
    return _mm256_shuffle_epi8(
        x, _mm256_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2, 13, 12, 15, 14,
                           9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
  }
  // AVX2 has no 32-bit rotate, so the two shifts, 12 and 32 - 12 = 20, are joined.
  static V rot12(V x) { return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20)); }
  static V rot8(V x) {
    return _mm256_shuffle_epi8(
        x, _mm256_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1, 12, 15, 14, 13,
                           8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1));
  }
  static V rot7(V x) { return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25)); }

  // m[j] holds word j of each of the eight inputs' block at `offset`.
  static void load_transposed(const std::uint8_t* const* in, std::size_t offset, V* m) {
    // A 64-byte block takes two loads per input: the first pass yields words 0 to 7, the second
    // words 8 to 15.
    for (int half = 0; half < 2; ++half) {
      V a[8];
      for (int i = 0; i < 8; ++i)
        a[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in[i] + offset + 32 * half));
      V b[8];
      // Interleaves neighbouring inputs. For inputs 0 and 1, the low half of b[0] holds word 0 of
      // both, then word 1 of both; b[1] has words 2 and 3.
      for (int p = 0; p < 4; ++p) {
        b[2 * p] = _mm256_unpacklo_epi32(a[2 * p], a[2 * p + 1]);
        b[2 * p + 1] = _mm256_unpackhi_epi32(a[2 * p], a[2 * p + 1]);
      }
      // c[q][w]: in 128-bit lane k, word 4k+w of inputs 4q..4q+3.
      V c[2][4];
      for (int q = 0; q < 2; ++q) {
        c[q][0] = _mm256_unpacklo_epi64(b[4 * q], b[4 * q + 2]);
        c[q][1] = _mm256_unpackhi_epi64(b[4 * q], b[4 * q + 2]);
        c[q][2] = _mm256_unpacklo_epi64(b[4 * q + 1], b[4 * q + 3]);
        c[q][3] = _mm256_unpackhi_epi64(b[4 * q + 1], b[4 * q + 3]);
      }
      for (int w = 0; w < 4; ++w) {
        // 0x20 joins the two low halves and 0x31 the two high ones. With half = 1 and w = 2 these
        // are words 10 and 14.
        m[8 * half + w] = _mm256_permute2x128_si256(c[0][w], c[1][w], 0x20);
        m[8 * half + 4 + w] = _mm256_permute2x128_si256(c[0][w], c[1][w], 0x31);
      }
    }
  }
};

}  // namespace

void hash_many_avx2(const std::uint8_t* const* inputs, std::size_t num_inputs, std::size_t blocks,
                    const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                    std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                    std::uint8_t* out) {
  // Of 13 inputs, eight are hashed here and five go on to the SSE4.1 kernel, which takes four and
  // leaves one to the portable code.
  Lanes<Ops>::hash_many<hash_many_sse41>(inputs, num_inputs, blocks, key, counter,
                                         increment_counter, flags, flags_start, flags_end, out);
}

}  // namespace platform::blake3::detail
