// Hashing one shared file into its made blob and outboard, beside plain
// BLAKE3 of the same file (single-threaded, 64 KiB reads), in one process.
//
//   bench_shared_file <file> <outboards folder> <runs>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "lumbrel-core/blob/cipher.hpp"
#include "lumbrel-core/manifest/hashing/hashing.hpp"
#include "platform/blake3/blake3.hpp"
#include "platform/crypto/random.hpp"

namespace {

// Times two ways of hashing the same file, taking turns in each round, and prints the best time of
// each and their ratio. The plain pass only reads and hashes; the other calls the library with a
// cipher and an outboard folder. That folder is deleted before each library call, so whatever it
// held is lost.
double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

double plain_blake3(const char* path) {
  const auto t = std::chrono::steady_clock::now();
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::vector<std::uint8_t> buf(65'536);
  platform::blake3::Hasher h;
  while (true) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    h.update(std::span(buf).first(static_cast<std::size_t>(n)));
  }
  ::close(fd);
  // The volatile read uses the result, so the compiler cannot drop the hashing as dead work.
  volatile auto sink = h.finalize()[0];
  (void)sink;
  return seconds_since(t);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_shared_file <file> <outboards folder> <runs>\n");
    return 2;
  }
  const int runs = std::stoi(argv[3]);
  auto cipher = lumbrel_core::blob::make_blob_cipher(lumbrel_core::blob::CipherId::XChaCha20Poly1305,
                                                     platform::crypto::random_secret<32>());
  // Larger than any real time, so the first round replaces both.
  double best_plain = 1e30, best_shared = 1e30;
  for (int i = 0; i < runs; ++i) {
    best_plain = std::min(best_plain, plain_blake3(argv[1]));
    std::filesystem::remove_all(argv[2]);
    // Started after the removal, so clearing the old outboards is not timed.
    const auto t = std::chrono::steady_clock::now();
    auto r = lumbrel_core::manifest::hash_shared_file("file", argv[1], cipher, nullptr,
                                                      std::filesystem::path(argv[2]));
    const double s = seconds_since(t);
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().message().c_str());
      return 1;
    }
    best_shared = std::min(best_shared, s);
  }
  std::printf("plain_blake3_secs: %.3f\n", best_plain);
  std::printf("shared_file_secs: %.3f\n", best_shared);
  // With 2.0 s plain and 3.0 s shared this prints 1.50.
  std::printf("shared_file_ratio: %.2f\n", best_shared / best_plain);
  return 0;
}
