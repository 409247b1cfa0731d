// The portable compression function, written from the algorithm's
// description: a 16-word state, seven rounds of column and diagonal G steps,
// the message words reordered between rounds.
#include <bit>
#include <cstring>

#include "platform/blake3/kernels.hpp"

namespace platform::blake3::detail {
namespace {

// Reads a little-endian word. memcpy allows any alignment, and the swap makes big-endian machines
// give the same hash.
inline std::uint32_t load32(const std::uint8_t* p) {
  std::uint32_t w;
  std::memcpy(&w, p, 4);
  if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
  return w;
}

inline void store32(std::uint8_t* p, std::uint32_t w) {
  if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
  std::memcpy(p, &w, 4);
}

// Mixes two message words into four state words. Each line uses the result of the one before, so
// the order is fixed; unsigned addition wraps modulo 2^32.
inline void g(std::uint32_t* v, int a, int b, int c, int d, std::uint32_t x, std::uint32_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = std::rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = std::rotr(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + y;
  v[d] = std::rotr(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = std::rotr(v[b] ^ v[c], 7);
}

// Leaves the raw 16-word state in `v`; the callers do the final XOR, each in its own way. `cv` is
// only read, so it still holds the input value afterwards.
inline void compress_core(const std::uint32_t cv[8], const std::uint8_t block[64],
                          std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags,
                          std::uint32_t v[16]) {
  std::uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load32(block + 4 * i);
  for (int i = 0; i < 8; ++i) v[i] = cv[i];
  v[8] = iv[0];
  v[9] = iv[1];
  v[10] = iv[2];
  v[11] = iv[3];
  // The 64-bit counter is split, low word first: 2^32 + 1 gives v[12] = 1 and v[13] = 1.
  v[12] = static_cast<std::uint32_t>(counter);
  v[13] = static_cast<std::uint32_t>(counter >> 32);
  v[14] = block_len;
  v[15] = flags;
  for (int r = 0; r < 7; ++r) {
    const auto& s = msg_schedule[r];
    // The first four calls mix the columns of the 4x4 state, the next four its diagonals. The
    // calls within a group touch separate words, but the columns must be done before the
    // diagonals.
    g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
}

}  // namespace

void compress_in_place_portable(std::uint32_t cv[8], const std::uint8_t block[64],
                                std::uint8_t block_len, std::uint64_t counter,
                                std::uint8_t flags) {
  std::uint32_t v[16];
  compress_core(cv, block, block_len, counter, flags, v);
  // Folds the 16 words into 8. Writing to `cv` is possible here because the compression has
  // finished reading it.
  for (int i = 0; i < 8; ++i) cv[i] = v[i] ^ v[i + 8];
}

// The first 32 bytes are the words that compress_in_place_portable would leave in `cv`, so longer
// output starts with the normal hash.
void compress_xof_portable(const std::uint32_t cv[8], const std::uint8_t block[64],
                           std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags,
                           std::uint8_t out[64]) {
  std::uint32_t v[16];
  compress_core(cv, block, block_len, counter, flags, v);
  for (int i = 0; i < 8; ++i) {
    store32(out + 4 * i, v[i] ^ v[i + 8]);
    // The second half mixes in the input chaining value, which is why `cv` must stay unchanged
    // until here.
    store32(out + 32 + 4 * i, v[i + 8] ^ cv[i]);
  }
}

// Hashes one input after another and ends the chain of SIMD kernels. It may be called with no
// inputs left over, and then writes nothing.
void hash_many_portable(const std::uint8_t* const* inputs, std::size_t num_inputs,
                        std::size_t blocks, const std::uint32_t key[8], std::uint64_t counter,
                        bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                        std::uint8_t flags_end, std::uint8_t* out) {
  for (std::size_t n = 0; n < num_inputs; ++n) {
    std::uint32_t cv[8];
    std::memcpy(cv, key, sizeof cv);
    std::uint8_t block_flags = flags | flags_start;
    for (std::size_t b = 0; b < blocks; ++b) {
      // With a single block, as for parents, that block carries both the start and the end flags.
      if (b + 1 == blocks) block_flags |= flags_end;
      compress_in_place_portable(cv, inputs[n] + 64 * b, 64, counter, block_flags);
      // Drops the start flags after the first block.
      block_flags = flags;
    }
    for (int i = 0; i < 8; ++i) store32(out + 32 * n + 4 * i, cv[i]);
    if (increment_counter) ++counter;
  }
}

}  // namespace platform::blake3::detail
