#include "platform/blake3/blake3.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <cstring>
#include <thread>

#include "platform/blake3/kernels.hpp"

namespace platform::blake3 {
namespace {

using namespace detail;

// Chunks hashed in one wide batch before the batch's parents are merged
// level by level; 128 KiB of input, 4 KiB of chaining values.
constexpr std::size_t batch_chunks = 128;

void words_from_bytes(const std::uint8_t* bytes, std::uint32_t words[8]) {
  for (int i = 0; i < 8; ++i) {
    words[i] = static_cast<std::uint32_t>(bytes[4 * i]) |
               static_cast<std::uint32_t>(bytes[4 * i + 1]) << 8 |
               static_cast<std::uint32_t>(bytes[4 * i + 2]) << 16 |
               static_cast<std::uint32_t>(bytes[4 * i + 3]) << 24;
  }
}

Hash bytes_from_words(const std::uint32_t words[8]) {
  Hash out;
  for (int i = 0; i < 8; ++i) {
    out[4 * i] = static_cast<std::uint8_t>(words[i]);
    out[4 * i + 1] = static_cast<std::uint8_t>(words[i] >> 8);
    out[4 * i + 2] = static_cast<std::uint8_t>(words[i] >> 16);
    out[4 * i + 3] = static_cast<std::uint8_t>(words[i] >> 24);
  }
  return out;
}

// The last compression of a node, not yet run: run as is it gives the
// node's chaining value, with the root flag the input's output.
struct Output {
  std::uint32_t input_cv[8];
  std::uint8_t block[block_len];
  std::uint8_t len;
  std::uint64_t counter;
  std::uint8_t flags;

  Hash chaining_value() const {
    std::uint32_t cv[8];
    std::memcpy(cv, input_cv, sizeof cv);
    kernel().compress_in_place(cv, block, len, counter, flags);
    return bytes_from_words(cv);
  }

  Hash root_hash() const {
    std::uint32_t cv[8];
    std::memcpy(cv, input_cv, sizeof cv);
    kernel().compress_in_place(cv, block, len, 0, flags | root);
    return bytes_from_words(cv);
  }

