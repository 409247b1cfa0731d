/*
 * Sorts a failed transfer into a FetchError variant, testing for a hash mismatch before it looks
 * at the owner's stream code, so bad data wins over a code.
 */
#include "lumbrel-core/manifest/record/transfer_error.hpp"

#include "quay-blobs/util/stream/stream.hpp"

namespace lumbrel_core::manifest {

using errors::FetchError;
using quay_blobs::error::DecodeError;

namespace {

bool is_mismatch(const platform::error::Error& error) {
  for (const platform::error::Error* cur = &error; cur != nullptr; cur = cur->source()) {
    if (const auto* d = dynamic_cast<const DecodeError*>(cur)) {
      // The first DecodeError met settles the answer, so one of another kind ends the walk with
      // false.
      return d->is<DecodeError::ParentHashMismatch>() || d->is<DecodeError::LeafHashMismatch>();
    }
  }
  return false;
}

}  // namespace

FetchError fetch_error_from_transfer(const quay_blobs::error::GetError& error) {
  if (is_mismatch(error)) return FetchError(FetchError::Corrupt{});
  // No code becomes 0, which falls to default like an unknown code.
  switch (quay_blobs::util::stream::stream_error_code(error).value_or(0)) {
    case 1:
      return FetchError(FetchError::Refused{});
    case 2:
      return FetchError(FetchError::NotReady{});
    case 3:
      return FetchError(FetchError::OwnerFailed{});
    default:
      return FetchError(FetchError::Interrupted{error.message()});
  }
}

}  // namespace lumbrel_core::manifest
