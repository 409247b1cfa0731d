// Why verified streaming stopped: the encoder's and the decoder's errors.
//
// Node numbers are the tree's in-order numbers in chunk units (tree.hpp);
// chunk numbers name the first chunk of the leaf that failed.
#pragma once

#include <cstdint>
#include <string>

#include "platform/error/io_error.hpp"
#include "platform/error/variant_error.hpp"

namespace platform::bao {

namespace encode_error {
struct ParentHashMismatch { std::uint64_t node; };
struct LeafHashMismatch { std::uint64_t chunk; };
// Transparent.
struct Io { platform::error::IoError source; };
}  // namespace encode_error

// The encoder found stored data or outboard that does not hash to the blob's
// hash, or could not read them.
class EncodeError final
    : public platform::error::VariantError<encode_error::ParentHashMismatch,
                                           encode_error::LeafHashMismatch, encode_error::Io> {
 public:
  using ParentHashMismatch = encode_error::ParentHashMismatch;
  using LeafHashMismatch = encode_error::LeafHashMismatch;
  using Io = encode_error::Io;
  using VariantError::VariantError;
  EncodeError(platform::error::IoError e) : VariantError(Io{std::move(e)}) {}  // NOLINT

  std::string message() const override;
  std::string debug() const override;
  const platform::error::Error* source() const override;
};

namespace decode_error {
// The input ended exactly where a parent pair was due.
struct ParentNotFound { std::uint64_t node; };
// The input ended exactly where a leaf was due.
struct LeafNotFound { std::uint64_t chunk; };
struct ParentHashMismatch { std::uint64_t node; };
struct LeafHashMismatch { std::uint64_t chunk; };
// Transparent: any other failure to read an item.
struct Read { platform::error::IoError source; };
}  // namespace decode_error

class DecodeError final
    : public platform::error::VariantError<decode_error::ParentNotFound,
                                           decode_error::LeafNotFound,
                                           decode_error::ParentHashMismatch,
                                           decode_error::LeafHashMismatch, decode_error::Read> {
 public:
  using ParentNotFound = decode_error::ParentNotFound;
  using LeafNotFound = decode_error::LeafNotFound;
  using ParentHashMismatch = decode_error::ParentHashMismatch;
  using LeafHashMismatch = decode_error::LeafHashMismatch;
  using Read = decode_error::Read;
  using VariantError::VariantError;

  std::string message() const override;
  std::string debug() const override;
  const platform::error::Error* source() const override;
};

}  // namespace platform::bao
