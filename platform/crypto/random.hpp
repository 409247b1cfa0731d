// Random bytes from the operating system's random source.
//
// Thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/crypto/secret.hpp"

namespace platform::crypto {

// Fills `out` with random bytes.
void random_bytes(std::span<std::uint8_t> out);

template <std::size_t N>
std::array<std::uint8_t, N> random_array() {
  std::array<std::uint8_t, N> out;
  random_bytes(out);
  return out;
}

// A fresh random secret of N bytes.
template <std::size_t N>
SecretArray<N> random_secret() {
  SecretArray<N> out;
  random_bytes(out.mutable_bytes());
  return out;
}

}  // namespace platform::crypto
