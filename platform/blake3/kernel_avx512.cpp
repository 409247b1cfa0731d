// Sixteen inputs side by side in 512-bit vectors (AVX-512F). Compiled with
// -mavx512f -mavx512vl.
#include <immintrin.h>

#include "platform/blake3/simd_lanes.hpp"

namespace platform::blake3::detail {
namespace {

// The sixteen-lane operations for Lanes<Ops>; a vector holds the same state word of sixteen
// inputs.
struct Ops {
  using V = __m512i;
  static constexpr std::size_t lanes = 16;
  static V add(V a, V b) { return _mm512_add_epi32(a, b); }
  static V xor_(V a, V b) { return _mm512_xor_si512(a, b); }
  static V set1(std::uint32_t x) { return _mm512_set1_epi32(static_cast<int>(x)); }
  // An aligned load: `p` must be a multiple of 64, which is why Lanes declares its arrays
  // alignas(64).
  static V load(const std::uint32_t* p) { return _mm512_load_si512(p); }
  static void store(std::uint32_t* p, V x) { _mm512_store_si512(p, x); }
  // AVX-512F has a 32-bit rotate, so the shuffles and shift pairs of the narrower kernels are not
  // needed.
  static V rot16(V x) { return _mm512_ror_epi32(x, 16); }
  static V rot12(V x) { return _mm512_ror_epi32(x, 12); }
  static V rot8(V x) { return _mm512_ror_epi32(x, 8); }
  static V rot7(V x) { return _mm512_ror_epi32(x, 7); }

  // m[j] holds word j of each of the sixteen inputs' block at `offset`.
  static void load_transposed(const std::uint8_t* const* in, std::size_t offset, V* m) {
    V a[16];
    // One load takes a whole 64-byte block. The inputs need no alignment.
    for (int i = 0; i < 16; ++i) a[i] = _mm512_loadu_si512(in[i] + offset);
    V b[16];
    // Within each 128-bit lane, pairs up words 0 and 1 of two neighbouring inputs in the even
    // entries and words 2 and 3 in the odd ones.
    for (int p = 0; p < 8; ++p) {
      b[2 * p] = _mm512_unpacklo_epi32(a[2 * p], a[2 * p + 1]);
      b[2 * p + 1] = _mm512_unpackhi_epi32(a[2 * p], a[2 * p + 1]);
    }
    // c[q][w]: in 128-bit lane k, word 4k+w of inputs 4q..4q+3.
    V c[4][4];
    for (int q = 0; q < 4; ++q) {
      c[q][0] = _mm512_unpacklo_epi64(b[4 * q], b[4 * q + 2]);
      c[q][1] = _mm512_unpackhi_epi64(b[4 * q], b[4 * q + 2]);
      c[q][2] = _mm512_unpacklo_epi64(b[4 * q + 1], b[4 * q + 3]);
      c[q][3] = _mm512_unpackhi_epi64(b[4 * q + 1], b[4 * q + 3]);
    }
    // A 4x4 transpose of 128-bit lanes for each w.
    for (int w = 0; w < 4; ++w) {
      // 0x44 takes lanes 0 and 1 of both operands, 0xEE lanes 2 and 3. So d0 and d2 lead to words
      // 0 to 7, d1 and d3 to words 8 to 15.
      const V d0 = _mm512_shuffle_i32x4(c[0][w], c[1][w], 0x44);
      const V d1 = _mm512_shuffle_i32x4(c[0][w], c[1][w], 0xEE);
      const V d2 = _mm512_shuffle_i32x4(c[2][w], c[3][w], 0x44);
      const V d3 = _mm512_shuffle_i32x4(c[2][w], c[3][w], 0xEE);
      // 0x88 picks lanes 0 and 2 of each operand, 0xDD lanes 1 and 3. For w = 1, m[1] gets lane 0
      // of c[0][1] to c[3][1], which is word 1 of inputs 0 to 15 in order.
      m[0 + w] = _mm512_shuffle_i32x4(d0, d2, 0x88);
      m[4 + w] = _mm512_shuffle_i32x4(d0, d2, 0xDD);
      m[8 + w] = _mm512_shuffle_i32x4(d1, d3, 0x88);
      m[12 + w] = _mm512_shuffle_i32x4(d1, d3, 0xDD);
    }
  }
};

}  // namespace

void hash_many_avx512(const std::uint8_t* const* inputs, std::size_t num_inputs,
                      std::size_t blocks, const std::uint32_t key[8], std::uint64_t counter,
                      bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                      std::uint8_t flags_end, std::uint8_t* out) {
  // Of 31 inputs, 16 are hashed here, 8 by AVX2, 4 by SSE4.1 and 3 by the portable code.
  Lanes<Ops>::hash_many<hash_many_avx2>(inputs, num_inputs, blocks, key, counter,
                                        increment_counter, flags, flags_start, flags_end, out);
}

}  // namespace platform::blake3::detail