  Hash value(bool is_root) const { return is_root ? root_hash() : chaining_value(); }
};

Output parent_output(const std::uint8_t* left_and_right, const std::uint32_t key[8],
                     std::uint8_t flags) {
  Output out;
  std::memcpy(out.input_cv, key, sizeof out.input_cv);
  std::memcpy(out.block, left_and_right, block_len);
  out.len = block_len;
  out.counter = 0;
  out.flags = flags | parent;
  return out;
}

// One chunk of at most 1,024 bytes, from its start.
Output chunk_output(const std::uint8_t* in, std::size_t len, const std::uint32_t key[8],
                    std::uint64_t counter, std::uint8_t flags) {
  assert(len <= chunk_len);
  Output out;
  std::memcpy(out.input_cv, key, sizeof out.input_cv);
  std::uint8_t block_flags = flags | chunk_start;
  while (len > block_len) {
    kernel().compress_in_place(out.input_cv, in, block_len, counter, block_flags);
    block_flags = flags;
    in += block_len;
    len -= block_len;
  }
  std::memset(out.block, 0, block_len);
  if (len > 0) std::memcpy(out.block, in, len);
  out.len = static_cast<std::uint8_t>(len);
  out.counter = counter;
  out.flags = block_flags | chunk_end;
  return out;
}

// Chaining values of the chunks of `len` bytes (the last chunk may be short),
// into `cvs`; returns their number.
std::size_t chunk_cvs(const std::uint8_t* in, std::size_t len, const std::uint32_t key[8],
                      std::uint64_t counter, std::uint8_t flags, std::uint8_t* cvs) {
  const std::size_t whole = len / chunk_len;
  const std::uint8_t* inputs[batch_chunks];
  assert(whole <= batch_chunks);
  for (std::size_t i = 0; i < whole; ++i) inputs[i] = in + i * chunk_len;
  kernel().hash_many(inputs, whole, chunk_len / block_len, key, counter, true, flags,
                     chunk_start, chunk_end, cvs);
  const std::size_t rest = len % chunk_len;
  if (rest == 0) return whole;
  const Hash last =
      chunk_output(in + whole * chunk_len, rest, key, counter + whole, flags).chaining_value();
  std::memcpy(cvs + 32 * whole, last.data(), 32);
  return whole + 1;
}

// Merges neighbouring pairs of `n` chaining values into their parents, in
// place; an odd last value moves up unchanged. Returns the new count.
std::size_t merge_level(std::uint8_t* cvs, std::size_t n, const std::uint32_t key[8],
                        std::uint8_t flags) {
  const std::size_t pairs = n / 2;
  const std::uint8_t* inputs[batch_chunks / 2];
  std::uint8_t out[batch_chunks / 2 * 32];
  for (std::size_t i = 0; i < pairs; ++i) inputs[i] = cvs + 64 * i;
  kernel().hash_many(inputs, pairs, 1, key, 0, false, flags | parent, 0, 0, out);
  if (n % 2 == 1) std::memmove(out + 32 * pairs, cvs + 64 * pairs, 32);
  std::memcpy(cvs, out, 32 * (pairs + n % 2));
  return pairs + n % 2;
}

// The largest power of two strictly below n (n >= 2).
std::uint64_t pow2_below(std::uint64_t n) { return std::bit_floor(n - 1); }

Hash subtree_value(const std::uint8_t* in, std::size_t len, const std::uint32_t key[8],
                   std::uint64_t counter, std::uint8_t flags, bool is_root);

// The last compression of the subtree of `len` bytes (at least one byte, or
// an empty root chunk) whose first chunk is `counter`. The tree is the
// left-heavy one: a left subtree of the largest power of two of chunks below
// the whole, the rest on the right.
Output subtree_output(const std::uint8_t* in, std::size_t len, const std::uint32_t key[8],
                      std::uint64_t counter, std::uint8_t flags) {
  if (len <= chunk_len) return chunk_output(in, len, key, counter, flags);
  const std::size_t chunks = (len + chunk_len - 1) / chunk_len;
  if (chunks <= batch_chunks) {
    // Pairing neighbours level by level, the odd one out moving up, builds
    // exactly the left-heavy tree.
    std::uint8_t cvs[batch_chunks * 32];
    std::size_t n = chunk_cvs(in, len, key, counter, flags, cvs);
    while (n > 2) n = merge_level(cvs, n, key, flags);
    return parent_output(cvs, key, flags);
  }
  const std::size_t left_len = pow2_below(chunks) * chunk_len;
  std::uint8_t pair[64];
  const Hash left = subtree_value(in, left_len, key, counter, flags, false);
  const Hash right = subtree_value(in + left_len, len - left_len, key,
                                   counter + left_len / chunk_len, flags, false);
  std::memcpy(pair, left.data(), 32);
  std::memcpy(pair + 32, right.data(), 32);
  return parent_output(pair, key, flags);
}

Hash subtree_value(const std::uint8_t* in, std::size_t len, const std::uint32_t key[8],
                   std::uint64_t counter, std::uint8_t flags, bool is_root) {
  return subtree_output(in, len, key, counter, flags).value(is_root);
}

// Merges `n` >= 2 neighbouring subtree values, level by level, up to the root.
Hash merge_level_to_root(std::vector<std::uint8_t>& cvs, std::size_t n) {
  while (n > 2) {
    // In slices that fit merge_level's buffers; slices of even length keep
    // the pairs of the whole level together.
    std::size_t out_n = 0;
    for (std::size_t start = 0; start < n; start += batch_chunks) {
      const std::size_t take = std::min(batch_chunks, n - start);
      const std::size_t merged = merge_level(cvs.data() + 32 * start, take, iv, 0);
      std::memmove(cvs.data() + 32 * out_n, cvs.data() + 32 * start, 32 * merged);
      out_n += merged;
    }
    n = out_n;
  }
  return parent_output(cvs.data(), iv, 0).root_hash();
}

}  // namespace

// ---- OutputReader ----------------------------------------------------------

void OutputReader::fill(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    std::uint8_t block[64];
    kernel().compress_xof(input_cv_, block_, block_len_, position_ / 64, flags_ | root, block);
    const std::size_t skip = position_ % 64;
    const std::size_t take = std::min<std::size_t>(64 - skip, out.size() - done);
    std::memcpy(out.data() + done, block + skip, take);
    done += take;
    position_ += take;
  }
}

