// Four inputs side by side in 128-bit vectors (SSE4.1). Compiled with -msse4.1.
#include <immintrin.h>

#include "platform/blake3/simd_lanes.hpp"

namespace platform::blake3::detail {
namespace {

// The four-lane operations for Lanes<Ops>, one 32-bit word of each input per vector.
struct Ops {
  using V = __m128i;
  static constexpr std::size_t lanes = 4;
  static V add(V a, V b) { return _mm_add_epi32(a, b); }
  static V xor_(V a, V b) { return _mm_xor_si128(a, b); }
  static V set1(std::uint32_t x) { return _mm_set1_epi32(static_cast<int>(x)); }
  // An aligned load: `p` must be a multiple of 16, which the alignas(64) arrays in Lanes satisfy.
  static V load(const std::uint32_t* p) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(p));
  }
  static void store(std::uint32_t* p, V x) { _mm_store_si128(reinterpret_cast<__m128i*>(p), x); }
  // Byte shuffle with the indices listed from the highest byte down: result byte 0 comes from byte
  // 2, so each half-word trades places with the other.
  static V rot16(V x) {
    return _mm_shuffle_epi8(x, _mm_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
  }
  // SSE4.1 lacks a 32-bit rotate. The shift counts must add up to 32, here 12 + 20.
  static V rot12(V x) { return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20)); }
  // Result byte 0 comes from byte 1 and byte 3 from byte 0: 0x11223344 becomes 0x44112233.
  static V rot8(V x) {
    return _mm_shuffle_epi8(x, _mm_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1));
  }
  static V rot7(V x) { return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25)); }

  // m[j] holds word j of each of the four inputs' block at `offset`.
  static void load_transposed(const std::uint8_t* const* in, std::size_t offset, V* m) {
    // Each pass transposes a 4x4 square of words, 16 bytes from each input. Pass q = 2 reads bytes
    // 32 to 47 and yields m[8] to m[11].
    for (int q = 0; q < 4; ++q) {
      const V a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in[0] + offset + 16 * q));
      const V a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in[1] + offset + 16 * q));
      const V a2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in[2] + offset + 16 * q));
      const V a3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in[3] + offset + 16 * q));
      // b0 holds word 0 of inputs 0 and 1, then word 1 of both; b2 has the same for inputs 2 and
      // 3. Joining their low 64 bits gives word 0 of all four inputs in order.
      const V b0 = _mm_unpacklo_epi32(a0, a1);
      const V b1 = _mm_unpackhi_epi32(a0, a1);
      const V b2 = _mm_unpacklo_epi32(a2, a3);
      const V b3 = _mm_unpackhi_epi32(a2, a3);
      m[4 * q + 0] = _mm_unpacklo_epi64(b0, b2);
      m[4 * q + 1] = _mm_unpackhi_epi64(b0, b2);
      m[4 * q + 2] = _mm_unpacklo_epi64(b1, b3);
      m[4 * q + 3] = _mm_unpackhi_epi64(b1, b3);
    }
  }
};

}  // namespace

void hash_many_sse41(const std::uint8_t* const* inputs, std::size_t num_inputs,
                     std::size_t blocks, const std::uint32_t key[8], std::uint64_t counter,
                     bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                     std::uint8_t flags_end, std::uint8_t* out) {
  // Of 7 inputs, four are hashed here and three one by one in the portable kernel.
  Lanes<Ops>::hash_many<hash_many_portable>(inputs, num_inputs, blocks, key, counter,
                                            increment_counter, flags, flags_start, flags_end, out);
}

}  // namespace platform::blake3::detail
