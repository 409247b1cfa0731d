#include "lumbrel-core/manifest/hashing/parallel.hpp"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <mutex>
#include <thread>
#include <vector>

#include "lumbrel-core/blob/format.hpp"
#include "platform/blake3/blake3.hpp"

namespace lumbrel_core::manifest::parallel {

namespace {

using platform::error::IoErrorKind;
using platform::fs::File;

constexpr std::size_t sub_piece = 1u << 20;  // 1,024 chunks: one whole BLAKE3 subtree
constexpr std::uint64_t group_len = chunk_group_len;

// A fork-join crew: `run` hands out the indexes of one step to its threads
// and the caller, and returns once all are done.
class Crew {
 public:
  explicit Crew(unsigned size) {
    for (unsigned i = 1; i < size; ++i) threads_.emplace_back([this] { serve(); });
  }
  ~Crew() {
    {
      std::lock_guard lock(m_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }

  void run(std::size_t count, const std::function<void(std::size_t)>& work) {
    {
      std::lock_guard lock(m_);
      work_ = &work;
      count_ = count;
      next_ = 0;
      done_ = 0;
      ++generation_;
    }
    wake_.notify_all();
    take(generation_);
    std::unique_lock lock(m_);
    finished_.wait(lock, [&] { return done_ == count_; });
    work_ = nullptr;
  }

 private:
  void take(std::uint64_t generation) {
    for (;;) {
      std::size_t i;
      const std::function<void(std::size_t)>* work;
      {
        std::lock_guard lock(m_);
        if (generation != generation_ || next_ >= count_) return;
        i = next_++;
        work = work_;
      }
      (*work)(i);
      std::lock_guard lock(m_);
      if (++done_ == count_) finished_.notify_all();
    }
  }

  void serve() {
    std::uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock lock(m_);
        wake_.wait(lock, [&] { return stop_ || (generation_ != seen && next_ < count_); });
        if (stop_) return;
        seen = generation_;
      }
      take(seen);
    }
  }

  std::mutex m_;
  std::condition_variable wake_, finished_;
  std::vector<std::thread> threads_;
  const std::function<void(std::size_t)>* work_ = nullptr;
  std::size_t count_ = 0, next_ = 0, done_ = 0;
  std::uint64_t generation_ = 0;
  bool stop_ = false;
};

std::expected<std::size_t, IoError> read_some(const File& f, ReadPacing* pacing, std::span<std::uint8_t> out) {
  for (;;) {
    std::expected<std::size_t, IoError> n;
    if (pacing != nullptr) {
      n = pacing->read(f.fd(), out);
    } else {
      const ssize_t got = ::read(f.fd(), out.data(), out.size());
      n = got >= 0 ? std::expected<std::size_t, IoError>(static_cast<std::size_t>(got))
                   : std::unexpected(IoError::last_os_error());
    }
    if (n || n.error().kind() != IoErrorKind::Interrupted) return n;
  }
}

// Fills `out` unless the file ends first; the bytes read.
std::expected<std::size_t, IoError> read_full(const File& f, ReadPacing* pacing, std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = read_some(f, pacing, out.subspan(got));
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

// The chaining values of the 1 MiB subtrees of a piece that starts at
// plaintext offset `at` (a multiple of 1 MiB), into `out` from `slot`.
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

// The value of groups [lo, lo + n), writing each parent's pair at its
// pre-order place (`index` parents before it).
std::expected<Hash, IoError> tree(const std::vector<Hash>& groups, std::uint64_t lo, std::uint64_t n,
                                  std::uint64_t index, bool is_root, const File* outboard) {
  if (n == 1) return groups[lo];
  const std::uint64_t left_n = left_share(n);
  auto left = tree(groups, lo, left_n, index + 1, false, outboard);
  if (!left) return left;
  auto right = tree(groups, lo + left_n, n - left_n, index + left_n, false, outboard);
  if (!right) return right;
  if (outboard != nullptr) {
    std::array<std::uint8_t, 64> pair;
    std::copy(left->begin(), left->end(), pair.begin());
    std::copy(right->begin(), right->end(), pair.begin() + 32);
    if (auto w = outboard->write_all_at({reinterpret_cast<const char*>(pair.data()), pair.size()}, index * 64); !w) {
      return std::unexpected(std::move(w.error()));
    }
  }
  return platform::blake3::parent_cv(*left, *right, is_root);
}

// Reads piece after piece into two buffers in turn: while the work on one
// piece runs on the crew, the next piece is read (on the calling thread, in
// the disk's turns).
class PieceReader {
 public:
  PieceReader(const File& f, ReadPacing* pacing, std::size_t piece, std::uint64_t limit)
      : f_(f), pacing_(pacing), limit_(limit), bufs_{std::vector<std::uint8_t>(piece), std::vector<std::uint8_t>(piece)} {}

  // The next piece (empty at the end), the previous one's buffer reused.
  std::expected<std::span<std::uint8_t>, IoError> next() {
    auto& buf = bufs_[turn_++ % 2];
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), limit_ - read_));
    auto n = read_full(f_, pacing_, std::span(buf.data(), want));
    if (!n) return std::unexpected(std::move(n.error()));
    read_ += *n;
    return std::span(buf.data(), *n);
  }

 private:
  const File& f_;
  ReadPacing* pacing_;
  std::uint64_t limit_;
  std::uint64_t read_ = 0;
  std::array<std::vector<std::uint8_t>, 2> bufs_;
  std::size_t turn_ = 0;
};