// ---- Hasher ----------------------------------------------------------------

Hasher::Hasher() : Hasher(iv, 0) {}

Hasher::Hasher(const std::uint32_t key[8], std::uint8_t flags) : flags_(flags) {
  std::memcpy(key_, key, sizeof key_);
  chunk_reset(0);
}

Hasher Hasher::keyed(const Key& key) {
  std::uint32_t words[8];
  words_from_bytes(key.data(), words);
  return Hasher(words, keyed_hash_flag);
}

Hasher Hasher::derive_key(std::string_view context) {
  Hasher context_hasher(iv, derive_key_context);
  context_hasher.update(context);
  const Hash context_key = context_hasher.finalize();
  std::uint32_t words[8];
  words_from_bytes(context_key.data(), words);
  return Hasher(words, derive_key_material);
}

void Hasher::reset() {
  chunk_reset(0);
  stack_len_ = 0;
}

std::uint64_t Hasher::count() const {
  return chunk_counter_ * chunk_len + chunk_blocks_ * block_len + chunk_buf_len_;
}

void Hasher::chunk_reset(std::uint64_t counter) {
  std::memcpy(chunk_cv_, key_, sizeof chunk_cv_);
  chunk_counter_ = counter;
  chunk_buf_len_ = 0;
  chunk_blocks_ = 0;
}

// Takes bytes into the current chunk; the caller keeps it at most 1,024.
// The last block is kept back, uncompressed, until more input follows.
void Hasher::chunk_update(const std::uint8_t* in, std::size_t len) {
  while (len > 0) {
    if (chunk_buf_len_ == block_len) {
      kernel().compress_in_place(chunk_cv_, chunk_buf_, block_len, chunk_counter_,
                                 flags_ | (chunk_blocks_ == 0 ? chunk_start : 0));
      ++chunk_blocks_;
      chunk_buf_len_ = 0;
    }
    if (chunk_buf_len_ == 0) {
      while (len > block_len) {
        kernel().compress_in_place(chunk_cv_, in, block_len, chunk_counter_,
                                   flags_ | (chunk_blocks_ == 0 ? chunk_start : 0));
        ++chunk_blocks_;
        in += block_len;
        len -= block_len;
      }
    }
    const std::size_t take = std::min<std::size_t>(block_len - chunk_buf_len_, len);
    std::memcpy(chunk_buf_ + chunk_buf_len_, in, take);
    chunk_buf_len_ = static_cast<std::uint8_t>(chunk_buf_len_ + take);
    in += take;
    len -= take;
  }
}

// Adds the chaining value of a complete subtree that ends after
// `total_chunks` chunks. More input is known to follow, so every merge here
// makes an inner node, never the root. The stack then holds one value per
// one-bit of the chunk count.
void Hasher::push_subtree(const Hash& cv, std::uint64_t total_chunks) {
  stack_[stack_len_++] = cv;
  while (stack_len_ > std::popcount(total_chunks)) {
    std::uint8_t pair[64];
    std::memcpy(pair, stack_[stack_len_ - 2].data(), 32);
    std::memcpy(pair + 32, stack_[stack_len_ - 1].data(), 32);
    stack_[stack_len_ - 2] = parent_output(pair, key_, flags_).chaining_value();
    --stack_len_;
  }
}

