// BlobFormatError: the error of making or reading an encrypted (made) blob.
// Only `Io` has a source.
#pragma once

#include <cstdint>
#include <cstddef>

#include "platform/error/io_error.hpp"
#include "platform/error/variant_error.hpp"

namespace lumbrel_core::blob {

namespace blob_format_error {
struct UnsupportedVersion { std::uint8_t version = 0; };
struct UnknownCipher { std::uint8_t id = 0; };
// Cipher identifiers, shown by their names.
struct CipherMismatch { std::uint8_t expected = 0; std::uint8_t found = 0; };
struct Truncated {};
// Lengths of the nonce prefix.
struct InvalidNoncePrefix { std::size_t expected = 0; std::size_t found = 0; };
struct PlaintextChanged {};
// The chunk index.
struct Authentication { std::uint32_t index = 0; };
struct TooManyChunks {};
struct Io { platform::error::IoError error; };
}  // namespace blob_format_error

class BlobFormatError final
    : public platform::error::VariantError<
          blob_format_error::UnsupportedVersion, blob_format_error::UnknownCipher,
          blob_format_error::CipherMismatch, blob_format_error::Truncated,
          blob_format_error::InvalidNoncePrefix, blob_format_error::PlaintextChanged,
          blob_format_error::Authentication, blob_format_error::TooManyChunks, blob_format_error::Io> {
 public:
  using UnsupportedVersion = blob_format_error::UnsupportedVersion;
  using UnknownCipher = blob_format_error::UnknownCipher;
  using CipherMismatch = blob_format_error::CipherMismatch;
  using Truncated = blob_format_error::Truncated;
  using InvalidNoncePrefix = blob_format_error::InvalidNoncePrefix;
  using PlaintextChanged = blob_format_error::PlaintextChanged;
  using Authentication = blob_format_error::Authentication;
  using TooManyChunks = blob_format_error::TooManyChunks;
  using Io = blob_format_error::Io;

  using VariantError::VariantError;
  BlobFormatError(platform::error::IoError e) : VariantError(Io{std::move(e)}) {}  // NOLINT: wrapping is implicit

  std::string message() const override;
  std::string debug() const override;
  const platform::error::Error* source() const override;
};

}  // namespace lumbrel_core::blob
