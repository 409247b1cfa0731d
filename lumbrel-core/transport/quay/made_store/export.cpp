#include "lumbrel-core/transport/quay/made_store/export.hpp"

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include "lumbrel-core/manifest/hashing/hashing.hpp"
#include "lumbrel-core/transport/quay/made_store/checked_groups.hpp"
#include "lumbrel-core/transport/quay/made_store/shared_reads.hpp"
#include "lumbrel-core/transport/served_version.hpp"
#include "platform/bao/encoder.hpp"
#include "platform/bao/io.hpp"
#include "platform/runtime/runtime.hpp"

namespace lumbrel_core::transport::quay::made_store {

using platform::error::IoErrorKind;
namespace eb = quay_blobs::protocol::export_bao;

namespace {

// The outboard read a window at a time: the walk asks for one 64-byte pair
// after another, front to back, and reading each alone is a system call.
class OutboardWindow final : public platform::bao::ReadAt {
 public:
  static constexpr std::size_t window_size = 64 * 1024;

  std::expected<std::size_t, IoError> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override {
    if (!file_ || offset >= length_) return std::size_t{0};
    if (offset < start_ || offset - start_ >= held_.size() || buf.size() > held_.size() - (offset - start_)) {
      if (auto filled = fill(offset); !filled) return std::unexpected(std::move(filled.error()));
      if (held_.empty()) return std::size_t{0};
    }
    const std::size_t at = static_cast<std::size_t>(offset - start_);
    const std::size_t n = std::min(buf.size(), held_.size() - at);
    std::copy_n(held_.begin() + static_cast<std::ptrdiff_t>(at), n, buf.begin());
    return n;
  }
  // `length`: the outboard's, as checked when it was opened. A small blob's
  // outboard is a few pairs: its window is that long, not a zeroed 64 KiB
  // read up to the end of the file.
  // Lets go of the window, for a walk that may stay idle long.
  void release() {
    held_.clear();
    held_.shrink_to_fit();
  }
  void attach(int fd, std::uint64_t length) {
    file_.emplace(fd);
    length_ = length;
  }

 private:
  // The window from `offset` on, shorter at the end of the outboard.
  std::expected<void, IoError> fill(std::uint64_t offset) {
    held_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(window_size, length_ - offset)));
    std::size_t got = 0;
    while (got < held_.size()) {
      auto n = file_->read_at(offset + got, std::span<std::uint8_t>(held_).subspan(got));
      if (!n) {
        held_.clear();
        return std::unexpected(std::move(n.error()));
      }
      if (*n == 0) break;
      got += *n;
    }
    held_.resize(got);
    start_ = offset;
    return {};
  }

  std::optional<platform::bao::FileReader> file_;
  std::uint64_t length_ = 0;
  std::uint64_t start_ = 0;
  std::vector<std::uint8_t> held_;
};

// Buffers for sealed chunks shared by every export, enough for the two runs
// sealed ahead and the one being sent of a few exports: blob after blob
// reuses them instead of taking fresh zeroed memory for every chunk. Never
// freed: blocking jobs may still run while the process ends.
const std::shared_ptr<blob::ChunkBuffers>& shared_chunk_buffers() {
  static const auto* const buffers = new std::shared_ptr<blob::ChunkBuffers>(std::make_shared<blob::ChunkBuffers>(64));
  return *buffers;
}

// Buffers for small blobs made whole, shared by every export like the chunk
// buffers: blobs of one size reuse them without clearing them first.
const std::shared_ptr<blob::ChunkBuffers>& whole_blob_buffers() {
  static const auto* const buffers = new std::shared_ptr<blob::ChunkBuffers>(std::make_shared<blob::ChunkBuffers>(16));
  return *buffers;
}

using SealedChunks = blob::MadeBlobReader::SealedChunks;
using SharedBuffer = std::shared_ptr<const std::vector<std::uint8_t>>;

