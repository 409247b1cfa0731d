/*
 * Turns parts of the stores' records into one-line debug text, and a fully written sparse buffer
 * into plain bytes. The functions keep no state and work only on the values passed in. Import
 * entries are laid out by `DebugBuilder`, with the source and outboard first reduced to short
 * texts; the metadata forms are joined by hand and end in ", .. }" to show that fields are left
 * out.
 */
#include "quay-blobs/api/diagnostic.hpp"

#include <array>
#include <cstring>

#include "platform/error/error.hpp"
#include "platform/error/overloaded.hpp"
#include "quay-blobs/api/small_ops.hpp"

namespace quay_blobs::api {

using platform::error::DebugBuilder;
using platform::error::display_path;

std::string_view blob_file_part_name(BlobFilePart part) {
  switch (part) {
    case BlobFilePart::Outboard:
      return "Outboard";
    case BlobFilePart::Data:
      return "Data";
    case BlobFilePart::Sizes:
      return "Sizes";
    case BlobFilePart::Bitfield:
      return "Bitfield";
  }
  // Reached only by a value outside the named parts, such as one cast from an integer.
  return "Unknown";
}

std::string tx_label(TxKind kind, std::uint64_t number) {
  // Any kind other than `Read` and `Write` gets 't'.
  const char letter = kind == TxKind::Read ? 'r' : kind == TxKind::Write ? 'w' : 't';
  std::string out(1, letter);
  out += std::to_string(number);
  return out;
}

std::string import_entry_debug(const protocol::Hash& hash, protocol::BlobFormat format, protocol::Scope scope,
                               const ImportSourceView& source, const OutboardView& outboard) {
  const std::string source_text = std::visit(
      platform::error::overloaded{
          [](const import_source::TempFile& s) { return "TempFile(" + display_path(s.path) + ")"; },
          [](const import_source::External& s) { return "External(" + display_path(s.path) + ")"; },
          [](const import_source::Memory& s) { return "Memory(" + std::to_string(s.size) + ")"; },
      },
      source);
  const std::string outboard_text = std::visit(
      platform::error::overloaded{
          [](const OutboardInFile&) { return std::string("File"); },
          [](const OutboardInMemory& m) {
            // The address's 8 bytes, little-endian, tell buffers apart.
            const auto addr = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(m.address));
            std::array<std::uint8_t, 8> bytes{};
            // Shifting fixes the byte order on every machine: address 0x0102 gives 02, 01 and then
            // six zeros.
            for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(addr >> (8 * i));
            std::string text = "Mem(size=";
            text += std::to_string(m.size);
            text += ",addr=";
            text += path_emoji_fingerprint(bytes);
            text += ')';
            return text;
          },
      },
      outboard);
  return DebugBuilder("ImportEntry")
      .field("hash", hash.debug())
      .field("format", protocol::blob_format_debug(format))
      .field("scope", protocol::scope_debug(scope))
      .field("source", source_text)
      .field("outboard", outboard_text)
      .finish();
}

std::string meta_set_debug(const protocol::Hash& hash, std::string_view state_text) {
  std::string out = "Set { hash: ";
  out += hash.debug();
  out += ", state: ";
  out += state_text;
  out += ", .. }";
  return out;
}

std::string meta_get_debug(const protocol::Hash& hash) {
  std::string out = "Get { hash: ";
  // Bare hex digits, without the `Hash(..)` that `debug()` puts around them in the `Set` form.
  out += hash.to_hex();
  out += ", .. }";
  return out;
}

std::expected<protocol::Bytes, platform::error::IoError> sparse_mem_file_into_bytes(
    std::vector<std::uint8_t> buffer, std::span<const std::uint64_t> written) {
  // For 10 bytes only {0, 10} passes: {0, 4, 6, 10} has a hole and {0, 9} stops short. An empty
  // buffer needs an empty list, so {0, 0} is refused. The size is tested before the elements are
  // read.
  const bool whole = buffer.empty() ? written.empty()
                                    : written.size() == 2 && written[0] == 0 && written[1] == buffer.size();
  if (!whole) {
    return std::unexpected(platform::error::IoError(platform::error::IoErrorKind::InvalidData, "SparseMemFile has gaps"));
  }
  return protocol::Bytes(std::move(buffer));
}

}  // namespace quay_blobs::api
