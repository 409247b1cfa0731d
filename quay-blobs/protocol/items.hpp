// The reply and update items that travel with store requests, and the values of
// the one-shot replies.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <variant>
#include <vector>

#include "platform/error/io_error.hpp"
#include "quay-blobs/error/store_error.hpp"
#include "quay-blobs/protocol/bytes.hpp"
#include "quay-blobs/protocol/types.hpp"

namespace quay_blobs::protocol {

using platform::error::IoError;
using error::BlobApiError;

namespace import_progress {
struct CopyProgress {
  std::uint64_t offset = 0;
};
struct Size {
  std::uint64_t size = 0;
};
struct CopyDone {};
struct OutboardProgress {
  std::uint64_t offset = 0;
};
// The blob is complete; the tag keeps it alive in the import's scope.
struct Done {
  TempTag tag;
};
struct Error {
  IoError error;
};
}  // namespace import_progress
using ImportProgressItem =
    std::variant<import_progress::CopyProgress, import_progress::Size, import_progress::CopyDone,
                 import_progress::OutboardProgress, import_progress::Done, import_progress::Error>;

namespace export_bao {
struct Size {
  std::uint64_t size = 0;
};
struct Parent {
  std::uint64_t node = 0;
  Hash left;
  Hash right;
};
struct Leaf {
  std::uint64_t offset = 0;
  Bytes data;
};
// A hash mismatch (with its node or first chunk) or an I/O failure, in words.
struct Error {
  IoError error;
};
struct Done {};
}  // namespace export_bao
using ExportBaoItem =
    std::variant<export_bao::Size, export_bao::Parent, export_bao::Leaf, export_bao::Error, export_bao::Done>;

namespace export_ranges {
struct Size {
  std::uint64_t size = 0;
};
struct Data {
  std::uint64_t offset = 0;
  Bytes data;
};
struct Error {
  IoError error;
};
}  // namespace export_ranges
using ExportRangesItem = std::variant<export_ranges::Size, export_ranges::Data, export_ranges::Error>;

namespace export_progress {
struct Size {
  std::uint64_t size = 0;
};
struct CopyProgress {
  std::uint64_t offset = 0;
};
struct Done {};
struct Error {
  IoError error;
};
}  // namespace export_progress
using ExportProgressItem =
    std::variant<export_progress::Size, export_progress::CopyProgress, export_progress::Done, export_progress::Error>;

namespace byte_stream {
struct Chunk {
  Bytes data;
};
struct End {};
}  // namespace byte_stream
using ByteStreamUpdate = std::variant<byte_stream::Chunk, byte_stream::End>;

namespace bao_import {
struct Parent {
  std::uint64_t node = 0;
  Hash left;
  Hash right;
};
struct Leaf {
  std::uint64_t offset = 0;
  Bytes data;
};
}  // namespace bao_import
using BaoImportItem = std::variant<bao_import::Parent, bao_import::Leaf>;
// Verified items handed to an import together, in their order: one send and
// one wake of the store for the whole run.
using BaoImportRun = std::vector<BaoImportItem>;

namespace batch {
// Releases one temporary tag of the batch's scope.
struct DropTempTag {
  HashAndFormat value;
};
struct Noop {};
}  // namespace batch
using BatchMessage = std::variant<batch::DropTempTag, batch::Noop>;

namespace blob_status {
struct NotFound {};
struct Partial {
  std::optional<std::uint64_t> size;
};
struct Complete {
  std::uint64_t size = 0;
};
}  // namespace blob_status
using BlobStatus = std::variant<blob_status::NotFound, blob_status::Partial, blob_status::Complete>;

struct TagInfo {
  Tag name;
  Hash hash;
  BlobFormat format = BlobFormat::Raw;
  HashAndFormat hash_and_format() const { return {hash, format}; }
};

// One item of a blob listing.
using ListItem = std::expected<Hash, IoError>;
// The reply of a request that answers nothing but success or failure.
using UnitResult = std::expected<void, BlobApiError>;

}  // namespace quay_blobs::protocol