// The made bytes as the range encoder's lending source, so that a leaf shares
// the buffer its bytes were sealed into instead of being copied out of it. A
// group inside one sealed chunk is lent from the chunk; one across two chunks
// or the header is made into a buffer of its own. A blob made whole lends
// straight from that buffer, within the part of it that was made. With a key,
// groups that an earlier walk of the same file checked are lent from the
// process's checked groups, and every group this walk checks is kept there.
class MadeViews final : public platform::bao::ViewAt {
 public:
  MadeViews(const blob::MadeBlobReader& reader, const SealedChunks& ahead, const std::optional<MadeFileKey>& key)
      : reader_(reader), ahead_(ahead), key_(key) {}
  // `whole` holds the blob's made bytes [made_begin, made_end).
  MadeViews(const blob::MadeBlobReader& reader, const SealedChunks& ahead, const std::optional<MadeFileKey>& key,
            SharedBuffer whole, std::uint64_t made_begin, std::uint64_t made_end)
      : reader_(reader), ahead_(ahead), key_(key), whole_(std::move(whole)), made_begin_(made_begin),
        made_end_(made_end) {}

  // A group not held is checked by one walk at a time: a walk that finds
  // another checking it waits and is lent what that one kept.
  std::optional<std::span<const std::uint8_t>> checked_view_at(std::uint64_t offset, std::size_t len) override {
    checking_.release();
    if (!key_) return std::nullopt;
    if (GroupBuffer held = checked_groups().find(*key_, offset, len)) return lend(std::move(held), 0, len);
    Flights::Ticket checking = group_flights().hold(*key_, offset);
    if (GroupBuffer held = checked_groups().find(*key_, offset, len)) return lend(std::move(held), 0, len);
    checking_ = std::move(checking);
    return std::nullopt;
  }
  void group_checked(std::uint64_t offset, std::span<const std::uint8_t> view) override {
    if (!key_) return;
    // A group lent from a larger buffer is kept as a copy of its own, so that
    // what is held is what is counted.
    const bool own = owner_ && owner_->data() == view.data() && owner_->size() == view.size();
    checked_groups().keep(*key_, offset,
                          own ? owner_ : std::make_shared<const std::vector<std::uint8_t>>(view.begin(), view.end()));
    checking_.release();
  }

  std::expected<std::span<const std::uint8_t>, IoError> view_at(std::uint64_t offset, std::size_t len) override {
    if (offset > reader_.size() || len > reader_.size() - offset) {
      return std::unexpected(IoError(IoErrorKind::UnexpectedEof, "past the end of the blob"));
    }
    if (whole_ && offset >= made_begin_ && offset + len <= made_end_) return lend(whole_, offset, len);
    const std::uint64_t header = reader_.header().size();
    if (len > 0 && offset >= header) {
      const std::uint64_t k = reader_.chunk_at(offset);
      if (k == reader_.chunk_at(offset + len - 1)) {
        auto chunk = key_ && !held_ahead(k)
                         ? sealed_share().get(*key_, k, [&] { return reader_.sealed_chunk(k, &ahead_); })
                         : reader_.sealed_chunk(k, &ahead_);
        if (!chunk) return std::unexpected(std::move(chunk.error()));
        return lend(std::move(*chunk), offset - reader_.chunk_start(k), len);
      }
    }
    auto own = std::make_shared<std::vector<std::uint8_t>>(len);
    if (auto ok = reader_.read_at(offset, *own, ahead_); !ok) return std::unexpected(std::move(ok.error()));
    return lend(std::move(own), 0, len);
  }

  // The bytes `view` (the last view lent) lies in, shared.
  quay_blobs::protocol::Bytes share(std::span<const std::uint8_t> view) const {
    return quay_blobs::protocol::Bytes(owner_).slice(static_cast<std::size_t>(view.data() - owner_->data()),
                                                      view.size());
  }

 private:
  bool held_ahead(std::uint64_t k) const {
    return k >= ahead_.first && k - ahead_.first < ahead_.chunks.size() && ahead_.chunks[k - ahead_.first];
  }
  std::span<const std::uint8_t> lend(SharedBuffer owner, std::uint64_t at, std::size_t len) {
    owner_ = std::move(owner);
    return std::span<const std::uint8_t>(*owner_).subspan(static_cast<std::size_t>(at), len);
  }