Hasher& Hasher::update(std::span<const std::uint8_t> data) {
  const std::uint8_t* in = data.data();
  std::size_t len = data.size();
  const std::size_t in_chunk = chunk_blocks_ * block_len + chunk_buf_len_;
  if (in_chunk > 0) {
    const std::size_t take = std::min(chunk_len - in_chunk, len);
    chunk_update(in, take);
    in += take;
    len -= take;
    if (len == 0) return *this;
    // The chunk is full and more follows: it is not the root.
    Output out;
    std::memcpy(out.input_cv, chunk_cv_, sizeof out.input_cv);
    std::memcpy(out.block, chunk_buf_, block_len);
    out.len = chunk_buf_len_;
    out.counter = chunk_counter_;
    out.flags = flags_ | chunk_end | (chunk_blocks_ == 0 ? chunk_start : 0);
    push_subtree(out.chaining_value(), chunk_counter_ + 1);
    chunk_reset(chunk_counter_ + 1);
  }
  // Whole subtrees, as large as the input and the position allow, keeping at
  // least one byte back for the final chunk.
  while (len > chunk_len) {
    std::uint64_t chunks = std::bit_floor((len - 1) / chunk_len);
    while (chunk_counter_ % chunks != 0) chunks /= 2;
    const std::size_t sub_len = chunks * chunk_len;
    push_subtree(subtree_value(in, sub_len, key_, chunk_counter_, flags_, false),
                 chunk_counter_ + chunks);
    chunk_reset(chunk_counter_ + chunks);
    in += sub_len;
    len -= sub_len;
  }
  if (len > 0) chunk_update(in, len);
  return *this;
}

OutputReader Hasher::root_output() const {
  Output out;
  std::memcpy(out.input_cv, chunk_cv_, sizeof out.input_cv);
  std::memset(out.block, 0, block_len);
  std::memcpy(out.block, chunk_buf_, chunk_buf_len_);
  out.len = chunk_buf_len_;
  out.counter = chunk_counter_;
  out.flags = flags_ | chunk_end | (chunk_blocks_ == 0 ? chunk_start : 0);
  for (std::size_t i = stack_len_; i-- > 0;) {
    const Hash right = out.chaining_value();
    std::uint8_t pair[64];
    std::memcpy(pair, stack_[i].data(), 32);
    std::memcpy(pair + 32, right.data(), 32);
    out = parent_output(pair, key_, flags_);
  }
  OutputReader reader;
  std::memcpy(reader.input_cv_, out.input_cv, sizeof reader.input_cv_);
  std::memcpy(reader.block_, out.block, block_len);
  reader.counter_ = out.counter;
  reader.block_len_ = out.len;
  reader.flags_ = out.flags;
  return reader;
}

Hash Hasher::finalize() const {
  Hash h;
  root_output().fill(h);
  return h;
}

void Hasher::finalize_xof(std::span<std::uint8_t> out) const { root_output().fill(out); }

OutputReader Hasher::finalize_xof() const { return root_output(); }

// ---- One-shot functions ----------------------------------------------------

Hash hash(std::span<const std::uint8_t> data) {
  return subtree_value(data.data(), data.size(), iv, 0, 0, true);
}

Hash keyed_hash(const Key& key, std::span<const std::uint8_t> data) {
  std::uint32_t words[8];
  words_from_bytes(key.data(), words);
  return subtree_value(data.data(), data.size(), words, 0, keyed_hash_flag, true);
}

Hash derive_key(std::string_view context, std::span<const std::uint8_t> key_material) {
  Hash out;
  derive_key(context, key_material, out);
  return out;
}

void derive_key(std::string_view context, std::span<const std::uint8_t> key_material,
                std::span<std::uint8_t> out) {
  Hasher::derive_key(context).update(key_material).finalize_xof(out);
}

