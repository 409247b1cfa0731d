/*
 * Holds blob bytes in memory and serves reads of them. A sparse file maps each run's start offset
 * to its buffer; writes merge neighbours so that runs stay sorted, disjoint and never touching,
 * and the length and lookup code depends on that. The entry functions borrow the watched storage,
 * then branch on whether it is complete or partial, keeping the borrow until they return.
 */
#include "quay-blobs/store/mem/entry.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/bao/tree.hpp"

namespace quay_blobs::store::mem {

using platform::error::IoErrorKind;

namespace {

IoError fill_error() { return IoError(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"); }

// One past the run's last byte. The sum cannot wrap, because writes that would pass the largest
// offset are refused.
std::uint64_t run_end(const std::pair<const std::uint64_t, std::vector<std::uint8_t>>& run) {
  return run.first + run.second.size();
}

}  // namespace

// Merges the new bytes with every run they overlap or touch. With runs [0,4) and [8,12), writing 4
// bytes at 4 selects both: the first ends at 4, the second starts at 8, and one run [0,12)
// remains.
std::expected<void, IoError> SparseMemFile::write_at(std::uint64_t offset, std::span<const std::uint8_t> data) {
  if (data.size() > std::numeric_limits<std::uint64_t>::max() - offset) {
    return std::unexpected(IoError(IoErrorKind::InvalidInput, "write past the largest offset"));
  }
  if (data.empty()) return {};
  const std::uint64_t end = offset + data.size();
  // The first run that reaches `offset` (touching counts) or lies after it.
  auto first = runs_.upper_bound(offset);
  // Checking one predecessor suffices, as any earlier run ends before that one starts.
  if (first != runs_.begin()) {
    auto prev = std::prev(first);
    if (run_end(*prev) >= offset) first = prev;
  }
  auto last = first;
  while (last != runs_.end() && last->first <= end) ++last;
  if (first == last) {
    runs_.emplace(offset, std::vector<std::uint8_t>(data.begin(), data.end()));
    return {};
  }
  // Both bounds are taken before the move below, which would empty a run whose size is still
  // needed here.
  const std::uint64_t start = std::min(first->first, offset);
  const std::uint64_t new_end = std::max(end, run_end(*std::prev(last)));
  std::vector<std::uint8_t> merged;
  auto it = first;
  if (first->first == start) {
    // Grow the run in front in place: a file written in order stays one
    // buffer whose growth is amortised.
    merged = std::move(first->second);
    ++it;
  }
  merged.resize(new_end - start);
  // Runs not moved are copied to their place relative to `start`.
  for (; it != last; ++it) std::memcpy(merged.data() + (it->first - start), it->second.data(), it->second.size());
  // Copied last, so new bytes win wherever they overlap old ones.
  std::memcpy(merged.data() + (offset - start), data.data(), data.size());
  // The erase must come first: `start` may be the key of an old run, and emplace would then insert
  // nothing.
  runs_.erase(first, last);
  runs_.emplace(start, std::move(merged));
  return {};
}

// Zeroes the output, then overlays the runs that intersect it. With runs [0,4) and [8,12), reading
// 6 bytes at 2 gives two stored bytes and four zeros.
std::size_t SparseMemFile::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  const std::uint64_t length = len();
  if (offset >= length) return 0;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), length - offset));
  const std::uint64_t end = offset + n;
  std::fill_n(out.data(), n, std::uint8_t{0});
  // The run covering `offset` starts at or before it, so the search steps back by one.
  auto it = runs_.upper_bound(offset);
  if (it != runs_.begin()) --it;
  for (; it != runs_.end() && it->first < end; ++it) {
    const std::uint64_t lo = std::max(offset, it->first);
    const std::uint64_t hi = std::min(end, run_end(*it));
    // The run stepped back to may end before `offset`; without this test the unsigned length would
    // wrap.
    if (lo >= hi) continue;
    std::memcpy(out.data() + (lo - offset), it->second.data() + (lo - it->first), hi - lo);
  }
  return n;
}

// An empty read succeeds at any offset, even past the end. The range is checked before reading, so
// a failure leaves `out` untouched.
std::expected<void, IoError> SparseMemFile::read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (out.empty()) return {};
  if (offset > len() || out.size() > len() - offset) return std::unexpected(fill_error());
  (void)read_at(offset, out);
  return {};
}

// Runs are sorted and disjoint, so the last one has the highest end.
std::uint64_t SparseMemFile::len() const { return runs_.empty() ? 0 : run_end(*runs_.rbegin()); }