  const blob::MadeBlobReader& reader_;
  const SealedChunks& ahead_;
  const std::optional<MadeFileKey>& key_;
  SharedBuffer whole_;
  std::uint64_t made_begin_ = 0;
  std::uint64_t made_end_ = 0;
  SharedBuffer owner_;
  // The group this walk checks for every walk of the file, until it is kept.
  Flights::Ticket checking_;
};

// What the export holds while it walks; shared with its blocking runs.
struct Walk {
  blob::MadeBlobReader reader;
  std::optional<platform::fs::File> outboard;  // none for a single group
  platform::bao::RangeEncoder encoder;
  std::shared_ptr<blob::ChunkBuffers> buffers = shared_chunk_buffers();
  // Finds and keeps checked groups; none for a file changed too lately.
  std::optional<MadeFileKey> key{};
  // Read by one run at a time.
  OutboardWindow window{};
  // Set once the export has ended: its jobs still running stop at their
  // next chunk or item.
  std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
};

// An export's hold on the process-wide read-ahead, for as long as it reads ahead.
using Share = std::shared_ptr<ReadAheadBudget::Share>;
Share join_read_ahead() { return std::make_shared<ReadAheadBudget::Share>(read_ahead_budget()); }

// Some of the read-ahead taken for a share, given back when dropped.
class Lease {
 public:
  Lease() = default;
  static Lease take(const Share& share, std::uint64_t bytes) {
    return read_ahead_budget().try_take(*share, bytes) ? Lease(share, bytes) : Lease();
  }
  Lease(Lease&& o) noexcept : share_(std::move(o.share_)), bytes_(std::exchange(o.bytes_, 0)) {}
  Lease& operator=(Lease&& o) noexcept {
    if (this != &o) {
      give_back();
      share_ = std::move(o.share_);
      bytes_ = std::exchange(o.bytes_, 0);
    }
    return *this;
  }
  ~Lease() { give_back(); }
  explicit operator bool() const { return bytes_ != 0; }

 private:
  Lease(Share share, std::uint64_t bytes) : share_(std::move(share)), bytes_(bytes) {}
  void give_back() {
    if (bytes_ != 0) read_ahead_budget().give(*share_, std::exchange(bytes_, 0));
    share_.reset();
  }
  Share share_;
  std::uint64_t bytes_ = 0;
};

// Items of one run on the blocking pool: at most this many bytes of leaves
// and parents, so an export holds a bounded amount whatever the ranges.
constexpr std::size_t run_bytes = 1 << 20;

// A selection that is one stretch of the blob (a whole file, or one piece of
// it) is walked in runs of this many made bytes, the chunks of each run
// sealed ahead, while the run before is checked and sent, by this many jobs
// side by side. Encrypting is slower than checking: without it a made export
// is much slower than one of stored bytes. Two jobs seal a span well ahead of
// its walk; more only add hand-offs between threads.
constexpr std::uint64_t ahead_span = 1 << 20;
constexpr std::size_t sealers = 2;
// The shortest span of a stretch's runs: taken when the read-ahead is shared
// by so many exports that each one's part holds no longer ones, or has no
// room left for them; still far fewer hand-offs than one group at a time.
constexpr std::uint64_t short_span = 256 << 10;
static_assert(read_ahead_least_part == 2 * short_span, "the least part holds one short run");

// A blob at most this large is opened, made, checked and cut into items by one
// blocking job: sealing it ahead in pieces would cost more hand-offs between
// threads than it saves.
constexpr std::uint64_t whole_at_once = 512 * 1024;
constexpr std::uint64_t no_stop = ~std::uint64_t{0};

