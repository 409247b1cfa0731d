// ManifestError: the error of reading, checking or building a manifest (and
// of the catalogue walk and the hashing of shared files behind it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "lumbrel-core/blob/blob_format_error.hpp"
#include "lumbrel-core/errors/compact_decode_error.hpp"
#include "platform/error/io_error.hpp"
#include "platform/error/variant_error.hpp"

namespace lumbrel_core::errors {

namespace manifest_error {
// The coffer's root.
struct NotADirectory { std::filesystem::path path; };
struct NonUtf8Path { std::filesystem::path path; };
struct Io { std::filesystem::path path; platform::error::IoError source; };
struct Blob { std::filesystem::path path; blob::BlobFormatError source; };
// The offending path, name or place where the order breaks; shown quoted.
struct InvalidPath { std::string path; };
struct NotSorted { std::string path; };
struct InvalidName { std::string name; };
struct UnsupportedVersion { std::uint8_t version; };
// How many bytes are left over.
struct TrailingBytes { std::size_t count; };
struct EmptyInput {};
struct Malformed { CompactDecodeError error; };
}  // namespace manifest_error

class ManifestError final
    : public platform::error::VariantError<manifest_error::NotADirectory, manifest_error::NonUtf8Path,
                                           manifest_error::Io, manifest_error::Blob, manifest_error::InvalidPath,
                                           manifest_error::NotSorted, manifest_error::InvalidName,
                                           manifest_error::UnsupportedVersion, manifest_error::TrailingBytes,
                                           manifest_error::EmptyInput, manifest_error::Malformed> {
 public:
  using NotADirectory = manifest_error::NotADirectory;
  using NonUtf8Path = manifest_error::NonUtf8Path;
  using Io = manifest_error::Io;
  using Blob = manifest_error::Blob;
  using InvalidPath = manifest_error::InvalidPath;
  using NotSorted = manifest_error::NotSorted;
  using InvalidName = manifest_error::InvalidName;
  using UnsupportedVersion = manifest_error::UnsupportedVersion;
  using TrailingBytes = manifest_error::TrailingBytes;
  using EmptyInput = manifest_error::EmptyInput;
  using Malformed = manifest_error::Malformed;

  using VariantError::VariantError;
  ManifestError(CompactDecodeError e) : VariantError(Malformed{e}) {}  // NOLINT: wrapping is implicit

  std::string message() const override;
  std::string debug() const override;
  const platform::error::Error* source() const override;
};

}  // namespace lumbrel_core::errors