ByteRanges SparseMemFile::written() const {
  std::vector<std::uint64_t> bounds;
  bounds.reserve(runs_.size() * 2);
  for (const auto& run : runs_) {
    bounds.push_back(run.first);
    bounds.push_back(run_end(run));
  }
  // Runs never touch, so the boundaries increase strictly.
  return *ByteRanges::from_boundaries(bounds);
}

std::uint64_t SparseMemFile::held_bytes() const {
  std::uint64_t n = 0;
  for (const auto& run : runs_) n += run.second.size();
  return n;
}

std::expected<Bytes, IoError> sparse_mem_file_into_bytes(SparseMemFile file) {
  if (file.runs_.empty()) return Bytes();
  // A single run must also start at 0: one starting at 5 has a gap in front and is refused. The
  // buffer is moved out, as `file` is this function's own.
  if (file.runs_.size() == 1 && file.runs_.begin()->first == 0) return Bytes(std::move(file.runs_.begin()->second));
  return std::unexpected(IoError(IoErrorKind::InvalidData, "SparseMemFile has gaps"));
}

MemEntryState::MemEntryState(const Hash& h)
    : hash(h), storage(platform::runtime::watch::channel<MemStorage>(PartialMemStorage{}).first) {}

MemEntry entry_shared_state_new(const Hash& hash) { return std::make_shared<MemEntryState>(hash); }

Bitfield storage_bitfield(const MemStorage& storage) {
  if (const auto* c = std::get_if<CompleteMemStorage>(&storage)) return Bitfield::complete(c->data.size());
  return std::get<PartialMemStorage>(storage).bitfield;
}

Bitfield entry_bitfield_snapshot(const MemEntry& entry) {
  auto view = entry->storage.borrow();
  return storage_bitfield(*view);
}

// A partial entry answers from its bitfield, because its data length reaches only the highest byte
// written so far.
std::uint64_t entry_size(const MemEntry& entry) {
  auto view = entry->storage.borrow();
  if (const auto* c = std::get_if<CompleteMemStorage>(&*view)) return c->data.size();
  return std::get<PartialMemStorage>(*view).bitfield.size;
}

std::optional<Bytes> entry_complete_data(const MemEntry& entry) {
  auto view = entry->storage.borrow();
  if (const auto* c = std::get_if<CompleteMemStorage>(&*view)) return c->data;
  return std::nullopt;
}

std::expected<Bytes, IoError> entry_data_read_at(const MemEntry& entry, std::uint64_t offset, std::size_t len) {
  if (len == 0) return Bytes();
  auto view = entry->storage.borrow();
  if (const auto* c = std::get_if<CompleteMemStorage>(&*view)) {
    if (offset > c->data.size() || len > c->data.size() - offset) return std::unexpected(fill_error());
    // Complete data never changes: a slice shares it without a copy.
    return c->data.slice(static_cast<std::size_t>(offset), len);
  }
  // Partial data can still change, so the bytes are copied out while the borrow is held.
  std::vector<std::uint8_t> out(len);
  auto r = std::get<PartialMemStorage>(*view).data.read_exact_at(offset, out);
  if (!r) return std::unexpected(std::move(r.error()));
  return Bytes(std::move(out));
}

std::expected<std::size_t, IoError> EntryDataReader::read_at(std::uint64_t offset, std::span<std::uint8_t> buf) {
  auto view = entry_->storage.borrow();
  if (const auto* c = std::get_if<CompleteMemStorage>(&*view)) {
    // Reading at or past the end yields 0 bytes, not an error, and keeps the subtraction below
    // from wrapping.
    if (offset >= c->data.size()) return 0;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), c->data.size() - offset));
    std::memcpy(buf.data(), c->data.data() + offset, n);
    return n;
  }
  return std::get<PartialMemStorage>(*view).data.read_at(offset, buf);
}

// Unlike the data reader, this one fills the whole buffer or fails.
std::expected<std::size_t, IoError> EntryOutboardReader::read_at(std::uint64_t offset, std::span<std::uint8_t> buf) {
  auto view = entry_->storage.borrow();
  const auto short_read = [] { return std::unexpected(IoError(IoErrorKind::UnexpectedEof, "short read")); };
  if (const auto* c = std::get_if<CompleteMemStorage>(&*view)) {
    if (offset > c->outboard.size() || buf.size() > c->outboard.size() - offset) return short_read();
    if (!buf.empty()) std::memcpy(buf.data(), c->outboard.data() + offset, buf.size());
    return buf.size();
  }
  const auto& outboard = std::get<PartialMemStorage>(*view).outboard;
  // Only the end is checked, so a gap below the highest written byte reads as zeros. Once this
  // passes, the read returns the full buffer size.
  if (offset > outboard.len() || buf.size() > outboard.len() - offset) return short_read();
  return outboard.read_at(offset, buf);
}

}  // namespace quay_blobs::store::mem
