// Hashes one file the way the benchmark script compares: the plain hash on
// one thread or many, or the hash together with the pre-order outboard.
// Prints the hash as 64 hex digits (and the outboard's size), so the script
// can check it against the reference tool.
//
//   bench_blake3 hash FILE [THREADS]    THREADS 1 (default) or 0 for all cores
//   bench_blake3 hash-mmap FILE [THREADS]
//   bench_blake3 outboard FILE          the outboard into memory
//   bench_blake3 outboard-file FILE     the outboard into a temporary file
//
// Files are read with positioned reads of 1 MiB into a buffer per thread
// (hashed while it is in the cache); hash-mmap hashes a memory map instead,
// as the reference tool does.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>
#include <span>
#include <string>
#include <string_view>

#include "platform/bao/outboard.hpp"
#include "platform/bao/tree.hpp"
#include "platform/blake3/blake3.hpp"
#include "platform/encoding/hex.hpp"

namespace {

using platform::blake3::Hash;

int usage() {
  std::fputs("usage: bench_blake3 hash|hash-mmap FILE [THREADS] | outboard FILE | outboard-file FILE\n",
             stderr);
  return 2;
}

bool read_full(int fd, std::uint64_t offset, std::span<std::uint8_t> buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n = ::pread(fd, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Pieces of 1 MiB, each a subtree, read and hashed by whichever thread is
// free, then joined.
Hash hash_file(int fd, std::uint64_t size, unsigned threads) {
  constexpr std::size_t piece = 1 << 20;
  if (size <= piece) {
    std::vector<std::uint8_t> buf(size);
    if (!read_full(fd, 0, buf)) std::exit(1);
    return platform::blake3::hash(buf);
  }
  const std::size_t pieces = (size + piece - 1) / piece;
  std::vector<Hash> cvs(pieces);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    std::vector<std::uint8_t> buf(piece);
    for (std::size_t i; (i = next.fetch_add(1)) < pieces;) {
      const std::size_t len = std::min<std::uint64_t>(piece, size - i * piece);
      const auto part = std::span(buf).first(len);
      if (!read_full(fd, i * piece, part)) std::exit(1);
      cvs[i] = platform::blake3::subtree_cv(i * (piece / 1024), part, false);
    }
  };
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  return platform::blake3::merge_subtree_cvs(cvs);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string_view mode = argv[1];
  const int fd = ::open(argv[2], O_RDONLY);
  if (fd < 0) {
    std::perror(argv[2]);
    return 1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    std::perror("fstat");
    return 1;
  }
  const std::size_t size = static_cast<std::size_t>(st.st_size);

  if (mode == "hash") {
    const unsigned threads = argc > 3 ? static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)) : 1;
    std::printf("%s\n", platform::encoding::hex_encode(hash_file(fd, size, threads)).c_str());
    return 0;
  }
  if (mode == "outboard") {
    platform::bao::FileReader reader(fd);
    std::vector<std::uint8_t> outboard;
    outboard.reserve(platform::bao::outboard_size(size));
    platform::bao::VecWriter writer(outboard);
    auto root = platform::bao::compute_outboard(reader, size, writer);
    if (!root) {
      std::fprintf(stderr, "%s\n", root.error().message().c_str());
      return 1;
    }
    std::printf("%s %zu\n", platform::encoding::hex_encode(*root).c_str(), outboard.size());
    return 0;
  }
  if (mode == "outboard-file") {
    char tmpl[] = "/tmp/bench_blake3_obao_XXXXXX";
    const int out_fd = ::mkstemp(tmpl);
    if (out_fd < 0) {
      std::perror("mkstemp");
      return 1;
    }
    ::unlink(tmpl);
    platform::bao::FileReader reader(fd);
    platform::bao::FileWriter file_writer(out_fd);
    platform::bao::CoalescingWriter writer(file_writer);
    auto root = platform::bao::compute_outboard(reader, size, writer);
    if (root) {
      if (auto flushed = writer.flush(); !flushed) root = std::unexpected(flushed.error());
    }
    if (!root) {
      std::fprintf(stderr, "%s\n", root.error().message().c_str());
      return 1;
    }
    std::printf("%s %llu\n", platform::encoding::hex_encode(*root).c_str(),
                static_cast<unsigned long long>(::lseek(out_fd, 0, SEEK_END)));
    return 0;
  }

  const std::uint8_t* data = nullptr;
  if (size > 0) {
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) {
      std::perror("mmap");
      return 1;
    }
    data = static_cast<const std::uint8_t*>(map);
  }
  const std::span<const std::uint8_t> bytes(data, size);

  if (mode == "hash-mmap") {
    const unsigned threads = argc > 3 ? static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)) : 1;
    const auto h = threads == 1 ? platform::blake3::hash(bytes)
                                : platform::blake3::hash_parallel(bytes, threads);
    std::printf("%s\n", platform::encoding::hex_encode(h).c_str());
  } else {
    return usage();
  }
  return 0;
}
