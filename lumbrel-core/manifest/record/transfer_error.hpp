// The words of a failed blob transfer: the owner's stream code (1 refused,
// 2 not ready, 3 its own copy unreadable), received data that fails its
// hash, or anything else as an interruption.
//
// Pure; thread-safe.
#pragma once

#include "lumbrel-core/errors/fetch_error.hpp"
#include "quay-blobs/error/get_error.hpp"

namespace lumbrel_core::manifest {

// The owner's code is looked for through the error's whole cause chain.
errors::FetchError fetch_error_from_transfer(const quay_blobs::error::GetError& error);

}  // namespace lumbrel_core::manifest
