// Installing the version a shared coffer serves: the files keeper hands over
// each version it has read afresh; the first call starts the coffer's made
// store (its command loop, its registration for serving), every call then
// replaces the cipher, the set of hashes the made store may serve and the
// served files.
//
// The withdrawal of a blob (`forget_made_blob`, the slot's change callback)
// runs under the slot's files lock: it takes the serving `State` lock after
// it and sends on the keeper's unbounded notice channel, which never waits,
// so a keeper that waits for the files lock (inside an install) never
// deadlocks with it.
//
// Lock order: the made-store slot, the slot's files, the serving `State`.
// Thread-safe; `install_served_version` never awaits.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "lumbrel-core/share/files_keeper/notice.hpp"
#include "lumbrel-core/transport/quay/activity/counters.hpp"
#include "lumbrel-core/transport/quay/made_store/made_store.hpp"
#include "lumbrel-core/transport/quay/publisher/publisher.hpp"
#include "lumbrel-core/transport/quay/serving/serving.hpp"

namespace lumbrel_core::transport::quay::made_store {

// The change callback of made store `key`: takes `hash` out of its ready set
// in `state`, then tells the files keeper (`BlobForgotten`) when it still
// runs. Never waits; the notice is never dropped while the keeper's channel
// is open.
ServedChangeCallback forget_made_blob(std::shared_ptr<serving::LockedState> state, std::uint64_t key,
                                      share::files_keeper::WeakKeeperNoticeSender notices);

// Starts the made store on the first call (its loop on the calling thread's
// runtime, else on the made-blobs runtime) and keeps it in the publisher's
// made-store slot, then makes `version` the served one: `cipher` replaces the
// cipher, the version's blob hashes become the made store's ready set, and the
// version replaces the served files. `notices` is the files keeper's channel,
// held weakly by the made store.
void install_served_version(const publisher::Publisher& publisher,
                            const share::files_keeper::WeakKeeperNoticeSender& notices,
                            std::shared_ptr<const blob::BlobCipher> cipher, ServedVersion version);

// The made store of a registration that `install_served_version` made.
const MadeStore& made_store_of(const publisher::MadeStoreRegistration& registration);

// Whether a reader asked for a blob that was not ready less than `within`
// ago (the counters' `not_ready_at`).
bool was_marked_within(activity::LockedCounters& counters, std::chrono::nanoseconds within);

}  // namespace lumbrel_core::transport::quay::made_store
