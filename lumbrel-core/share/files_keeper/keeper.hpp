// The files keeper of a served coffer: one task that keeps the blob of every
// file of the version served now ready to be fetched. It follows the
// publisher's current version, makes each file whose blob is not ready (one
// at a time, on the blocking pool; files readers asked for first), records
// it and hands the blob to the served version; a failed file is tried again
// after a growing delay, one the made store could not serve at once; a file
// found changed or unreadable loses its record and a pass is asked for.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/awaitable.hpp>

#include "lumbrel-core/base/coffer_id.hpp"
#include "lumbrel-core/disk/registry.hpp"
#include "lumbrel-core/share/error/share_error.hpp"
#include "lumbrel-core/share/files_keeper/make.hpp"
#include "lumbrel-core/share/files_keeper/notice.hpp"
#include "lumbrel-core/share/files_keeper/state.hpp"
#include "lumbrel-core/store/state_store.hpp"
#include "lumbrel-core/transport/quay/activity/counters.hpp"
#include "lumbrel-core/transport/quay/publisher/publisher.hpp"
#include "platform/crypto/secret.hpp"

namespace lumbrel_core::share::files_keeper {

// Holds the keeper's receiving side until a keeper takes it; never refilled.
struct NoticeSlot {
  std::mutex mutex;
  std::optional<KeeperNoticeReceiver> receiver;  // guarded by mutex
};

// What the keeper uses of the coffer's serving.
struct KeeperServing {
  transport::quay::publisher::Publisher publisher;
  transport::quay::activity::SharedCounters counters;
  std::shared_ptr<NoticeSlot> notices;
  // Handed to the made store, which holds it weakly.
  WeakKeeperNoticeSender notice_sender;
};

struct KeeperOptions {
  std::chrono::nanoseconds tick = std::chrono::seconds(2);
  // Asked for a publishing pass once a changed file's record is forgotten.
  std::function<void()> rescan;
  // Paces the reads of the makes against other work on each disk.
  std::optional<disk::DiskRegistry> disks;
  // Held by the keeper's blocking work while it runs, a make left running
  // by a dropped keeper included (see `run_blocking_held`).
  std::shared_ptr<const void> work{};
  // The clock of the keeper's decisions (back-offs, asks); the ticks keep
  // real time. Tests steer it.
  std::function<Instant()> now = [] { return std::chrono::steady_clock::now(); };
  // The make step, run on the blocking pool; tests stand in for it.
  std::function<MakeOutcome(MakeInputs)> make = make_file_blob;
};

// Runs until the notice channel closes or the current-version watch loses
// its sender (success). Fails before any file is made with `KeeperRunning`,
// `NotOwned` or `Store`.
asio::awaitable<std::expected<void, error::ShareError>> files_keeper_run(KeeperServing serving,
                                                                         std::shared_ptr<store::StateStore> store,
                                                                         CofferId coffer_id,
                                                                         platform::crypto::SecretKey32 secret,
                                                                         KeeperOptions options = {});

}  // namespace lumbrel_core::share::files_keeper
