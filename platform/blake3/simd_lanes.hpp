// Internal: the lane-parallel compression shared by the SIMD kernels.
//
// Each lane of a vector holds one word of one input's state, so N inputs are
// compressed side by side with the same instructions the portable kernel uses
// on one. `Ops` supplies the vector type and its operations; each kernel's
// translation unit defines its `Ops` in an unnamed namespace, so that every
// instantiation here is local to that unit and compiled with its flags only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/blake3/kernels.hpp"

namespace platform::blake3::detail {

template <class Ops>
struct Lanes {
  using V = typename Ops::V;
  static constexpr std::size_t n = Ops::lanes;

  static inline __attribute__((always_inline)) void g(V* v, int a, int b, int c, int d, V x,
                                                      V y) {
    v[a] = Ops::add(v[a], Ops::add(v[b], x));
    v[d] = Ops::rot16(Ops::xor_(v[d], v[a]));
    v[c] = Ops::add(v[c], v[d]);
    v[b] = Ops::rot12(Ops::xor_(v[b], v[c]));
    v[a] = Ops::add(v[a], Ops::add(v[b], y));
    v[d] = Ops::rot8(Ops::xor_(v[d], v[a]));
    v[c] = Ops::add(v[c], v[d]);
    v[b] = Ops::rot7(Ops::xor_(v[b], v[c]));
  }

  template <int R>
  static inline __attribute__((always_inline)) void round(V* v, const V* m) {
    constexpr auto s = msg_schedule[R];
    g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }

  // Hashes exactly `n` inputs (see hash_many in kernels.hpp).
  static void hash(const std::uint8_t* const* inputs, std::size_t blocks,
                   const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                   std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                   std::uint8_t* out) {
    V h[8];
    for (int i = 0; i < 8; ++i) h[i] = Ops::set1(key[i]);
    alignas(64) std::uint32_t lo[n];
    alignas(64) std::uint32_t hi[n];
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t c = counter + (increment_counter ? i : 0);
      lo[i] = static_cast<std::uint32_t>(c);
      hi[i] = static_cast<std::uint32_t>(c >> 32);
    }
    const V counter_lo = Ops::load(lo);
    const V counter_hi = Ops::load(hi);
    const V block_len = Ops::set1(64);
    std::uint8_t block_flags = flags | flags_start;
    for (std::size_t b = 0; b < blocks; ++b) {
      if (b + 1 == blocks) block_flags |= flags_end;
      V m[16];
      Ops::load_transposed(inputs, 64 * b, m);
      V v[16] = {h[0],
                 h[1],
                 h[2],
                 h[3],
                 h[4],
                 h[5],
                 h[6],
                 h[7],
                 Ops::set1(iv[0]),
                 Ops::set1(iv[1]),
                 Ops::set1(iv[2]),
                 Ops::set1(iv[3]),
                 counter_lo,
                 counter_hi,
                 block_len,
                 Ops::set1(block_flags)};
      round<0>(v, m);
      round<1>(v, m);
      round<2>(v, m);
      round<3>(v, m);
      round<4>(v, m);
      round<5>(v, m);
      round<6>(v, m);
      for (int i = 0; i < 8; ++i) h[i] = Ops::xor_(v[i], v[i + 8]);
      block_flags = flags;
    }
    // Words back to inputs: lane i's eight words form output i.
    alignas(64) std::uint32_t words[8][n];
    for (int w = 0; w < 8; ++w) Ops::store(words[w], h[w]);
    for (std::size_t i = 0; i < n; ++i) {
      std::uint32_t cv[8];
      for (int w = 0; w < 8; ++w) cv[w] = words[w][i];
      std::memcpy(out + 32 * i, cv, 32);
    }
  }

  // hash_many (kernels.hpp): `n` inputs at a time, then the fewer left over by `Rest`,
  // the next narrower kernel.
  template <auto Rest>
  static void hash_many(const std::uint8_t* const* inputs, std::size_t num_inputs,
                        std::size_t blocks, const std::uint32_t key[8], std::uint64_t counter,
                        bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                        std::uint8_t flags_end, std::uint8_t* out) {
    while (num_inputs >= n) {
      hash(inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
      if (increment_counter) counter += n;
      inputs += n;
      num_inputs -= n;
      out += 32 * n;
    }
    Rest(inputs, num_inputs, blocks, key, counter, increment_counter, flags, flags_start,
         flags_end, out);
  }
};

}  // namespace platform::blake3::detail
