// The publishing pass: brings one owned coffer's published version up to
// date with its folders. It reads the coffer's row and file records, walks
// its folders, has the catalogue hash what changed in batches (recording
// each batch's rows as it goes), publishes partial versions while a long
// pass runs when asked to, publishes the final version, prunes the records
// of files no longer shared and clears outboards no version needs.
//
// Rows recorded by a failed, dropped or killed pass stay: the next pass
// finds them and reads only files that changed since. Dropping a pass sets
// its stop flag, so a batch still hashing on the blocking pool ends at its
// next read with "the coffer stopped".
//
// Runs inside its caller's task; every disk and database step runs on the
// blocking pool and is awaited before the next. Events are sent on the
// caller's task, never from the pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "lumbrel-core/base/coffer_id.hpp"
#include "lumbrel-core/disk/clock.hpp"
#include "lumbrel-core/disk/registry.hpp"
#include "lumbrel-core/manifest/catalogue/catalogue.hpp"
#include "lumbrel-core/share/error/share_error.hpp"
#include "lumbrel-core/share/version/version.hpp"
#include "lumbrel-core/store/state_store.hpp"
#include "platform/crypto/ed25519.hpp"
#include "platform/crypto/secret.hpp"
#include "platform/runtime/time.hpp"

namespace lumbrel_core::share::pass {

using error::ShareError;
using version::PublishedVersion;
using version::SharedManifest;

// What the watcher, the pass and their steps know of one shared coffer.
struct SharingContext {
  std::filesystem::path cache_folder;  // the coffer's serving files
  // The program's data folder: never shared, even when it lies inside a
  // shared folder (each pass would change it and wake the watcher again).
  std::filesystem::path data_folder;
  std::shared_ptr<store::StateStore> store;
  disk::DiskRegistry disks;
  std::shared_ptr<const disk::Clock> clock;
  CofferId coffer_id;
  platform::crypto::SecretKey32 coffer_key;
  std::shared_ptr<const platform::crypto::Ed25519SigningKey> signing_key;
  std::shared_ptr<version::VersionServer> publisher;
  // Held by the pass's blocking steps while they run (see `run_blocking_held`).
  std::shared_ptr<const void> work{};
};

// When a pass publishes partial versions: the first `first` after its
// start, then every `every`.
struct PartialTiming {
  platform::runtime::Duration first;
  platform::runtime::Duration every;
};

struct PassEvent {
  struct Progress {
    std::uint64_t done = 0;   // walked files handled so far
    std::uint64_t total = 0;  // walked files in all
  };
  // The early empty version or a partial one; never the final version.
  struct NewVersion {
    SharedManifest manifest;
  };
  struct GivingWay {
    bool giving_way = false;
  };
  // The walk's linked entries that could not be walked and the top-level
  // names a linked entry hides; borrowed for the call.
  struct WalkReport {
    std::span<const std::string> missing;
    std::span<const std::string> shadowed;
  };
  std::variant<Progress, NewVersion, GivingWay, WalkReport> kind;
};

using PassEventSink = std::function<void(const PassEvent&)>;

struct PassOutcome {
  std::uint64_t left_out = 0;  // walked files that came back without an entry
  PublishedVersion version;    // the final version
  // The entries it could not read, list or name, left out with their causes.
  std::vector<manifest::LeftOutEntry> unshareable;
};

// One pass; afterwards, when the pass last reported giving way, one
// `GivingWay` false. `context` must outlive the pass. With `changed` (the
// folders changed since the last pass that ended well, as the watcher saw
// them), only those are listed and read; every other file keeps its record.
asio::awaitable<std::expected<PassOutcome, ShareError>> start_pass(
    std::optional<PartialTiming> timing, bool walk_flag, const SharingContext& context, PassEventSink events,
    std::optional<manifest::ChangedRoots> changed = std::nullopt);

}  // namespace lumbrel_core::share::pass
