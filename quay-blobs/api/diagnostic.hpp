// Diagnostic forms the stores print for records of their own, and the one
// store operation on in-memory files that both stores share.
//
// The records themselves belong to the stores; these functions take the parts
// of them the forms show, so both stores print them alike.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/error/io_error.hpp"
#include "quay-blobs/protocol/bytes.hpp"
#include "quay-blobs/protocol/types.hpp"

namespace quay_blobs::api {

// The files of one blob in the file store.
enum class BlobFilePart : std::uint8_t { Outboard = 0, Data = 1, Sizes = 2, Bitfield = 3 };
// "Outboard", "Data", "Sizes", "Bitfield".
std::string_view blob_file_part_name(BlobFilePart part);

// A metadata transaction's label: "r12", "w3", "t40" for kinds 0, 1, 2.
enum class TxKind : std::uint8_t { Read = 0, Write = 1, Top = 2 };
std::string tx_label(TxKind kind, std::uint64_t number);

// Where a finished import's data is.
namespace import_source {
struct TempFile {
  std::filesystem::path path;
};
struct External {
  std::filesystem::path path;
};
struct Memory {
  std::uint64_t size = 0;
};
}  // namespace import_source
using ImportSourceView = std::variant<import_source::TempFile, import_source::External, import_source::Memory>;

// Where a finished import's outboard is: a file, or a buffer in memory.
struct OutboardInFile {};
struct OutboardInMemory {
  std::uint64_t size = 0;
  const void* address = nullptr;
};
using OutboardView = std::variant<OutboardInFile, OutboardInMemory>;

// "ImportEntry { hash: Hash(..), format: Raw, scope: Global, source: TempFile(/t/x), outboard: File }";
// an outboard in memory shows as "Mem(size=64,addr=" + the fingerprint of its address + ")".
std::string import_entry_debug(const protocol::Hash& hash, protocol::BlobFormat format, protocol::Scope scope,
                               const ImportSourceView& source, const OutboardView& outboard);

// The metadata commands' forms that leave fields out:
// "Set { hash: Hash(..), state: <state_text>, .. }" and "Get { hash: <64 hex digits>, .. }".
std::string meta_set_debug(const protocol::Hash& hash, std::string_view state_text);
std::string meta_get_debug(const protocol::Hash& hash);

// A sparse in-memory file's buffer as plain bytes, when its written ranges
// (`written`, as range boundaries) cover it exactly: nothing for an empty
// buffer, 0 and its length otherwise. Anything else is an invalid-data error,
// "SparseMemFile has gaps". The buffer is handed over without copying.
std::expected<protocol::Bytes, platform::error::IoError> sparse_mem_file_into_bytes(
    std::vector<std::uint8_t> buffer, std::span<const std::uint64_t> written);

}  // namespace quay_blobs::api
