// Test helpers of made blobs: plaintexts of a given length and a cipher
// under a fixed key.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "lumbrel-core/blob/cipher.hpp"

namespace lumbrel_core::blob::testing {

// `n` bytes that look random and differ for another seed.
inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed = 12345) {
  std::vector<std::uint8_t> out(n);
  std::uint32_t x = seed;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

// The cipher `id` under a key whose byte 0 is `key_byte`.
inline std::shared_ptr<const BlobCipher> cipher_of(CipherId id, std::uint8_t key_byte = 9) {
  platform::crypto::SecretKey32 key;
  key.mutable_bytes()[0] = key_byte;
  return make_blob_cipher(id, key);
}

// Writes `bytes` as the whole content of `path`.
inline void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace lumbrel_core::blob::testing
