// EntryState: what the file store knows of one blob, the value of its row in
// the metadata table "blobs-0".
//
// A blob is complete (its data and outboard locations are known) or partial
// (at most its validated size is known). The same type has two forms:
//   - stored: an `Inline` location carries no bytes (they live in the inline
//     tables under the same hash); this is what is encoded and merged;
//   - loaded: an `Inline` location carries its bytes.
// `entry_state_split` turns a loaded state into the stored one plus the
// inline bytes; readers join them back.
//
// The byte encoding is fixed (it is what existing files hold): varints are
// unsigned LEB128, variant indexes are varints, the size-present flag of a
// partial state is one plain byte, paths are a length and UTF-8 text.
//
// Plain values; thread-compatible.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "quay-blobs/error/store_error.hpp"
#include "quay-blobs/protocol/bytes.hpp"

namespace quay_blobs::store::fs::entry_state {

using protocol::Bytes;
using quay_blobs::error::ActorError;

namespace data_location {
// The bytes are the "inline-data-0" row of the hash (empty in the stored form).
struct Inline {
  Bytes bytes;
  friend bool operator==(const Inline&, const Inline&) = default;
};
// The store's own ".data" file; `size` in bytes.
struct Owned {
  std::uint64_t size = 0;
  friend bool operator==(const Owned&, const Owned&) = default;
};
// Files outside the store, each holding the whole blob.
struct External {
  std::vector<std::filesystem::path> paths;
  std::uint64_t size = 0;
  friend bool operator==(const External&, const External&) = default;
};
}  // namespace data_location
using DataLocation = std::variant<data_location::Inline, data_location::Owned, data_location::External>;

namespace outboard_location {
// The "inline-outboard-0" row of the hash (empty in the stored form).
struct Inline {
  Bytes bytes;
  friend bool operator==(const Inline&, const Inline&) = default;
};
// The store's own ".obao4" file.
struct Owned {
  friend bool operator==(const Owned&, const Owned&) = default;
};
// A blob of at most one chunk group has an empty tree.
struct NotNeeded {
  friend bool operator==(const NotNeeded&, const NotNeeded&) = default;
};
}  // namespace outboard_location
using OutboardLocation =
    std::variant<outboard_location::Inline, outboard_location::Owned, outboard_location::NotNeeded>;

struct Complete {
  DataLocation data_location;
  OutboardLocation outboard_location;
  friend bool operator==(const Complete&, const Complete&) = default;
};
struct Partial {
  // The blob's size once validated.
  std::optional<std::uint64_t> size;
  friend bool operator==(const Partial&, const Partial&) = default;
};
using EntryState = std::variant<Complete, Partial>;

// An encoding with 128 bytes of room in place: every state without long
// external paths encodes without touching the heap.
class EncodedState {
 public:
  void push_back(std::uint8_t b);
  void append(std::span<const std::uint8_t> bytes);
  std::span<const std::uint8_t> span() const {
    return heap_.empty() ? std::span<const std::uint8_t>(inline_.data(), size_) : std::span<const std::uint8_t>(heap_);
  }
  std::size_t size() const { return span().size(); }
  bool on_heap() const { return !heap_.empty(); }

 private:
  std::array<std::uint8_t, 128> inline_{};
  std::size_t size_ = 0;
  std::vector<std::uint8_t> heap_;
};

// The stored form's bytes. Fails (with words) only for an external path that
// is not valid UTF-8, which the encoding cannot hold.
std::expected<EncodedState, std::string> entry_state_to_bytes(const EntryState& state);

// Decodes a stored value; bytes after its last field are ignored. Fails with
// words naming what is malformed.
std::expected<EntryState, std::string> entry_state_from_bytes(std::span<const std::uint8_t> bytes);

// The merged stored state when `next` is written over `old`, or Inconsistent
// ("validated size mismatch A B", "complete size mismatch A B").
std::expected<EntryState, ActorError> entry_state_union(const EntryState& old, const EntryState& next);

// A loaded state taken apart: the stored state and the inline bytes.
struct SplitState {
  EntryState stored;
  std::optional<Bytes> inline_data;
  std::optional<Bytes> inline_outboard;
};
SplitState entry_state_split(const EntryState& loaded);

// The text form of the loaded form, as log lines show it:
// "Complete { data: Owned(1000), outboard: Owned }", "Partial { size: Some(7) }".
std::string entry_state_debug(const EntryState& state);

// Three emoji that stand for `bytes` in log text (tells buffers apart).
std::string path_emoji_fingerprint(std::span<const std::uint8_t> bytes);

}  // namespace quay_blobs::store::fs::entry_state