// The made bytes [begin, end) the walk reads, when the selection is one
// stretch; group-aligned at its start.
struct Stretch {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

std::optional<Stretch> stretch_of(const platform::bao::ChunkRanges& ranges, std::uint64_t size) {
  if (ranges.run_count() != 1) return std::nullopt;
  const auto run = ranges.run(0);
  constexpr std::uint64_t group = single_group_size;
  const std::uint64_t begin = run.start * 1024 / group * group;
  const std::uint64_t end_chunk = run.end.value_or((size + 1023) / 1024);
  const std::uint64_t end = std::min(size, (end_chunk * 1024 + group - 1) / group * group);
  if (begin >= end) return std::nullopt;
  return Stretch{begin, end};
}

using SealedPart = std::vector<std::shared_ptr<const std::vector<std::uint8_t>>>;

// The jobs sealing the chunks of made bytes [begin, end).
struct Sealing {
  std::uint64_t first = 0;
  std::vector<platform::runtime::JoinHandle<SealedPart>> jobs;
};

struct Run {
  std::vector<ExportBaoItem> items;
  std::optional<platform::bao::EncodeError> error;
  bool finished = false;
  std::uint64_t reached = 0;  // the made offset where its last leaf ends
};

// Whether every group of the made bytes [begin, end) is held checked already.
bool groups_held(const Walk& walk, std::uint64_t begin, std::uint64_t end) {
  if (!walk.key) return false;
  for (std::uint64_t g = begin / single_group_size * single_group_size; g < end; g += single_group_size) {
    if (!checked_groups().holds(*walk.key, g)) return false;
  }
  return true;
}

// Chunks [from, to) sealed. A chunk that fails is left out: the walk makes it
// again and meets the failure where it belongs. So is one whose groups are
// all held checked: should they go before the walk reaches them, it makes
// the chunk then.
SealedPart seal_part(const Walk& walk, std::uint64_t from, std::uint64_t to) {
  SealedPart part;
  for (std::uint64_t k = from; k < to && !walk.gone->load(std::memory_order_relaxed); ++k) {
    const std::uint64_t start = walk.reader.chunk_start(k);
    if (groups_held(walk, start, start + walk.reader.sealed_len(k))) {
      part.push_back(nullptr);
      continue;
    }
    auto seal = [&] { return walk.reader.seal_chunk(k, walk.buffers.get()); };
    auto sealed = walk.key ? sealed_share().get(*walk.key, k, seal) : seal();
    part.push_back(sealed ? std::move(*sealed) : nullptr);
  }
  return part;
}

Sealing start_sealing(const platform::runtime::Handle& runtime, const std::shared_ptr<Walk>& walk,
                      std::uint64_t begin, std::uint64_t end) {
  Sealing out;
  if (begin >= end) return out;
  out.first = walk->reader.chunk_at(begin);
  // A walk behind another over the same file is lent every group of the span:
  // it starts no job only to find each chunk's groups held.
  if (groups_held(*walk, begin, end)) return out;
  const std::uint64_t last = walk->reader.chunk_at(end - 1);
  const std::uint64_t count = last - out.first + 1;
  const std::uint64_t per = (count + sealers - 1) / sealers;
  for (std::uint64_t from = out.first; from <= last; from += per) {
    const std::uint64_t to = std::min(last + 1, from + per);
    out.jobs.push_back(runtime.spawn_blocking([walk, from, to] { return seal_part(*walk, from, to); }));
  }
  return out;
}

asio::awaitable<SealedChunks> finish_sealing(Sealing sealing) {
  SealedChunks out;
  out.first = sealing.first;
  for (auto& job : sealing.jobs) {
    SealedPart part = co_await job.join();
    for (auto& chunk : part) out.chunks.push_back(std::move(chunk));
  }
  co_return out;
}

// The walk's next items, up to `budget` bytes of them, or up to the leaf that
// ends at or past `stop_at` (a made offset).
Run walk_run(Walk& walk, MadeViews& data, std::uint64_t stop_at, std::size_t budget) {
  Run run;
  // About a parent beside every leaf: room for a small blob's items at once.
  const std::uint64_t groups = walk.encoder.size() / single_group_size + 1;
  run.items.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(2 * groups + 1, 128)));
  platform::bao::ReadAt& outboard = walk.window;
  std::size_t bytes = 0;
  while (bytes < budget) {
    if (walk.gone->load(std::memory_order_relaxed)) {
      run.finished = true;
      break;
    }
    auto next = walk.encoder.next(data, outboard);
    if (!next) {
      run.finished = true;
      break;
    }
    if (!*next) {
      run.error = std::move(next->error());
      run.finished = true;
      break;
    }
    if (auto* p = std::get_if<platform::bao::ParentItem>(&**next)) {
      run.items.emplace_back(eb::Parent{p->node, Hash(p->left), Hash(p->right)});
      bytes += 64;
    } else {
      const auto& leaf = std::get<platform::bao::LeafView>(**next);
      bytes += leaf.data.size() + 1;
      const std::uint64_t end = leaf.offset + leaf.data.size();
      run.reached = end;
      run.items.emplace_back(eb::Leaf{leaf.offset, data.share(leaf.data)});
      if (end >= stop_at) break;
    }
  }
  if (budget <= single_group_size) {
    // Made without read-ahead: the export keeps nothing made beyond this run.
    walk.window.release();
    walk.reader.drop_cached_chunk();
  }
  return run;
}

