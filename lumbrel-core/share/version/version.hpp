// Building a version: the last stretch of a publishing pass. The manifest
// the pass made becomes the encrypted manifest blob, the latest manifest
// file, a signed and stored record when the manifest is new, and the version
// the coffer serves.
//
// An unchanged manifest (same blob hash as the record held) signs nothing
// and leaves the database alone; the file is written again and the version
// served again. A record stored but not served (the publisher refused) is
// found in the `RecordSlot` by the next build of the same manifest, so one
// version never spends two sequence numbers.
//
// Runs inside the pass's task; each disk or database step runs on the
// blocking pool and is awaited before the next. `PassContext` and
// `RecordSlot` belong to the pass: nothing else touches them meanwhile.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "lumbrel-core/blob/cipher.hpp"
#include "lumbrel-core/disk/clock.hpp"
#include "lumbrel-core/errors/fetch_error.hpp"
#include "lumbrel-core/manifest/types/manifest_types.hpp"
#include "lumbrel-core/share/error/share_error.hpp"
#include "lumbrel-core/store/state_store.hpp"
#include "platform/crypto/ed25519.hpp"

namespace lumbrel_core::share::version {

using error::ShareError;
using manifest::Manifest;
using store::SignedManifestRecord;
using SharedManifest = std::shared_ptr<const Manifest>;

// Where a built version goes to be served: the coffer's publisher, as the
// version build sees it.
class VersionServer {
 public:
  virtual ~VersionServer() = default;
  // The coffer's cache folder; the latest manifest file lies in it.
  virtual const std::filesystem::path& cache_folder() const = 0;
  // Serves `blob` (which must hash to the record's manifest hash) as the
  // coffer's version; answers the manifest now served.
  virtual asio::awaitable<std::expected<SharedManifest, errors::FetchError>> serve_version(
      std::vector<std::uint8_t> blob, SharedManifest manifest, SignedManifestRecord record) = 0;
};

struct PassContext {
  std::shared_ptr<VersionServer> publisher;
  std::shared_ptr<store::StateStore> store;
  std::shared_ptr<const disk::Clock> clock;
  std::shared_ptr<const platform::crypto::Ed25519SigningKey> signing_key;
  std::shared_ptr<const blob::BlobCipher> cipher;
  // Held by the build's blocking steps while they run (see `run_blocking_held`).
  std::shared_ptr<const void> work{};
};

// The record the coffer holds now and the highest seq it has signed, as the
// pass loaded them; kept across the pass's builds.
struct RecordSlot {
  std::optional<SignedManifestRecord> record;
  std::uint64_t last_signed_seq = 0;
};

RecordSlot record_slot_of(const store::OwnedCoffer& coffer);

struct PublishedVersion {
  SharedManifest manifest;  // as the publisher answered it
  std::array<std::uint8_t, 32> manifest_hash{};
  std::uint64_t seq = 0;
  SignedManifestRecord record;  // the record now served, new or reused
  std::uint64_t reused = 0;
  bool new_version = false;
};

// A manifest whose blob would be larger than a reader takes is refused with
// `ManifestTooLarge` before anything is written: the version served stays.
// The manifest is shared, not copied, with the publisher that serves it.
asio::awaitable<std::expected<PublishedVersion, ShareError>> build_version(SharedManifest manifest,
                                                                           const PassContext& context,
                                                                           RecordSlot& slot, std::uint64_t reused);

}  // namespace lumbrel_core::share::version
