/*
 * Decides whether 32 bytes encode a curve point without computing x. The bytes become a field
 * element y, the curve equation gives x^2 as a fraction u / v, and one exponentiation tells
 * whether that fraction has a square root. The field helpers pass each other elements whose limbs
 * are below 2^51, which fe_carry restores after each addition, subtraction and multiplication.
 * Only fe_to_bytes gives a unique form, so comparisons are made on its output.
 */
#include "lumbrel-core/manifest/record/point.hpp"

#include <algorithm>
#include <array>

namespace lumbrel_core::manifest {

namespace {
__extension__ typedef unsigned __int128 u128;

// Arithmetic modulo p = 2^255 - 19 in five 51-bit limbs; only what the
// decompression test needs.
struct Fe {
  std::uint64_t v[5];
};

constexpr std::uint64_t mask51 = (std::uint64_t{1} << 51) - 1;

Fe fe_from_u64(std::uint64_t x) { return Fe{{x & mask51, x >> 51, 0, 0, 0}}; }

// Reads four little-endian words and cuts them at multiples of 51 bits: limb 1, for example, is
// the top 13 bits of w0 below the low 38 bits of w1.
Fe fe_from_bytes(std::span<const std::uint8_t, 32> b) {
  auto load64 = [&](int i) {
    std::uint64_t x = 0;
    for (int k = 7; k >= 0; --k) x = x << 8 | b[static_cast<std::size_t>(i + k)];
    return x;
  };
  const std::uint64_t w0 = load64(0), w1 = load64(8), w2 = load64(16), w3 = load64(24);
  Fe f;
  f.v[0] = w0 & mask51;
  f.v[1] = (w0 >> 51 | w1 << 13) & mask51;
  f.v[2] = (w1 >> 38 | w2 << 26) & mask51;
  f.v[3] = (w2 >> 25 | w3 << 39) & mask51;
  f.v[4] = (w3 >> 12) & mask51;  // drops bit 255, the sign of x
  return f;
}

// Since 2^255 is 19 modulo p, what spills over the top limb returns to limb 0 times 19. That can
// push limb 0 past 51 bits again, so a second round is needed. The value ends below 2^255 but may
// still be p or more.
Fe fe_carry(Fe f) {
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 4; ++i) {
      f.v[i + 1] += f.v[i] >> 51;
      f.v[i] &= mask51;
    }
    f.v[0] += 19 * (f.v[4] >> 51);
    f.v[4] &= mask51;
  }
  return f;
}

Fe fe_add(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
  return fe_carry(r);
}

Fe fe_sub(const Fe& a, const Fe& b) {
  // a + 2p - b keeps every limb positive.
  static constexpr std::uint64_t two_p[5] = {0xFFFFFFFFFFFDA, 0xFFFFFFFFFFFFE, 0xFFFFFFFFFFFFE, 0xFFFFFFFFFFFFE,
                                             0xFFFFFFFFFFFFE};
  // The limbs of 2p are close to 2^52, so this cannot wrap below zero as long as the limbs of b
  // are under 2^51.
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + two_p[i] - b.v[i];
  return fe_carry(r);
}

// Schoolbook product: limbs i and j meet at weight 51 * (i + j). From position 5 on, the product
// wraps with factor 19, so limbs 2 and 4 add 19 times their product to position 1. A column sums
// to less than 2^109, well within 128 bits.
Fe fe_mul(const Fe& a, const Fe& b) {
  u128 t[5] = {0, 0, 0, 0, 0};
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 5; ++j) {
      const u128 prod = static_cast<u128>(a.v[i]) * b.v[j];
      const int k = i + j;
      if (k < 5) {
        t[k] += prod;
      } else {
        t[k - 5] += prod * 19;
      }
    }
  }
  Fe r;
  u128 carry = 0;
  for (int i = 0; i < 5; ++i) {
    t[i] += carry;
    r.v[i] = static_cast<std::uint64_t>(t[i]) & mask51;
    carry = t[i] >> 51;
  }
  const u128 low = carry * 19 + r.v[0];
  r.v[0] = static_cast<std::uint64_t>(low) & mask51;
  r.v[1] += static_cast<std::uint64_t>(low >> 51);
  return fe_carry(r);
}

