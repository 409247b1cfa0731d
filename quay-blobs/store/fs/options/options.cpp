/*
 * Turns a store's root folder and a blob's hash into paths by joining names alone, so the same
 * options and hash give the same path each time; temporary names are drawn at random instead.
 */
#include "quay-blobs/store/fs/options/options.hpp"

#include <array>

#include "platform/crypto/random.hpp"

namespace quay_blobs::store::fs::options {

FsStoreOptions fs_store_options_new(const std::filesystem::path& root) {
  FsStoreOptions o;
  o.data_dir = root / "data";
  o.temp_dir = root / "temp";
  return o;
}

std::filesystem::path data_path(const FsStoreOptions& o, const Hash& h) { return o.data_dir / (h.to_hex() + ".data"); }
std::filesystem::path outboard_path(const FsStoreOptions& o, const Hash& h) {
  return o.data_dir / (h.to_hex() + ".obao4");
}
std::filesystem::path sizes_path(const FsStoreOptions& o, const Hash& h) { return o.data_dir / (h.to_hex() + ".sizes4"); }
std::filesystem::path bitfield_path(const FsStoreOptions& o, const Hash& h) {
  return o.data_dir / (h.to_hex() + ".bitfield");
}

std::filesystem::path temp_file_path(const FsStoreOptions& o) {
  static constexpr char digits[] = "0123456789abcdef";
  std::array<std::uint8_t, 16> bytes{};
  platform::crypto::random_bytes(bytes);
  std::string name;
  // 16 bytes become 32 digits and ".temp" adds 5, so 37 characters fit without growing.
  name.reserve(37);
  for (auto b : bytes) {
    // High half first: 0xab gives "a" from 0xab >> 4 and then "b" from 0xab & 15.
    name += digits[b >> 4];
    name += digits[b & 15];
  }
  name += ".temp";
  return o.temp_dir / name;
}

}  // namespace quay_blobs::store::fs::options
