// Test helpers for verified streaming: random blobs and a reader that fails
// on demand.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "platform/bao/io.hpp"

namespace platform::bao::testing {

inline std::vector<std::uint8_t> random_bytes(std::size_t len, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint8_t> v(len);
  std::size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    const std::uint64_t x = rng();
    for (int k = 0; k < 8; ++k) v[i + k] = static_cast<std::uint8_t>(x >> (8 * k));
  }
  for (; i < len; ++i) v[i] = static_cast<std::uint8_t>(rng());
  return v;
}

// Sizes around every boundary of the tree.
inline std::vector<std::uint64_t> boundary_sizes() {
  return {0,     1,     1023,  1024,  1025,  2048,  16383, 16384,    16385,    32767,
          32768, 32769, 49152, 65536, 81921, 100000, 262144, 4210688, 4210689};
}

// Reads from memory and fails with an I/O error at and past `fail_from`.
class FailingReader final : public ReadAt {
 public:
  FailingReader(std::span<const std::uint8_t> bytes, std::uint64_t fail_from)
      : inner_(bytes), fail_from_(fail_from) {}
  std::expected<std::size_t, IoError> read_at(std::uint64_t offset,
                                              std::span<std::uint8_t> buf) override {
    if (offset + buf.size() > fail_from_)
      return std::unexpected(IoError(platform::error::IoErrorKind::Other, "disk on fire"));
    return inner_.read_at(offset, buf);
  }

 private:
  MemReader inner_;
  std::uint64_t fail_from_;
};

}  // namespace platform::bao::testing