Hash hash_parallel(std::span<const std::uint8_t> data, unsigned threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  // Below this a thread costs more than it saves.
  constexpr std::size_t min_piece_chunks = 256;  // 256 KiB
  const std::size_t chunks = (data.size() + chunk_len - 1) / chunk_len;
  if (threads <= 1 || chunks < 2 * min_piece_chunks) return hash(data);
  // Equal pieces, a power of two of chunks each (the last one shorter), a few
  // per thread so that threads finishing early take more. Each piece is a
  // subtree; their values are then merged like chunk values.
  std::size_t piece_chunks = std::bit_floor(std::max<std::size_t>(chunks / (8 * threads), 1));
  piece_chunks = std::max(piece_chunks, min_piece_chunks);
  const std::size_t piece_len = piece_chunks * chunk_len;
  const std::size_t pieces = (data.size() + piece_len - 1) / piece_len;
  if (pieces < 2) return hash(data);
  std::vector<std::uint8_t> cvs(32 * pieces);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < pieces;) {
      const std::size_t off = i * piece_len;
      const std::size_t len = std::min(piece_len, data.size() - off);
      const Hash cv = subtree_value(data.data() + off, len, iv, i * piece_chunks, 0, false);
      std::memcpy(cvs.data() + 32 * i, cv.data(), 32);
    }
  };
  std::vector<std::thread> workers;
  const unsigned extra = static_cast<unsigned>(std::min<std::size_t>(threads, pieces)) - 1;
  workers.reserve(extra);
  for (unsigned t = 0; t < extra; ++t) workers.emplace_back(work);
  work();
  for (auto& w : workers) w.join();
  return merge_level_to_root(cvs, pieces);
}

Hash merge_subtree_cvs(std::span<const Hash> cvs) {
  assert(cvs.size() >= 2);
  std::vector<std::uint8_t> bytes(32 * cvs.size());
  for (std::size_t i = 0; i < cvs.size(); ++i) std::memcpy(bytes.data() + 32 * i, cvs[i].data(), 32);
  return merge_level_to_root(bytes, cvs.size());
}

// ---- Tree primitives -------------------------------------------------------

Hash chunk_cv(std::span<const std::uint8_t> chunk, std::uint64_t chunk_counter, bool is_root) {
  assert(chunk.size() <= chunk_len);
  return chunk_output(chunk.data(), chunk.size(), iv, chunk_counter, 0).value(is_root);
}

Hash parent_cv(const Hash& left, const Hash& right, bool is_root) {
  std::uint8_t pair[64];
  std::memcpy(pair, left.data(), 32);
  std::memcpy(pair + 32, right.data(), 32);
  return parent_output(pair, iv, 0).value(is_root);
}

Hash subtree_cv(std::uint64_t start_chunk, std::span<const std::uint8_t> data, bool is_root) {
  return subtree_value(data.data(), data.size(), iv, start_chunk, 0, is_root);
}

void subtree_cvs(std::uint64_t start_chunk, std::span<const std::uint8_t> data,
                 unsigned chunks_log2, std::span<Hash> out) {
  const std::size_t sub_chunks = std::size_t{1} << chunks_log2;
  const std::size_t sub_len = sub_chunks * chunk_len;
  assert(data.size() == out.size() * sub_len);
  assert(start_chunk % sub_chunks == 0);
  if (sub_chunks > batch_chunks / 2) {
    for (std::size_t i = 0; i < out.size(); ++i)
      out[i] = subtree_value(data.data() + i * sub_len, sub_len, iv, start_chunk + i * sub_chunks,
                             0, false);
    return;
  }
  // Many subtrees per batch: all their chunks at once, then their levels.
  const std::size_t per_batch = batch_chunks / sub_chunks;
  std::uint8_t cvs[batch_chunks * 32];
  for (std::size_t first = 0; first < out.size(); first += per_batch) {
    const std::size_t count = std::min(per_batch, out.size() - first);
    std::size_t n = chunk_cvs(data.data() + first * sub_len, count * sub_len, iv,
                              start_chunk + first * sub_chunks, 0, cvs);
    for (unsigned level = 0; level < chunks_log2; ++level) n = merge_level(cvs, n, iv, 0);
    assert(n == count);
    for (std::size_t i = 0; i < count; ++i) std::memcpy(out[first + i].data(), cvs + 32 * i, 32);
  }
}

}  // namespace platform::blake3
