// BLAKE3: the hash, the keyed hash, key derivation, extended output, an
// incremental hasher, and the tree primitives that verified streaming is
// built on.
//
// Everything here is pure computation over caller-owned bytes; values are
// plain and copyable. A `Hasher` is thread-compatible (one thread at a time);
// the free functions are thread-safe. `hash_parallel` starts its own worker
// threads and joins them before it returns.
//
// The compression kernel (portable, SSE4.1, AVX2 or AVX-512) is chosen once
// from what the CPU offers; all kernels give identical results.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace platform::blake3 {

inline constexpr std::size_t out_len = 32;
inline constexpr std::size_t key_len = 32;
inline constexpr std::size_t block_len = 64;
inline constexpr std::size_t chunk_len = 1024;

// A 32-byte digest or chaining value.
using Hash = std::array<std::uint8_t, out_len>;
using Key = std::array<std::uint8_t, key_len>;

// The bytes of a text, for the functions below.
inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The three modes, with the default 32-byte output.
Hash hash(std::span<const std::uint8_t> data);
Hash keyed_hash(const Key& key, std::span<const std::uint8_t> data);
Hash derive_key(std::string_view context, std::span<const std::uint8_t> key_material);
// derive_key with an output of any length.
void derive_key(std::string_view context, std::span<const std::uint8_t> key_material,
                std::span<std::uint8_t> out);

// The plain hash of `data`, computed on up to `threads` threads (0: one per
// hardware thread). Small inputs are hashed on the calling thread alone.
Hash hash_parallel(std::span<const std::uint8_t> data, unsigned threads = 0);

// Reads the extended output of a finished hash, from any position.
class OutputReader {
 public:
  // Writes the next out.size() bytes of output.
  void fill(std::span<std::uint8_t> out);
  void seek(std::uint64_t position) { position_ = position; }
  std::uint64_t position() const { return position_; }

 private:
  friend class Hasher;
  std::uint32_t input_cv_[8];
  std::uint8_t block_[block_len];
  std::uint64_t counter_;
  std::uint8_t block_len_;
  std::uint8_t flags_;
  std::uint64_t position_ = 0;
};

// Incremental hashing: any sequence of updates gives the same result as one
// update with all the bytes.
class Hasher {
 public:
  Hasher();
  static Hasher keyed(const Key& key);
  static Hasher derive_key(std::string_view context);

  Hasher& update(std::span<const std::uint8_t> data);
  Hasher& update(std::string_view text) { return update(as_bytes(text)); }
  // The 32-byte result; the hasher may go on taking input afterwards.
  Hash finalize() const;
  void finalize_xof(std::span<std::uint8_t> out) const;
  OutputReader finalize_xof() const;
  // Back to the state of a new hasher with the same key and mode.
  void reset();
  // Bytes taken so far.
  std::uint64_t count() const;

 private:
  Hasher(const std::uint32_t key[8], std::uint8_t flags);
  void push_subtree(const Hash& cv, std::uint64_t total_chunks);
  void chunk_reset(std::uint64_t counter);
  void chunk_update(const std::uint8_t* in, std::size_t len);
  OutputReader root_output() const;

  std::uint32_t key_[8];
  std::uint8_t flags_;
  // The chunk being filled.
  std::uint32_t chunk_cv_[8];
  std::uint64_t chunk_counter_ = 0;
  std::uint8_t chunk_buf_[block_len] = {};
  std::uint8_t chunk_buf_len_ = 0;
  std::uint8_t chunk_blocks_ = 0;
  // Chaining values of the complete subtrees to the left, largest first.
  Hash stack_[54];
  std::uint8_t stack_len_ = 0;
};

// Tree primitives, in the plain hash mode.
//
// A chunk is 1,024 bytes; chunk n of an input holds bytes [1024 n, 1024 n +
// 1024). `is_root` asks for the root finalization (the input's hash) instead
// of the chaining value; it is right only when the node is the whole input.

// The chaining value of one chunk (at most 1,024 bytes) at `chunk_counter`.
Hash chunk_cv(std::span<const std::uint8_t> chunk, std::uint64_t chunk_counter, bool is_root);
// The value of a parent node from its children's chaining values.
Hash parent_cv(const Hash& left, const Hash& right, bool is_root);
// The value of the subtree of `data` whose first chunk is `start_chunk`.
// Requires: `data` is a subtree of the input's tree: a power of two of whole
// chunks starting at a multiple of that power, or the input's last subtree
// (any length, starting at such a multiple), or the whole input (is_root).
Hash subtree_cv(std::uint64_t start_chunk, std::span<const std::uint8_t> data, bool is_root);
// The chaining values of consecutive whole subtrees of 2^chunks_log2 chunks
// each, the first at `start_chunk` (a multiple of 2^chunks_log2). Requires
// data.size() == out.size() << (chunks_log2 + 10). Never root values.
void subtree_cvs(std::uint64_t start_chunk, std::span<const std::uint8_t> data,
                 unsigned chunks_log2, std::span<Hash> out);

// The input's hash from the chaining values of its consecutive subtrees, all
// of one power-of-two size of chunks except a shorter last one (so the same
// tree as hashing the whole input). Requires at least two values. This is how
// callers hash pieces on threads of their own and join them.
Hash merge_subtree_cvs(std::span<const Hash> cvs);

// Kernels, for tests and benchmarks.
enum class Kernel { portable, sse41, avx2, avx512 };
std::string_view kernel_name(Kernel kernel);
// The kernels this CPU can run, narrowest first.
std::vector<Kernel> available_kernels();
Kernel active_kernel();
// Switches every later call to `kernel`. Requires: it is available. Not
// meant for use while other threads hash.
void force_kernel(Kernel kernel);

}  // namespace platform::blake3