IoError walk_error_as_io(const platform::bao::EncodeError& e) {
  if (const auto* io = e.get_if<platform::bao::EncodeError::Io>()) return io->source;
  return IoError(IoErrorKind::InvalidData, e.message());
}

// A run's budget: one that stops at a made offset may take twice its span to
// get there; one made without read-ahead holds about one group.
std::size_t run_budget(std::uint64_t stop_at, std::uint64_t span) {
  return stop_at == no_stop ? run_bytes : static_cast<std::size_t>(2 * span);
}
constexpr std::size_t one_group = single_group_size;

// The opened walk, and for a blob made whole at once its first run with the
// read-ahead it holds.
struct Opened {
  std::shared_ptr<Walk> walk;
  std::optional<Run> first;
  Lease lease;
};

// Marks the walk gone however the export ends, also when it is dropped.
struct GoneOnExit {
  std::shared_ptr<Walk> walk;
  ~GoneOnExit() { walk->gone->store(true); }
};

}  // namespace

ExportBaoItem io_error_item(IoError e) { return ExportBaoItem(eb::Error{std::move(e)}); }

ReadAheadBudget::Share::Share(ReadAheadBudget& budget) : budget_(budget) { budget_.shares_.fetch_add(1); }

ReadAheadBudget::Share::~Share() { budget_.shares_.fetch_sub(1); }

std::uint64_t ReadAheadBudget::part() const {
  return std::max(least_, total_ / std::max<std::uint64_t>(1, shares_.load()));
}

bool ReadAheadBudget::try_take(Share& share, std::uint64_t bytes) {
  const std::uint64_t held = share.held_.load();
  if (held + bytes > part()) return false;
  const std::uint64_t keep = held == 0 ? 0 : least_;
  std::uint64_t have = left_.load();
  while (have >= bytes + keep) {
    if (left_.compare_exchange_weak(have, have - bytes)) {
      share.held_.fetch_add(bytes);
      return true;
    }
  }
  return false;
}

void ReadAheadBudget::give(Share& share, std::uint64_t bytes) {
  share.held_.fetch_sub(bytes);
  left_.fetch_add(bytes);
}

ReadAheadBudget& read_ahead_budget() {
  // Never freed: blocking jobs may still give back while the process ends.
  static auto* const budget = new ReadAheadBudget(read_ahead_budget_bytes, read_ahead_least_part);
  return *budget;
}

asio::awaitable<bool> MadeExportSink::send(ExportBaoItem item) {
  auto sent = co_await reply_.send(std::move(item));
  co_return sent.has_value();
}

asio::awaitable<bool> MadeExportSink::send_of_run(ExportBaoItem item) {
  auto queued = reply_.try_send(std::move(item));
  if (queued) co_return true;
  if (queued.error().is_closed()) co_return false;
  co_await reply_.half_room();
  auto sent = co_await reply_.send(std::move(queued.error().value));
  co_return sent.has_value();
}

