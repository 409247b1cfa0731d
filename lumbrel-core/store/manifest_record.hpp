// The signed manifest record as the state store takes and gives it: the
// manifest library's own type and codec, named here for the store's rows.
#pragma once

#include <array>
#include <cstdint>

#include "lumbrel-core/manifest/record/point.hpp"
#include "lumbrel-core/manifest/record/record.hpp"

namespace lumbrel_core::store {

using Bytes32 = std::array<std::uint8_t, 32>;
// A BLAKE3 digest.
using Hash = Bytes32;

using manifest::is_ed25519_point;
using manifest::ManifestRecord;
using manifest::record_from_bytes;
using manifest::record_length;
using manifest::record_to_bytes;
using manifest::record_version;
using manifest::signed_record_length;
using manifest::SignedManifestRecord;

}  // namespace lumbrel_core::store