// Runs `work(piece, offset)` for each piece on a thread of its own while the
// next piece is read; stops at the first failure of a read or of the work.
template <class Work>
std::expected<std::uint64_t, Failure> each_piece(PieceReader& reader, Work&& work) {
  auto first = reader.next();
  if (!first) return std::unexpected(Failure(std::move(first.error())));
  std::span<std::uint8_t> piece = *first;
  std::uint64_t at = 0;
  while (!piece.empty()) {
    auto job = std::async(std::launch::async, [&work, piece, at] { return work(piece, at); });
    auto next = reader.next();
    std::optional<Failure> failed = job.get();
    if (failed) return std::unexpected(std::move(*failed));
    if (!next) return std::unexpected(Failure(std::move(next.error())));
    at += piece.size();
    piece = *next;
  }
  return at;
}

}  // namespace

std::expected<std::pair<Hash, std::uint64_t>, Failure> plaintext_hash(const File& f, ReadPacing* pacing,
                                                                      const Tuning& tuning) {
  Crew crew(tuning.threads);
  PieceReader reader(f, pacing, tuning.piece, std::numeric_limits<std::uint64_t>::max());
  std::vector<Hash> cvs;
  std::vector<std::uint8_t> only;  // the file, when it is one sub-piece
  auto len = each_piece(reader, [&](std::span<const std::uint8_t> piece, std::uint64_t at) -> std::optional<Failure> {
    const std::size_t first = cvs.size();
    cvs.resize(first + sub_pieces(piece.size()));
    crew.run(cvs.size() - first, [&](std::size_t i) { hash_sub_piece(piece, at, i, cvs[first + i]); });
    if (at == 0 && piece.size() <= sub_piece) only.assign(piece.begin(), piece.end());
    return std::nullopt;
  });
  if (!len) return std::unexpected(std::move(len.error()));
  if (cvs.empty()) return std::pair{platform::blake3::hash({}), std::uint64_t{0}};
  return std::pair{merged(cvs, only), *len};
}

std::expected<Hash, Failure> blob_hash(const File& f, ReadPacing* pacing, const blob::BlobCipher& cipher,
                                       const Hash& plaintext, std::uint64_t len, const File* outboard,
                                       const Tuning& tuning) {
  const blob::BlobHeader header = blob::make_blob_header(cipher, plaintext);
  const std::size_t tag = cipher.tag_len();
  const std::uint64_t chunks = blob::chunk_count(len);
  Crew crew(tuning.threads);
  PieceReader reader(f, pacing, tuning.piece, len);

  std::vector<Hash> plain_cvs;
  std::vector<std::uint8_t> only;  // the plaintext, when it is one sub-piece
  // The blob's bytes not yet hashed into groups (less than one group between pieces).
  std::vector<std::uint8_t> pending(header.bytes().begin(), header.bytes().end());
  std::vector<Hash> groups;
  std::mutex failed_m;

  auto read = each_piece(reader, [&](std::span<const std::uint8_t> piece, std::uint64_t at) -> std::optional<Failure> {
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
    crew.run(subs + piece_chunks, [&](std::size_t i) {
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
    if (sealing_failed) return Failure(std::move(*sealing_failed));

    // Every whole group now in hand (at the end, the last one too, whole or not).
    const bool end = at + want == len;
    const std::size_t whole = pending.size() / group_len;
    const std::size_t first_group = groups.size();
    const std::size_t tail = end && pending.size() % group_len != 0 ? 1 : 0;
    groups.resize(first_group + whole + tail);
    constexpr std::size_t groups_per_task = 16;
    const std::size_t tasks = (whole + groups_per_task - 1) / groups_per_task + tail;
    crew.run(tasks, [&](std::size_t t) {
      const std::size_t g0 = t * groups_per_task;
      if (g0 >= whole) {  // the last, shorter group
        const auto rest = std::span<const std::uint8_t>(pending).subspan(whole * group_len);
        groups[first_group + whole] = platform::blake3::subtree_cv((first_group + whole) * 16, rest, false);
        return;
      }
      const std::size_t count = std::min(groups_per_task, whole - g0);
      platform::blake3::subtree_cvs((first_group + g0) * 16,
                                    std::span<const std::uint8_t>(pending).subspan(g0 * group_len, count * group_len),
                                    4, std::span(groups).subspan(first_group + g0, count));
    });
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(whole * group_len));
    if (end) pending.clear();
    return std::nullopt;
  });
  if (!read) return std::unexpected(std::move(read.error()));

  // What was read must be all there is, and what was hashed first.
  std::array<std::uint8_t, 1> extra{};
  auto tail = read_some(f, pacing, extra);
  if (!tail) return std::unexpected(Failure(std::move(tail.error())));
  if (*read != len || *tail != 0 || plain_cvs.empty() || merged(plain_cvs, only) != plaintext) {
    return std::unexpected(Failure(blob::BlobFormatError(blob::BlobFormatError::PlaintextChanged{})));
  }
  // A blob of one chunk group has no tree: such files go the one-thread way.
  if (groups.size() < 2) {
    return std::unexpected(Failure(IoError(IoErrorKind::InvalidInput, "blob too small to share out")));
  }
  auto root = tree(groups, 0, groups.size(), 0, true, outboard);
  if (!root) return std::unexpected(Failure(std::move(root.error())));
  return *root;
}

}  // namespace lumbrel_core::manifest::parallel