asio::awaitable<bool> MadeExportSink::send_walk_error(const platform::bao::EncodeError& e) {
  changed_ = !e.is<platform::bao::EncodeError::Io>();
  ExportBaoItem item = io_error_item(walk_error_as_io(e));
  const bool sent = co_await send(std::move(item));
  co_return sent;
}

namespace {

// Sends a run's items, then its error item, or the end marker after the last
// run. The stream's end when it ended, nothing when the walk goes on.
asio::awaitable<std::optional<MadeExportEnd>> send_run(MadeExportSink& sink, Run run) {
  for (auto& item : run.items) {
    const bool sent = co_await sink.send_of_run(std::move(item));
    if (!sent) co_return MadeExportEnd::RequesterGone;
  }
  if (run.error) {
    const bool sent = co_await sink.send_walk_error(*run.error);
    co_return sent ? MadeExportEnd::Sent : MadeExportEnd::RequesterGone;
  }
  if (!run.finished) co_return std::nullopt;
  ExportBaoItem done(eb::Done{});
  const bool sent = co_await sink.send(std::move(done));
  co_return sent ? MadeExportEnd::Sent : MadeExportEnd::RequesterGone;
}

}  // namespace

namespace {

// Opens the walk; a blob made whole at once is also made, checked and cut into
// its first run, with the read-ahead it holds. Runs on a blocking thread.
std::expected<Opened, IoError> open_walk(const MadeExportInput& input, Hash hash, const ChunkRanges& ranges) {
  auto unopened = [](const IoError& e) {
    return std::unexpected(IoError(e.kind(), "its file cannot be opened: " + e.message()));
  };
  auto reader = blob::open_made_reader(input.file, input.cipher, input.plaintext_size, input.plaintext_hash);
  if (!reader) return unopened(reader.error());
  if (input.open_on_disk) {
    reader = input.open_on_disk(std::move(*reader), input.file);
    if (!reader) return unopened(reader.error());
  }
  const std::uint64_t size = reader->size();
  std::optional<platform::fs::File> outboard;
  if (size > single_group_size) {
    auto checked = manifest::open_checked_outboard(input.outboards_dir, hash.as_bytes(), size, group_log);
    if (!checked) return std::unexpected(std::move(checked.error()));
    outboard = std::move(*checked);
  }
  platform::bao::RangeEncoder encoder(hash.as_bytes(), size, ranges);
  std::optional<MadeFileKey> key = made_file_key(reader->native_handle(), hash, size);
  Opened out{std::make_shared<Walk>(Walk{std::move(*reader), std::move(outboard), std::move(encoder)}), {}, {}};
  out.walk->key = std::move(key);
  if (out.walk->outboard) out.walk->window.attach(out.walk->outboard->fd(), made_outboard_length(size));
  const std::optional<Stretch> small =
      size <= whole_at_once ? std::optional(stretch_of(ranges, size).value_or(Stretch{0, size})) : std::nullopt;
  auto lend_held = [&] {
    // Checked whole before: lent from the checked groups, nothing made.
    const SealedChunks none;
    MadeViews views(out.walk->reader, none, out.walk->key);
    out.first = walk_run(*out.walk, views, no_stop, run_bytes);
  };
  if (small && groups_held(*out.walk, small->begin, small->end)) {
    lend_held();
    return out;
  }
  // One export makes the blob while the others that want it wait, then lend
  // what it checked.
  Flights::Ticket making;
  if (small && out.walk->key) {
    making = whole_blob_flights().hold(*out.walk->key, 0);
    if (groups_held(*out.walk, small->begin, small->end)) {
      lend_held();
      return out;
    }
  }
  if (small) out.lease = Lease::take(join_read_ahead(), size);
  if (out.lease) {
    // Made straight into one buffer, header and sealed chunks where they lie
    // in the blob, from which every leaf is lent: only the chunks the walk
    // reads are made.
    const blob::MadeBlobReader& made = out.walk->reader;
    const Stretch whole = *small;
    const std::uint64_t first = made.chunk_at(whole.begin);
    const std::uint64_t last = made.chunk_at(whole.end - 1);
    auto buffer = whole_blob_buffers()->take(static_cast<std::size_t>(size));
    const auto header = made.header().bytes();
    std::copy(header.begin(), header.end(), buffer->begin());
    std::uint64_t made_end = made.header().size();
    for (std::uint64_t k = first; k <= last; ++k) {
      const std::uint64_t at = made.chunk_start(k);
      const std::span<std::uint8_t> into(buffer->data() + at, made.sealed_len(k));
      // A chunk that fails is left to the walk, which meets the failure where it belongs.
      if (!made.seal_chunk_into(k, into)) break;
      made_end = at + into.size();
    }
    const std::uint64_t made_begin = first == 0 ? 0 : made.chunk_start(first);
    const SealedChunks none;
    MadeViews views(made, none, out.walk->key, std::move(buffer), made_begin, made_end);
    out.first = walk_run(*out.walk, views, no_stop, run_bytes);
  }
  return out;
}

}  // namespace

