/*
 * Gives every decoding failure a fixed message; the view points at a string literal, so it never
 * dangles.
 */
#include "quay-blobs/protocol/compact.hpp"

namespace quay_blobs::protocol {

std::string_view decode_failure_text(DecodeFailure f) {
  switch (f) {
    case DecodeFailure::UnexpectedEnd: return "Hit the end of buffer, expected more data";
    case DecodeFailure::BadVarint: return "Found a number that does not end within 64 bits";
    case DecodeFailure::BadValue: return "Found a value outside its range";
    case DecodeFailure::TooLarge: return "Maximum message size exceeded";
  }
  // Reached only by a value that names no enumerator.
  return "Found a value outside its range";
}

}  // namespace quay_blobs::protocol
