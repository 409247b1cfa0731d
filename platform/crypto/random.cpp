/*
 * Fills spans from libsodium's generator after init(); empty spans draw nothing.
 */
#include "platform/crypto/random.hpp"

#include <sodium.h>

namespace platform::crypto {

void random_bytes(std::span<std::uint8_t> out) {
  init();
  if (!out.empty()) randombytes_buf(out.data(), out.size());
}

}  // namespace platform::crypto
