#include "lumbrel-core/manifest/hashing/parallel.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include "lumbrel-core/blob/format.hpp"
#include "platform/blake3/blake3.hpp"

namespace lumbrel_core::manifest::parallel {

namespace {

using platform::error::IoErrorKind;
using platform::fs::File;

constexpr std::size_t sub_piece = 1u << 20;  // 1,024 chunks: one whole BLAKE3 subtree
constexpr std::uint64_t group_len = chunk_group_len;
// Outboard records written at once: a subtree of this many groups has its
// parents' records side by side.
constexpr std::uint64_t groups_per_write = 4096;

// The crew of the tuning, or one of its own.
class CrewInUse {
 public:
  explicit CrewInUse(const Tuning& t) {
    if (t.crew == nullptr) own_.emplace(crew_size(t));
    crew_ = t.crew != nullptr ? t.crew : &*own_;
  }
  Crew& operator*() const { return *crew_; }
  Crew* operator->() const { return crew_; }

 private:
  std::optional<Crew> own_;
  Crew* crew_;
};

// The bytes of one read brought in by the crew: each 1 MiB part by a
// positioned read of its own, then the descriptor moved past what was read
// without a gap.
class WideRead final : public PieceRead {
 public:
  WideRead(const File& f, Crew& crew) : f_(f), crew_(crew) {}

