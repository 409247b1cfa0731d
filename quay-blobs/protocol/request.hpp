// The store protocol: the 23 request records every blob store answers (the
// memory store, the file store and the made store), in the order of their index,
// which is also their tag in the remote encoding.
//
// Records are plain immutable values. Which reply and which update stream goes
// with each kind is in `message.hpp`; the remote bytes in `encoding.hpp`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quay-blobs/protocol/bytes.hpp"
#include "quay-blobs/protocol/types.hpp"

namespace quay_blobs::protocol {

enum class ImportMode : std::uint8_t { Copy = 0, TryReference = 1 };
std::string import_mode_debug(ImportMode m);

// A chunk is 1024 bytes of a blob: chunk n covers bytes n*1024 .. (n+1)*1024.
using ChunkNum = std::uint64_t;

struct ListRequest {};
struct BatchRequest {};
struct BlobDeleteRequest {
  std::vector<Hash> hashes;
  bool force = false;
};
struct ImportBaoRequest {
  Hash hash;
  std::uint64_t size = 0;
};
struct ExportBaoRequest {
  Hash hash;
  ChunkRanges ranges;
};
struct ExportRangesRequest {
  Hash hash;
  ByteRanges ranges;
};
struct ObserveRequest {
  Hash hash;
};
struct BlobStatusRequest {
  Hash hash;
};
struct ImportBytes {
  Bytes data;
  BlobFormat format = BlobFormat::Raw;
  Scope scope = 0;
};
struct ImportByteStreamRequest {
  BlobFormat format = BlobFormat::Raw;
  Scope scope = 0;
};
struct ImportPathRequest {
  std::filesystem::path path;
  ImportMode mode = ImportMode::Copy;
  BlobFormat format = BlobFormat::Raw;
  Scope scope = 0;
};
struct ExportPathRequest {
  Hash hash;
  ImportMode mode = ImportMode::Copy;
  std::filesystem::path target;
};
// Tags with from <= name < to (an absent bound is open), of the formats whose
// flag is set.
struct ListTagsRequest {
  bool hash_seq = true;
  bool raw = true;
  std::optional<Tag> from;
  std::optional<Tag> to;
  // Every tag of either format.
  static ListTagsRequest all() { return {}; }
};
struct SetTagRequest {
  Tag name;
  HashAndFormat value;
};
struct DeleteTagsRequest {
  std::optional<Tag> from;
  std::optional<Tag> to;
};
struct RenameTagRequest {
  Tag from;
  Tag to;
};
struct CreateTagRequest {
  HashAndFormat value;
};
struct ListTempTagsRequest {};
struct CreateTempTagRequest {
  Scope scope = 0;
  HashAndFormat value;
};
struct SyncDbRequest {};
struct WaitIdleRequest {};
struct ShutdownRequest {};
struct ClearProtectedRequest {};

using Request =
    std::variant<ListRequest, BatchRequest, BlobDeleteRequest, ImportBaoRequest, ExportBaoRequest,
                 ExportRangesRequest, ObserveRequest, BlobStatusRequest, ImportBytes, ImportByteStreamRequest,
                 ImportPathRequest, ExportPathRequest, ListTagsRequest, SetTagRequest, DeleteTagsRequest,
                 RenameTagRequest, CreateTagRequest, ListTempTagsRequest, CreateTempTagRequest, SyncDbRequest,
                 WaitIdleRequest, ShutdownRequest, ClearProtectedRequest>;

// The record's index (0 to 22), its remote tag.
inline std::uint8_t request_index(const Request& r) { return static_cast<std::uint8_t>(r.index()); }

// The tag bounds of `ListTagsRequest` and `DeleteTagsRequest`: from <= name < to in byte
// order, an absent bound open (so from == to holds no name).
bool tag_in_bounds(const std::optional<Tag>& from, const std::optional<Tag>& to, const Tag& name);
// Whether `request` lists the tag `name` whose value has `format`.
bool list_tags_selects(const ListTagsRequest& request, const Tag& name, BlobFormat format);

// True when `request` names a tag (the tag view of the client logs these).
bool is_tag_request(const Request& request);

// The single-line debug form that logs show: `ObserveRequest { hash: Hash(..) }`.
std::string request_debug(const Request& request);
template <class R>
  requires std::is_constructible_v<Request, R>
std::string request_debug(const R& record) {
  return request_debug(Request(record));
}

// "RangeSet{0..4, 7..}": the range-set form of a set's boundaries.
std::string range_set_debug(std::span<const std::uint64_t> boundaries);
std::string optional_tag_debug(const std::optional<Tag>& tag);

}  // namespace quay_blobs::protocol