// An opened export and how much of it is queued on its stream already.
struct MadeExportRest {
  Opened opened;
  bool sized = false;
  std::size_t queued = 0;  // items of the first run
};

std::expected<std::shared_ptr<MadeExportRest>, IoError> begin_made_export(const MadeExportInput& input, Hash hash,
                                                                          const ChunkRanges& ranges,
                                                                          MadeExportSink& sink) {
  auto opened = open_walk(input, hash, ranges);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto rest = std::make_shared<MadeExportRest>(MadeExportRest{std::move(*opened)});
  // What fits goes now, in order: the size, the first run's items, then the
  // end marker when the run ended the walk without an error.
  ExportBaoItem size_item(eb::Size{rest->opened.walk->reader.size()});
  rest->sized = sink.try_send(size_item);
  if (!rest->sized || !rest->opened.first) return rest;
  Run& first = *rest->opened.first;
  while (rest->queued < first.items.size() && sink.try_send(first.items[rest->queued])) ++rest->queued;
  if (rest->queued < first.items.size() || first.error || !first.finished) return rest;
  ExportBaoItem done(eb::Done{});
  if (!sink.try_send(done)) return rest;
  rest->opened.walk->gone->store(true);
  return std::shared_ptr<MadeExportRest>();
}

bool made_whole(const MadeExportRest& rest) { return rest.opened.first.has_value(); }

bool MadeExportSink::try_send(ExportBaoItem& item) {
  auto sent = reply_.try_send(std::move(item));
  if (sent) return true;
  item = std::move(sent.error().value);
  return false;
}

asio::awaitable<std::expected<MadeExportEnd, IoError>> made_export_bao(MadeExportInput input, Hash hash,
                                                                       ChunkRanges ranges, MadeExportSink& sink) {
  using Result = std::expected<MadeExportEnd, IoError>;
  const platform::runtime::Handle runtime = platform::runtime::Handle::of(co_await asio::this_coro::executor);
  auto open = [input = std::move(input), hash, ranges]() -> std::expected<std::shared_ptr<MadeExportRest>, IoError> {
    auto opened = open_walk(input, hash, ranges);
    if (!opened) return std::unexpected(std::move(opened.error()));
    return std::make_shared<MadeExportRest>(MadeExportRest{std::move(*opened)});
  };
  auto opened = co_await platform::runtime::run_blocking(runtime, std::move(open));
  if (!opened) co_return Result(std::unexpected(std::move(opened.error())));
  co_return co_await finish_made_export(runtime, std::move(*opened), sink);
}