  std::expected<std::size_t, IoError> read(std::span<std::uint8_t> out) override {
    const off_t at = ::lseek(f_.fd(), 0, SEEK_CUR);
    if (at < 0) return std::unexpected(IoError::last_os_error());
    const std::size_t parts = (out.size() + sub_piece - 1) / sub_piece;
    std::vector<std::expected<std::size_t, IoError>> got(parts);
    const auto part = [&](std::size_t i) { return out.subspan(i * sub_piece, std::min(sub_piece, out.size() - i * sub_piece)); };
    const std::optional<std::uint64_t> sparse_size = size_if_sparse();
    crew_.run(parts, [&](std::size_t i) {
      const auto into = part(i);
      if (sparse_size) {
        const auto from = static_cast<std::uint64_t>(at) + i * sub_piece;
        if (const auto zeros = in_hole(from, into.size(), *sparse_size)) {
          std::memset(into.data(), 0, *zeros);
          got[i] = *zeros;
          return;
        }
      }
      std::size_t done = 0;
      while (done < into.size()) {
        const ssize_t n = ::pread(f_.fd(), into.data() + done, into.size() - done,
                                  at + static_cast<off_t>(i * sub_piece + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          got[i] = std::unexpected(IoError::last_os_error());
          return;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
      }
      got[i] = done;
    });
    std::size_t total = 0;
    for (std::size_t i = 0; i < parts; ++i) {
      if (!got[i]) {
        if (total == 0) return std::unexpected(std::move(got[i].error()));
        break;
      }
      total += *got[i];
      if (*got[i] < part(i).size()) break;  // the end, as far as this read saw
    }
    if (::lseek(f_.fd(), at + static_cast<off_t>(total), SEEK_SET) < 0) return std::unexpected(IoError::last_os_error());
    return total;
  }

 private:
  // The file's size when it has fewer blocks than bytes: it may hold holes.
  std::optional<std::uint64_t> size_if_sparse() const {
    struct stat st {};
    if (::fstat(f_.fd(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (static_cast<std::uint64_t>(st.st_blocks) * 512 >= static_cast<std::uint64_t>(st.st_size)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
  }
  // The bytes of [from, from + len) that are there when all of it lies in a
  // hole (or past the end), which reads as zeros without touching the disk;
  // none when some of it is data or the file system cannot tell.
  std::optional<std::size_t> in_hole(std::uint64_t from, std::size_t len, std::uint64_t size) const {
    if (from >= size) return std::nullopt;  // the end: read as before
    const off_t data = ::lseek(f_.fd(), static_cast<off_t>(from), SEEK_DATA);
    const bool hole = (data < 0 && errno == ENXIO) || (data >= 0 && static_cast<std::uint64_t>(data) >= from + len);
    if (!hole) return std::nullopt;
    return static_cast<std::size_t>(std::min<std::uint64_t>(len, size - from));
  }

  const File& f_;
  Crew& crew_;
};

std::expected<std::size_t, IoError> read_some(const File& f, ReadPacing* pacing, PieceRead& how,
                                              std::span<std::uint8_t> out) {
  for (;;) {
    auto n = pacing != nullptr ? pacing->read_by(f.fd(), out, how) : how.read(out);
    if (n || n.error().kind() != IoErrorKind::Interrupted) return n;
  }
}

// The chaining values of the 1 MiB subtrees of a piece that starts at
// plaintext offset `at` (a multiple of 1 MiB).
std::size_t sub_pieces(std::size_t len) { return (len + sub_piece - 1) / sub_piece; }

void hash_sub_piece(std::span<const std::uint8_t> piece, std::uint64_t at, std::size_t i, Hash& out) {
  const std::size_t from = i * sub_piece;
  const auto part = piece.subspan(from, std::min(sub_piece, piece.size() - from));
  out = platform::blake3::subtree_cv((at + from) / 1024, part, false);
}

Hash merged(const std::vector<Hash>& cvs, std::span<const std::uint8_t> only) {
  if (cvs.size() == 1) return platform::blake3::hash(only);
  return platform::blake3::merge_subtree_cvs(cvs);
}

// The left subtree's share of `n` groups: the largest power of two below n.
std::uint64_t left_share(std::uint64_t n) {
  std::uint64_t p = 1;
  while (p * 2 < n) p *= 2;
  return p;
}

// The value of groups [lo, lo + n), each parent's pair put at its pre-order
// place (`index` parents before it) in `records`, which starts at record
// `first`; none kept when `records` is empty.
Hash tree_into(const std::vector<Hash>& groups, std::uint64_t lo, std::uint64_t n, std::uint64_t index, bool is_root,
               std::span<std::uint8_t> records, std::uint64_t first) {
  if (n == 1) return groups[lo];
  const std::uint64_t left_n = left_share(n);
  const Hash left = tree_into(groups, lo, left_n, index + 1, false, records, first);
  const Hash right = tree_into(groups, lo + left_n, n - left_n, index + left_n, false, records, first);
  if (!records.empty()) {
    std::uint8_t* at = records.data() + (index - first) * 64;
    std::memcpy(at, left.data(), 32);
    std::memcpy(at + 32, right.data(), 32);
  }
  return platform::blake3::parent_cv(left, right, is_root);
}

// The parent of `left` and `right`, its record written at `index` (when there is an outboard).
std::expected<Hash, IoError> parent_written(const Hash& left, const Hash& right, std::uint64_t index, bool is_root,
                                            const File* outboard) {
  if (outboard != nullptr) {
    std::array<std::uint8_t, 64> pair;
    std::copy(left.begin(), left.end(), pair.begin());
    std::copy(right.begin(), right.end(), pair.begin() + 32);
    if (auto w = outboard->write_all_at({reinterpret_cast<const char*>(pair.data()), pair.size()}, index * 64); !w) {
      return std::unexpected(std::move(w.error()));
    }
  }
  return platform::blake3::parent_cv(left, right, is_root);
}

// The same, the records written into `outboard`: the parents of a subtree
// of up to `groups_per_write` groups lie side by side and go in one write.
std::expected<Hash, IoError> tree(const std::vector<Hash>& groups, std::uint64_t lo, std::uint64_t n,
                                  std::uint64_t index, bool is_root, const File* outboard) {
  if (outboard == nullptr) return tree_into(groups, lo, n, index, is_root, {}, 0);
  if (n <= groups_per_write) {
    std::vector<std::uint8_t> records((n - 1) * 64);
    const Hash value = tree_into(groups, lo, n, index, is_root, records, index);
    if (records.empty()) return value;
    auto w = outboard->write_all_at({reinterpret_cast<const char*>(records.data()), records.size()}, index * 64);
    if (!w) return std::unexpected(std::move(w.error()));
    return value;
  }
  const std::uint64_t left_n = left_share(n);
  auto left = tree(groups, lo, left_n, index + 1, false, outboard);
  if (!left) return left;
  auto right = tree(groups, lo + left_n, n - left_n, index + left_n, false, outboard);
  if (!right) return right;
  return parent_written(*left, *right, index, is_root, outboard);
}

// A long blob's groups are folded into the values of whole subtrees of
// `block` groups as they come, so memory stays bounded whatever the size.
// Each such subtree (aligned, and wholly inside the blob's `total` groups) is
// a node of the tree, as every left share is a power of two.
struct Folding {
  std::uint64_t block;
  std::uint64_t total;
  std::uint64_t held_from = 0;  // the groups before this are folded
  std::vector<Hash> blocks;     // the value of each folded subtree, in order
};

// The pre-order place of the node over groups [lo, lo + n) in a tree of
// `total` groups.
std::uint64_t node_index(std::uint64_t lo, std::uint64_t n, std::uint64_t total) {
  std::uint64_t from = 0;
  std::uint64_t index = 0;
  while (from != lo || total != n) {
    const std::uint64_t left_n = left_share(total);
    if (lo < from + left_n) {
      index += 1;
      total = left_n;
    } else {
      index += left_n;
      from += left_n;
      total -= left_n;
    }
  }
  return index;
}

// Folds every whole subtree at the front of `groups`, its records written.
std::expected<void, IoError> fold_whole_subtrees(Folding& f, std::vector<Hash>& groups, const File* outboard) {
  if (f.total <= f.block) return {};
  std::size_t folded = 0;
  while (groups.size() - folded >= f.block && f.held_from + f.block <= f.total) {
    const std::uint64_t index = node_index(f.held_from, f.block, f.total);
    auto value = tree(groups, folded, f.block, index, false, outboard);
    if (!value) return std::unexpected(std::move(value.error()));
    f.blocks.push_back(*value);
    folded += f.block;
    f.held_from += f.block;
  }
  groups.erase(groups.begin(), groups.begin() + static_cast<std::ptrdiff_t>(folded));
  return {};
}

// The value of groups [lo, lo + n) from the folded subtrees and the groups
// held after them (`groups`), the parents above the folded ones written as
// `tree` writes them.
std::expected<Hash, IoError> folded_tree(const Folding& f, const std::vector<Hash>& groups, std::uint64_t lo,
                                         std::uint64_t n, std::uint64_t index, bool is_root, const File* outboard) {
  if (lo + n <= f.held_from && n == f.block) return f.blocks[lo / f.block];
  if (lo >= f.held_from) return tree(groups, lo - f.held_from, n, index, is_root, outboard);
  const std::uint64_t left_n = left_share(n);
  auto left = folded_tree(f, groups, lo, left_n, index + 1, false, outboard);
  if (!left) return left;
  auto right = folded_tree(f, groups, lo + left_n, n - left_n, index + left_n, false, outboard);
  if (!right) return right;
  return parent_written(*left, *right, index, is_root, outboard);
}

// Reads piece after piece into one buffer, each in one paced read whose
// bytes the crew brings in, up to `limit` bytes.
class PieceReader {
 public:
  PieceReader(const File& f, ReadPacing* pacing, Crew& crew, std::size_t piece, std::uint64_t limit)
      : f_(f), pacing_(pacing), wide_(f, crew), limit_(limit), buf_(piece) {}

  // The next piece, whole unless the file ends first (empty at the end).
  std::expected<std::span<std::uint8_t>, IoError> next() {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf_.size(), limit_ - read_));
    std::size_t got = 0;
    while (got < want) {
      auto n = read_some(f_, pacing_, wide_, std::span(buf_.data() + got, want - got));
      if (!n) return std::unexpected(std::move(n.error()));
      if (*n == 0) break;
      got += *n;
    }
    read_ += got;
    return std::span(buf_.data(), got);
  }

  // One more read past the limit: 0 unless the file is longer.
  std::expected<std::size_t, IoError> past_end() {
    std::array<std::uint8_t, 1> extra{};
    return read_some(f_, pacing_, wide_, extra);
  }

 private:
  const File& f_;
  ReadPacing* pacing_;
  WideRead wide_;
  std::uint64_t limit_;
  std::uint64_t read_ = 0;
  std::vector<std::uint8_t> buf_;
};

}  // namespace

unsigned crew_size(const Tuning& tuning) {
  if (tuning.crew != nullptr) return tuning.crew->size();
  return tuning.threads != 0 ? tuning.threads : Crew::default_size();
}

std::expected<std::pair<Hash, std::uint64_t>, Failure> plaintext_hash(const File& f, ReadPacing* pacing,
                                                                      const Tuning& tuning) {
  CrewInUse crew(tuning);
  PieceReader reader(f, pacing, *crew, tuning.piece, std::numeric_limits<std::uint64_t>::max());
  std::vector<Hash> cvs;
  std::vector<std::uint8_t> only;  // the file, when it is one sub-piece
  std::uint64_t at = 0;
  for (;;) {
    auto next = reader.next();
    if (!next) return std::unexpected(Failure(std::move(next.error())));
    const std::span<const std::uint8_t> piece = *next;
    if (piece.empty()) break;
    const std::size_t first = cvs.size();
    cvs.resize(first + sub_pieces(piece.size()));
    crew->run(cvs.size() - first, [&](std::size_t i) { hash_sub_piece(piece, at, i, cvs[first + i]); });
    if (at == 0 && piece.size() <= sub_piece) only.assign(piece.begin(), piece.end());
    at += piece.size();
  }
  if (cvs.empty()) return std::pair{platform::blake3::hash({}), std::uint64_t{0}};
  return std::pair{merged(cvs, only), at};
}

std::expected<Hash, Failure> blob_hash(const File& f, ReadPacing* pacing, const blob::BlobCipher& cipher,
                                       const Hash& plaintext, std::uint64_t len, const File* outboard,
                                       const Tuning& tuning) {
  const blob::BlobHeader header = blob::make_blob_header(cipher, plaintext);
  const std::size_t tag = cipher.tag_len();
  const std::uint64_t chunks = blob::chunk_count(len);
  CrewInUse crew(tuning);
  PieceReader reader(f, pacing, *crew, tuning.piece, len);

  std::vector<Hash> plain_cvs;
  std::vector<std::uint8_t> only;  // the plaintext, when it is one sub-piece
  // The blob's bytes not yet hashed into groups (less than one group between pieces).
  std::vector<std::uint8_t> pending(header.bytes().begin(), header.bytes().end());
  // The groups not yet folded into a whole subtree: [held_from, held_from + groups.size()).
  std::vector<Hash> groups;
  Folding folding{std::bit_floor(std::max<std::uint64_t>(tuning.held_groups, 1)),
                  (blob::encrypted_size(cipher, len) + group_len - 1) / group_len, 0, {}};
  const std::uint64_t& held_from = folding.held_from;
  std::mutex failed_m;
  std::uint64_t at = 0;

  for (;;) {
    auto next = reader.next();
    if (!next) return std::unexpected(Failure(std::move(next.error())));
    const std::span<const std::uint8_t> piece = *next;
    if (piece.empty()) break;
    const std::size_t want = piece.size();
    const std::uint64_t chunk = at / blob::chunk_size;
    const std::size_t piece_chunks = (want + blob::chunk_size - 1) / blob::chunk_size;
    const std::size_t sealed_at = pending.size();
    pending.resize(sealed_at + want + piece_chunks * tag);
    const std::size_t first_cv = plain_cvs.size();
    const std::size_t subs = sub_pieces(want);
    plain_cvs.resize(first_cv + subs);
    if (at == 0 && want <= sub_piece) only.assign(piece.begin(), piece.end());
    std::optional<blob::BlobFormatError> sealing_failed;
    // Tasks: the plaintext subtrees (to check the content did not change),
    // then the chunks to seal, each into its place.
    crew->run(subs + piece_chunks, [&](std::size_t i) {
      if (i < subs) return hash_sub_piece(piece, at, i, plain_cvs[first_cv + i]);
      const std::size_t c = i - subs;
      const std::size_t from = c * blob::chunk_size;
      const std::size_t clen = std::min(blob::chunk_size, want - from);
      const std::uint64_t index = chunk + c;
      auto out = std::span(pending).subspan(sealed_at + c * (blob::chunk_size + tag), clen + tag);
      auto ok = cipher.encrypt_chunk_into(header, static_cast<std::uint32_t>(index), index + 1 == chunks,
                                          piece.subspan(from, clen), out);
      if (!ok) {
        std::lock_guard lock(failed_m);
        if (!sealing_failed) sealing_failed = std::move(ok.error());
      }
    });
    if (sealing_failed) return std::unexpected(Failure(std::move(*sealing_failed)));

    // Every whole group now in hand (at the end, the last one too, whole or not).
    const bool end = at + want == len;
    const std::size_t whole = pending.size() / group_len;
    const std::size_t first_group = groups.size();
    const std::size_t tail = end && pending.size() % group_len != 0 ? 1 : 0;
    groups.resize(first_group + whole + tail);
    constexpr std::size_t groups_per_task = 16;
    const std::size_t tasks = (whole + groups_per_task - 1) / groups_per_task + tail;
    crew->run(tasks, [&](std::size_t t) {
      const std::size_t g0 = t * groups_per_task;
      if (g0 >= whole) {  // the last, shorter group
        const auto rest = std::span<const std::uint8_t>(pending).subspan(whole * group_len);
        groups[first_group + whole] = platform::blake3::subtree_cv((held_from + first_group + whole) * 16, rest, false);
        return;
      }
      const std::size_t count = std::min(groups_per_task, whole - g0);
      platform::blake3::subtree_cvs((held_from + first_group + g0) * 16,
                                    std::span<const std::uint8_t>(pending).subspan(g0 * group_len, count * group_len),
                                    4, std::span(groups).subspan(first_group + g0, count));
    });
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(whole * group_len));
    if (end) pending.clear();
    at += want;
    if (auto folded = fold_whole_subtrees(folding, groups, outboard); !folded) {
      return std::unexpected(Failure(std::move(folded.error())));
    }
  }

  // What was read must be all there is, and what was hashed first.
  auto tail = reader.past_end();
  if (!tail) return std::unexpected(Failure(std::move(tail.error())));
  if (at != len || *tail != 0 || plain_cvs.empty() || merged(plain_cvs, only) != plaintext) {
    return std::unexpected(Failure(blob::BlobFormatError(blob::BlobFormatError::PlaintextChanged{})));
  }
  // A blob of one chunk group has no tree: such files go the one-thread way.
  if (held_from + groups.size() < 2) {
    return std::unexpected(Failure(IoError(IoErrorKind::InvalidInput, "blob too small to share out")));
  }
  auto root = folded_tree(folding, groups, 0, held_from + groups.size(), 0, true, outboard);
  if (!root) return std::unexpected(Failure(std::move(root.error())));
  return *root;
}

}  // namespace lumbrel_core::manifest::parallel
