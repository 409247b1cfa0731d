#include "platform/crypto/secret.hpp"

#include <sodium.h>

#include <stdexcept>

namespace platform::crypto {

void init() {
  // sodium_init is itself thread-safe and idempotent; the static only spares
  // the repeated call.
  static const bool ready = [] {
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
    return true;
  }();
  (void)ready;
}

void wipe(void* data, std::size_t size) noexcept {
  if (size != 0) sodium_memzero(data, size);
}

bool equal_constant_time(const void* a, const void* b, std::size_t size) noexcept {
  return size == 0 || sodium_memcmp(a, b, size) == 0;
}

}  // namespace platform::crypto