// Square and multiply from the top bit down; leading zero bits merely square 1. The branch follows
// the exponent, which is one of the two constants below.
Fe fe_pow(const Fe& base, const std::array<std::uint8_t, 32>& exp_le) {
  Fe result = fe_from_u64(1);
  for (int bit = 255; bit >= 0; --bit) {
    result = fe_mul(result, result);
    if ((exp_le[static_cast<std::size_t>(bit / 8)] >> (bit % 8)) & 1) result = fe_mul(result, base);
  }
  return result;
}

// The canonical 32 bytes (fully reduced).
std::array<std::uint8_t, 32> fe_to_bytes(Fe f) {
  f = fe_carry(f);
  // Subtract p once when f >= p.
  std::uint64_t q = (f.v[0] + 19) >> 51;
  // q ends as the carry of f + 19 out of bit 255, which is 1 exactly when f >= p. Adding 19 * q
  // and dropping bit 255 then subtracts p: for f = p the sum is 2^255 and the result 0.
  q = (f.v[1] + q) >> 51;
  q = (f.v[2] + q) >> 51;
  q = (f.v[3] + q) >> 51;
  q = (f.v[4] + q) >> 51;
  f.v[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    f.v[i + 1] += f.v[i] >> 51;
    f.v[i] &= mask51;
  }
  f.v[4] &= mask51;
  std::array<std::uint8_t, 32> out{};
  u128 acc = 0;
  int bits = 0;
  std::size_t pos = 0;
  for (int i = 0; i < 5; ++i) {
    acc |= static_cast<u128>(f.v[i]) << bits;
    bits += 51;
    while (bits >= 8 && pos < 32) {
      out[pos++] = static_cast<std::uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
  // Five limbs make 255 bits; 31 full bytes are out by now and the last 7 bits fill byte 31.
  if (pos < 32) out[pos] = static_cast<std::uint8_t>(acc);
  return out;
}

// p - 2 and (p - 1) / 2, little-endian.
constexpr std::array<std::uint8_t, 32> p_minus_2 = [] {
  std::array<std::uint8_t, 32> e{};
  e.fill(0xFF);
  e[0] = 0xEB;
  e[31] = 0x7F;
  return e;
}();
constexpr std::array<std::uint8_t, 32> half_p_minus_1 = [] {
  std::array<std::uint8_t, 32> e{};
  e.fill(0xFF);
  e[0] = 0xF6;
  e[31] = 0x3F;
  return e;
}();

// Raising to p - 2 inverts by Fermat's little theorem. The value is computed at the first call and
// kept; initialization of a local static is thread-safe.
const Fe& curve_d() {
  // d = -121665 / 121666
  static const Fe d = [] {
    const Fe inv = fe_pow(fe_from_u64(121666), p_minus_2);
    return fe_sub(fe_from_u64(0), fe_mul(fe_from_u64(121665), inv));
  }();
  return d;
}

}  // namespace

bool is_ed25519_point(std::span<const std::uint8_t, 32> bytes) {
  // x^2 = (y^2 - 1) / (d y^2 + 1) must have a root: u v is 0 or a square.
  const Fe y = fe_from_bytes(bytes);
  const Fe y2 = fe_mul(y, y);
  const Fe one = fe_from_u64(1);
  const Fe u = fe_sub(y2, one);
  const Fe v = fe_add(fe_mul(curve_d(), y2), one);
  // Euler's criterion: the power is 0 for zero, 1 for a nonzero square and p - 1 otherwise. Using
  // u * v avoids a division, because it differs from u / v by the square v^2. For y = 1, u is 0
  // and the point is accepted.
  const auto chi = fe_to_bytes(fe_pow(fe_mul(u, v), half_p_minus_1));
  const bool zero = std::all_of(chi.begin(), chi.end(), [](std::uint8_t b) { return b == 0; });
  const bool unit = chi[0] == 1 && std::all_of(chi.begin() + 1, chi.end(), [](std::uint8_t b) { return b == 0; });
  return zero || unit;
}

std::optional<CofferId> public_key_from_bytes(std::span<const std::uint8_t> bytes) {
  // The length must be settled first: the fixed-size span below requires exactly 32 bytes.
  if (bytes.size() != 32) return std::nullopt;
  const std::span<const std::uint8_t, 32> fixed(bytes.data(), 32);
  if (!is_ed25519_point(fixed)) return std::nullopt;
  CofferId::Bytes b;
  std::copy(fixed.begin(), fixed.end(), b.begin());
  return CofferId(b);
}

}  // namespace lumbrel_core::manifest
