// Landing on a disk that fills up, on a small tmpfs of its own.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "lumbrel-core/blob/whole.hpp"
#include "lumbrel-core/download/files/marks.hpp"
#include "lumbrel-core/download/files/partial.hpp"
#include "lumbrel-core/testing/tmpfs/tmpfs.hpp"

namespace lumbrel_core::download::files {
namespace {

namespace fs = std::filesystem;

// Each step's own answer, so the parent can tell which check failed.
int land_on_full_disk(const fs::path& root) {
  const fs::path folder = root / "recv";
  fs::create_directory(folder);
  if (!prepare_partial_folder(folder, std::nullopt)) return 1;
  platform::crypto::SecretKey32 key;
  std::fill(key.mutable_bytes().begin(), key.mutable_bytes().end(), 5);
  const auto cipher = blob::make_blob_cipher(blob::CipherId::XChaCha20Poly1305, key);
  const std::vector<std::uint8_t> plain(600'000, 0x5a);
  const auto made = blob::encrypt_blob(*cipher, plain).value();
  const fs::path blob_path = folder / ".lumbrel-partial" / "h.blob";
  const fs::path plain_path = folder / ".lumbrel-partial" / "h.plain";
  std::ofstream(blob_path, std::ios::binary)
      .write(reinterpret_cast<const char*>(made.data()), static_cast<std::streamsize>(made.size()));
  if (fs::file_size(blob_path) != made.size()) return 2;

  const auto r = land_received_blob({"big.bin", plain.size(), 0}, blob_path, plain_path, folder, cipher, std::nullopt);
  if (r) return 3;
  const auto* io = std::get_if<DownloadError::Io>(&r.error().variant());
  if (io == nullptr || io->path != plain_path) return 4;
  if (io->source.raw_os_error() != ENOSPC) return 5;
  if (fs::exists(plain_path)) return 6;  // its room is given back
  if (fs::exists(folder / "big.bin")) return 7;
  if (!fs::exists(blob_path)) return 8;
  return 0;
}

TEST(LandingOnAFullDisk, TheHalfCopyGoesAndNothingReachesThePlace) {
  const auto code = lumbrel_core::testing::tmpfs::run_on_small_tmpfs(1 << 20, land_on_full_disk);
  if (!code) GTEST_SKIP() << "a tmpfs in a private mount namespace cannot be mounted here";
  EXPECT_EQ(*code, 0);
}

}  // namespace
}  // namespace lumbrel_core::download::files
