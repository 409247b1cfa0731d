// BlobFormat and HashAndFormat: what a hash names, plain bytes (`Raw`) or a
// hash sequence (`HashSeq`), and the pair that tags and temporary tags keep
// alive. The same hash with the two formats is two different pairs.
//
// Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quay-blobs/hash/hash.hpp"

namespace quay_blobs::hash {

enum class BlobFormat : std::uint8_t { Raw = 0, HashSeq = 1 };

// "Raw" or "HashSeq".
std::string_view blob_format_debug(BlobFormat format);
// The format of a stored byte (0 or 1), or nothing.
std::optional<BlobFormat> blob_format_from_byte(std::uint8_t b);

struct HashAndFormat {
  Hash hash;
  BlobFormat format = BlobFormat::Raw;

  static HashAndFormat raw(const Hash& h) { return {h, BlobFormat::Raw}; }
  static HashAndFormat hash_seq(const Hash& h) { return {h, BlobFormat::HashSeq}; }

  // Display form: the hash's full form, prefixed by "s" for a hash sequence.
  std::string display() const;
  // Diagnostic form: "(" + 64 digits + ", " + format name + ")".
  std::string debug() const;

  friend bool operator==(const HashAndFormat&, const HashAndFormat&) = default;
  friend auto operator<=>(const HashAndFormat&, const HashAndFormat&) = default;
};

// The display form of a pair.
std::string fmt_display_hash_and_format(const HashAndFormat& value);

}  // namespace quay_blobs::hash

template <>
struct std::hash<quay_blobs::hash::HashAndFormat> {
  std::size_t operator()(const quay_blobs::hash::HashAndFormat& v) const noexcept {
    return std::hash<quay_blobs::hash::Hash>{}(v.hash) ^ static_cast<std::size_t>(v.format);
  }
};