asio::awaitable<MadeExportEnd> finish_made_export(platform::runtime::Handle runtime,
                                                  std::shared_ptr<MadeExportRest> rest, MadeExportSink& sink) {
  std::optional<Opened> opened(std::move(rest->opened));
  std::shared_ptr<Walk> walk = std::move(opened->walk);
  const GoneOnExit gone{walk};

  if (!rest->sized) {
    ExportBaoItem size_item(eb::Size{walk->reader.size()});
    const bool sized = co_await sink.send(std::move(size_item));
    if (!sized) co_return MadeExportEnd::RequesterGone;
  }
  if (opened->first) {
    Run& first = *opened->first;
    first.items.erase(first.items.begin(), first.items.begin() + static_cast<std::ptrdiff_t>(rest->queued));
    const std::optional<MadeExportEnd> end = co_await send_run(sink, std::move(first));
    if (end) co_return *end;
  }
  opened->lease = Lease();

  // One run is checked (and the next one's chunks sealed) while the run
  // before it is sent, as far as the process's read-ahead allows; without a
  // share of it the walk goes one group at a time, each made once the one
  // before was taken. A stretch's runs are sized so that the three an export
  // holds at most (one sent, one made, one sealed ahead), each at twice its
  // span, fit the export's part of the read-ahead.
  const std::optional<Stretch> stretch =
      opened->first ? std::nullopt : stretch_of(walk->encoder.ranges(), walk->reader.size());
  std::uint64_t span = ahead_span;
  auto run_cost = [&] { return stretch ? 2 * span : std::uint64_t{run_bytes}; };
  // Where the run from `from` stops; `no_stop` (no sealing ahead) outside a stretch.
  auto stop_of = [&](std::uint64_t from) {
    return stretch && from < stretch->end ? std::min(stretch->end, from + span) : no_stop;
  };
  auto seal_from = [&](std::uint64_t from) {
    const std::uint64_t stop = stop_of(from);
    return stop == no_stop ? Sealing{} : start_sealing(runtime, walk, from, stop);
  };
  auto walk_from = [&](SealedChunks sealed, std::uint64_t stop, std::size_t budget) {
    auto step = [walk, sealed = std::move(sealed), stop, budget] {
      MadeViews views(walk->reader, sealed, walk->key);
      return walk_run(*walk, views, stop, budget);
    };
    return runtime.spawn_blocking(std::move(step));
  };
  std::uint64_t stop_at = stretch ? stretch->begin : no_stop;
  const Share share = join_read_ahead();
  // The run being made and what it holds; the sealing of the one after it.
  platform::runtime::JoinHandle<Run> job;
  Lease lease;
  Sealing ahead;
  Lease ahead_lease;
  auto start_runs = [&]() -> asio::awaitable<void> {
    // Nothing is sealed ahead here: the span may change.
    span = std::clamp(read_ahead_budget().part() / 6, short_span, ahead_span);
    lease = Lease::take(share, run_cost());
    if (!lease && stretch && span > short_span) {
      span = short_span;
      lease = Lease::take(share, run_cost());
    }
    if (!lease) {
      job = walk_from(SealedChunks{}, no_stop, one_group);
      co_return;
    }
    SealedChunks sealed = co_await finish_sealing(seal_from(stop_at));
    stop_at = stop_of(stop_at);
    job = walk_from(std::move(sealed), stop_at, run_budget(stop_at, span));
    ahead_lease = Lease::take(share, run_cost());
    if (ahead_lease) ahead = seal_from(stop_at);
  };
  co_await start_runs();
  for (;;) {
    Run run = co_await job.join();
    Lease sending = std::move(lease);
    // A run made one group at a time moved the walk on without moving `stop_at`.
    if (stretch && !sending) stop_at = std::max(stop_at, run.reached);
    bool next_started = false;
    if (!run.finished && ahead_lease) {
      SealedChunks next = co_await finish_sealing(std::move(ahead));
      stop_at = stop_of(stop_at);
      job = walk_from(std::move(next), stop_at, run_budget(stop_at, span));
      lease = std::move(ahead_lease);
      ahead_lease = Lease::take(share, run_cost());
      if (ahead_lease) ahead = seal_from(stop_at);
      next_started = true;
    }
    const std::optional<MadeExportEnd> end = co_await send_run(sink, std::move(run));
    if (end) co_return *end;
    sending = Lease();
    if (!next_started) co_await start_runs();
  }
}

}  // namespace lumbrel_core::transport::quay::made_store
