/*
 * Judges a record against the accepted floor, opens a manifest blob and checks the decoded
 * entries, with no I/O and no state of its own. `open_manifest_blob` picks the cipher from the
 * header, decrypts and decodes, but does not call the two entry checks, so its result has to go
 * through both before its paths and sizes are used. Each function stops at the first problem and
 * returns it as an error.
 */
#include "lumbrel-core/download/listing/listing.hpp"

#include "lumbrel-core/blob/format.hpp"
#include "lumbrel-core/blob/whole.hpp"
#include "lumbrel-core/download/shown.hpp"
#include "lumbrel-core/manifest/format/format.hpp"

namespace lumbrel_core::download::listing {

namespace {

// Accepts any depth, but every part must be a real name: "/a", "a//b" and "a/" fail on an empty
// part, "a/../b" on its second. An empty path is one empty part and fails too.
bool is_plain_path(std::string_view path) {
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos ||
        part.find('\\') != std::string_view::npos) {
      return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// The cipher named by byte 1 of a blob's header, keyed with the coffer key.
// A link always carries a coffer key, so its owner encrypts: a manifest in
// the clear is refused, whoever made it.
std::expected<std::shared_ptr<const blob::BlobCipher>, blob::BlobFormatError> cipher_of_header(
    std::span<const std::uint8_t> blob, const platform::crypto::SecretKey32& coffer_key) {
  using blob::BlobFormatError;
  // Byte 1 is read next, so a blob of zero or one byte has to stop here.
  if (blob.size() < 2) return std::unexpected(BlobFormatError(BlobFormatError::Truncated{}));
  const auto id = blob::cipher_id_from_byte(blob[1]);
  if (!id) return std::unexpected(BlobFormatError(BlobFormatError::UnknownCipher{blob[1]}));
  if (*id != link_cipher) {
    return std::unexpected(BlobFormatError(BlobFormatError::CipherMismatch{static_cast<std::uint8_t>(link_cipher), blob[1]}));
  }
  return blob::make_blob_cipher(*id, coffer_key);
}

// The path comes from the owner's manifest, so control and bidirectional characters are escaped
// before it enters a message that may be displayed.
DownloadError refused(std::string_view path, std::string_view reason) {
  return DownloadError(DownloadError::RefusedWrite{escape_controls_and_bidi(path), std::string(reason)});
}

}  // namespace

std::expected<bool, errors::RecordError> is_new_against_floor(const store::ManifestRecord& record,
                                                              const std::optional<store::RecordFloor>& floor) {
  using errors::RecordError;
  // With a floor at 5, record 6 is new and record 4 is refused; record 5 gives false if its hash
  // matches and an error if it does not. Without a floor, any record is new.
  if (!floor || record.seq > floor->highest_seq) return true;
  if (record.seq < floor->highest_seq) {
    return std::unexpected(RecordError(RecordError::NotNewerThanAccepted{record.seq, floor->highest_seq}));
  }
  // One sequence number stands for one manifest: the same number with another hash is refused, not
  // treated as an update.
  if (record.manifest_hash != floor->manifest_hash) {
    return std::unexpected(RecordError(RecordError::AcceptedMismatch{record.seq}));
  }
  return false;
}

std::expected<OpenedManifest, DownloadError> open_manifest_blob(std::span<const std::uint8_t> blob,
                                                                const platform::crypto::SecretKey32& coffer_key) {
  const auto cipher = cipher_of_header(blob, coffer_key);
  if (!cipher) return std::unexpected(DownloadError(cipher.error()));
  std::vector<std::uint8_t> plaintext;
  // The plaintext is decoded only once the whole read has succeeded, so a partly filled buffer
  // never reaches the decoder.
  if (auto read = blob::read_blob_plaintext(**cipher, blob, plaintext); !read) {
    return std::unexpected(DownloadError(read.error()));
  }
  auto decoded = manifest::decode_manifest(plaintext);
  if (!decoded) return std::unexpected(DownloadError(decoded.error()));
  // The keyed cipher is returned with the manifest, so the caller can go on using it without
  // building it again from the header and key.
  return OpenedManifest{std::move(*decoded), *cipher};
}

std::expected<void, DownloadError> check_listing_paths(const manifest::Manifest& manifest) {
  for (const auto& entry : manifest.entries) {
    if (!is_plain_path(entry.path)) return std::unexpected(refused(entry.path, not_plain_here));
  }
  return {};
}

std::expected<void, DownloadError> check_listing_sizes(const manifest::Manifest& manifest) {
  for (const auto& entry : manifest.entries) {
    // A size equal to `largest_entry_size` still passes. One entry above it refuses the whole
    // listing, not just that entry.
    if (entry.size > largest_entry_size) return std::unexpected(refused(entry.path, size_too_large));
  }
  return {};
}

}  // namespace lumbrel_core::download::listing
