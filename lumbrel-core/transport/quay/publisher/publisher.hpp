// The publisher of a served coffer: the holder of "the version served now".
//
// `publisher_serve_version` switches to a new version: it checks that the
// manifest blob is the record's, keeps it in a fresh memory store, makes that
// store and the version's hashes servable, and publishes the record and the
// manifest. The replaced memory store is retired in the background once no
// request holds it. `publisher_stop` ends the serving of the coffer.
//
// Switches run one at a time (two callers, the serving start and a publishing
// pass, may race); a record older than the one served changes nothing.
//
// A `Publisher` is a set of shared handles: copies act on the same serving.
// Locks taken by a switch are never nested: the served-blobs `State`, the
// record's, the current store's, the watch's.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include <asio/awaitable.hpp>

#include "lumbrel-core/errors/fetch_error.hpp"
#include "lumbrel-core/manifest/record/record.hpp"
#include "lumbrel-core/manifest/types/manifest_types.hpp"
#include "lumbrel-core/transport/quay/publisher/made_disks.hpp"
#include "lumbrel-core/transport/quay/serving/serving.hpp"
#include "platform/net/router.hpp"
#include "platform/runtime/mutex.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/watch.hpp"
#include "quay-blobs/api/client.hpp"

namespace lumbrel_core::transport::quay::publisher {

inline constexpr std::string_view log_target = "lumbrel_core::transport::quay::publisher";

using errors::FetchError;
using manifest::Manifest;
using manifest::SignedManifestRecord;

// The record served now; the record server answers from it.
struct RecordSlot {
  std::shared_mutex mutex;
  std::optional<SignedManifestRecord> record;  // guarded by mutex
};

// The made store as the publisher holds it: its client, its store key and the
// rest of its handle (the made store's own).
struct MadeStoreRegistration {
  quay_blobs::api::BlobStoreClient client;
  std::uint64_t key = 0;
  std::shared_ptr<void> handle;
};

struct CurrentManifest {
  std::shared_ptr<const Manifest> manifest;
  std::array<std::uint8_t, 32> hash{};
};
using ManifestWatch = platform::runtime::watch::Sender<std::optional<CurrentManifest>>;

template <class T>
struct Locked {
  std::mutex mutex;
  T value;  // guarded by mutex
};

struct Publisher {
  std::filesystem::path cache_folder;
  platform::net::Router router;
  std::shared_ptr<RecordSlot> record;
  serving::Serving serving;
  std::shared_ptr<std::atomic<std::uint64_t>> store_keys;
  MadeDisks made_disks;
  std::shared_ptr<Locked<std::optional<std::pair<std::uint64_t, quay_blobs::api::BlobStoreClient>>>> current_store;
  std::shared_ptr<Locked<std::optional<MadeStoreRegistration>>> made_store;
  std::shared_ptr<ManifestWatch> current_manifest;
  platform::runtime::AbortHandle activity_task;
  // Orders the switches; holds the sequence number of the record served.
  std::shared_ptr<platform::runtime::Mutex<std::optional<std::uint64_t>>> switching;
};

// A publisher with no version: empty record, stores and manifest.
Publisher new_publisher(std::filesystem::path cache_folder, platform::net::Router router, serving::Serving serving,
                        MadeDisks made_disks, platform::runtime::AbortHandle activity_task);

// Switches the served version; answers the manifest published now.
asio::awaitable<std::expected<std::shared_ptr<const Manifest>, FetchError>> publisher_serve_version(
    Publisher publisher, std::vector<std::uint8_t> blob, std::shared_ptr<const Manifest> manifest,
    SignedManifestRecord record);

// Ends serving: the activity loop, the made disks, the router, then the
// current memory store and the made store. No call follows it.
asio::awaitable<void> publisher_stop(Publisher publisher);

// The retire task of a replaced store: marks it leaving, waits until no
// request holds it, removes it and shuts it down.
asio::awaitable<void> publisher_task(quay_blobs::api::BlobStoreClient old_store, serving::Serving serving,
                                     std::uint64_t key);

// Removes the old "suitcases" folder (a detached task; a missing folder is
// nothing, another failure a warning).
void remove_old_suitcases(std::filesystem::path folder);

}  // namespace lumbrel_core::transport::quay::publisher
