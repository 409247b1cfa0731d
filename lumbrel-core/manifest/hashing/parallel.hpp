// The two reads of a large shared file with the reading, the hashing and
// the encryption spread over a crew of threads: each piece is read in one
// paced read (inside the disk's turns, in order) whose bytes the crew brings
// in at once, then the work on it is shared out. The result is byte for byte
// the one-thread result: the same plaintext hash, blob hash and outboard.
//
// Memory: the piece in hand (twice, sealed), 32 bytes per MiB of plaintext,
// and the values of at most `held_groups` chunk groups beyond the piece's:
// whole subtrees of them are folded as they come, so any size is shared out.
#pragma once

#include <cstdint>
#include <expected>
#include <variant>

#include "lumbrel-core/blob/cipher.hpp"
#include "lumbrel-core/manifest/hashing/crew.hpp"
#include "lumbrel-core/manifest/hashing/hashing.hpp"

namespace lumbrel_core::manifest::parallel {

struct Tuning {
  std::uint64_t parallel_from = 8ull << 20;   // smaller files go the one-thread way
  std::uint64_t held_groups = 4096;            // folded in whole subtrees of this many (a power of two)
  std::size_t piece = 16u << 20;               // plaintext per read, a multiple of 1 MiB
  unsigned threads = 0;                        // 0: one per core
  Crew* crew = nullptr;                        // a crew to use instead of one of `threads`
};

// The threads the tuning shares work out over.
unsigned crew_size(const Tuning& tuning);

// A read failed (the pacing's stop included), or the blob could not be made.
using Failure = std::variant<IoError, blob::BlobFormatError>;

// The plaintext hash and length of the open file, read from its position.
std::expected<std::pair<Hash, std::uint64_t>, Failure> plaintext_hash(const platform::fs::File& f, ReadPacing* pacing,
                                                                      const Tuning& tuning);

// The made blob's hash of the file (read again from its position), checked
// to have `len` bytes hashing to `plaintext`; with `outboard`, the blob's
// outboard written to it (a blob of more than one chunk group).
std::expected<Hash, Failure> blob_hash(const platform::fs::File& f, ReadPacing* pacing, const blob::BlobCipher& cipher,
                                       const Hash& plaintext, std::uint64_t len, const platform::fs::File* outboard,
                                       const Tuning& tuning);

}  // namespace lumbrel_core::manifest::parallel
