// Internal: the compression kernels of the BLAKE3 implementation.
//
// Every kernel offers the same three entry points. `hash_many` is the wide
// one: it compresses `num_inputs` inputs of exactly `blocks` 64-byte blocks
// each, one lane per input, and writes one 32-byte chaining value per input.
// Chunks use blocks = 16 with CHUNK_START / CHUNK_END on the first and last
// block and a counter that steps by one per input; parents use blocks = 1, a
// fixed counter of 0 and the PARENT flag.
//
// The SIMD kernels live in their own translation units, compiled with their
// instruction-set flags; nothing from them may be called unless the CPU has
// that instruction set (dispatch.cpp decides).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace platform::blake3::detail {

inline constexpr std::uint32_t iv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                        0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

inline constexpr std::uint8_t chunk_start = 1 << 0;
inline constexpr std::uint8_t chunk_end = 1 << 1;
inline constexpr std::uint8_t parent = 1 << 2;
inline constexpr std::uint8_t root = 1 << 3;
inline constexpr std::uint8_t keyed_hash_flag = 1 << 4;
inline constexpr std::uint8_t derive_key_context = 1 << 5;
inline constexpr std::uint8_t derive_key_material = 1 << 6;

// Message word order of each of the seven rounds: round r reads word
// schedule[r][i] where the first round reads word i. Each round's order is
// the previous one permuted once more.
inline constexpr auto msg_schedule = [] {
  constexpr std::uint8_t perm[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
  std::array<std::array<std::uint8_t, 16>, 7> s{};
  for (std::uint8_t i = 0; i < 16; ++i) s[0][i] = i;
  for (int r = 1; r < 7; ++r)
    for (int i = 0; i < 16; ++i) s[r][i] = s[r - 1][perm[i]];
  return s;
}();

using CompressInPlaceFn = void (*)(std::uint32_t cv[8], const std::uint8_t block[64],
                                   std::uint8_t block_len, std::uint64_t counter,
                                   std::uint8_t flags);
using CompressXofFn = void (*)(const std::uint32_t cv[8], const std::uint8_t block[64],
                               std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags,
                               std::uint8_t out[64]);
using HashManyFn = void (*)(const std::uint8_t* const* inputs, std::size_t num_inputs,
                            std::size_t blocks, const std::uint32_t key[8],
                            std::uint64_t counter, bool increment_counter, std::uint8_t flags,
                            std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out);

struct KernelTable {
  CompressInPlaceFn compress_in_place;
  CompressXofFn compress_xof;
  HashManyFn hash_many;
  std::size_t degree;  // inputs hashed side by side
};

// The kernel in use (never null once the library is loaded).
const KernelTable& kernel();

// Portable kernel (always available).
void compress_in_place_portable(std::uint32_t cv[8], const std::uint8_t block[64],
                                std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags);
void compress_xof_portable(const std::uint32_t cv[8], const std::uint8_t block[64],
                           std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags,
                           std::uint8_t out[64]);
void hash_many_portable(const std::uint8_t* const* inputs, std::size_t num_inputs,
                        std::size_t blocks, const std::uint32_t key[8], std::uint64_t counter,
                        bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                        std::uint8_t flags_end, std::uint8_t* out);
// SIMD kernels: hash as many inputs as their width allows and hand the rest
// down to the next narrower kernel.
void hash_many_sse41(const std::uint8_t* const* inputs, std::size_t num_inputs,
                     std::size_t blocks, const std::uint32_t key[8], std::uint64_t counter,
                     bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                     std::uint8_t flags_end, std::uint8_t* out);
void hash_many_avx2(const std::uint8_t* const* inputs, std::size_t num_inputs, std::size_t blocks,
                    const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                    std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                    std::uint8_t* out);
void hash_many_avx512(const std::uint8_t* const* inputs, std::size_t num_inputs,
                      std::size_t blocks, const std::uint32_t key[8], std::uint64_t counter,
                      bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                      std::uint8_t flags_end, std::uint8_t* out);

}  // namespace platform::blake3::detail
