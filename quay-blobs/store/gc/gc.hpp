// The blob store's garbage collector (log target quay_blobs::store::gc).
//
// One collection (`gc_run`): the store empties its protected set; the store's
// blob listing is opened; the mark (`gc_mark`) fills the live set from the
// tags, the temporary tags and one level of every tagged hash sequence; the
// sweep (`gc_sweep`) reads the listing and deletes, without force, every
// listed blob outside the live set in batches of at most 100, then has the
// store flush its metadata. The collection task (`gc_task`) waits an interval,
// lets the protect callback add externally protected hashes, runs one
// collection, and repeats until a run fails.
//
// Soundness: the listing is taken before the mark, so a blob the store gains
// once the run is under way (an import that ends with a temporary tag, a blob
// the store protects) is never among the blobs swept: only blobs present
// before the mark listed the roots can be deleted, and those the mark saw held
// are live. A blob that was already present and is held again only after the
// mark is kept by the store's protected set (deletes never force).
//
// Everything reaches the store through its client, so the same collector
// serves every store. The live set belongs to the task; the phases borrow it
// one after the other. Phases report their events through a sink that the run
// calls synchronously, so every event is logged before the phase goes on.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>

#include <asio/awaitable.hpp>

#include "platform/runtime/runtime.hpp"
#include "quay-blobs/api/blobs.hpp"
#include "quay-blobs/api/client.hpp"

namespace quay_blobs::store::gc {

using api::BlobStoreClient;
using error::BlobApiError;
using protocol::Hash;

inline constexpr std::string_view log_target = "quay_blobs::store::gc";
// The most hashes one delete request carries.
inline constexpr std::size_t delete_batch_size = 100;

using LiveSet = std::unordered_set<Hash>;

enum class ProtectVerdict { Continue, Abort };

// Given the live set to add externally protected hashes to; answers whether
// this cycle's run goes on. Shared: copies of a configuration share one
// callback, and the task keeps it alive while it is awaited.
using ProtectCallback = std::shared_ptr<const std::function<asio::awaitable<ProtectVerdict>(LiveSet&)>>;

struct GcConfig {
  std::optional<ProtectCallback> protect_callback;
  // The pause before every cycle.
  std::chrono::nanoseconds interval{};
};

// What a phase reports to its run.
namespace gc_event {
struct Note {
  std::string text;
};
struct Warning {
  std::string text;
  std::optional<BlobApiError> error;
};
// The error that ended a phase; always the phase's last event.
struct Failure {
  BlobApiError error;
};
}  // namespace gc_event
using GcEvent = std::variant<gc_event::Note, gc_event::Warning, gc_event::Failure>;
using GcEventSink = std::function<void(GcEvent)>;

// The mark: adds every hash the store must keep to `live` (which the caller
// keeps alive and lends exclusively until the mark ends). Reports Note and
// Warning events; ends with the error that stopped it.
asio::awaitable<std::expected<void, BlobApiError>> gc_mark(BlobStoreClient client, LiveSet& live, GcEventSink events);

// The listing the sweep reads, opened by `blobs_list_call`.
using Listing = std::expected<api::ItemReceiver<protocol::ListItem>, error::StoreRpcError>;

// The sweep over `listing`: deletes every listed hash outside `live` (read
// only) in batches of at most 100, in listing order, then syncs the store.
// Reports one Note, "deleted N blobs", N being the hashes sent for deletion.
asio::awaitable<std::expected<void, BlobApiError>> gc_sweep(BlobStoreClient client, const LiveSet& live,
                                                            Listing listing, GcEventSink events);

// One collection over `live`, which holds the externally protected hashes on
// entry (the run never empties it).
asio::awaitable<std::expected<void, BlobApiError>> gc_run(BlobStoreClient client, LiveSet& live);

// The collection task: cycles until a run fails or its runtime shuts down.
asio::awaitable<void> gc_task(BlobStoreClient client, GcConfig config);

// Starts the collection task on `runtime`, detached (a store with a
// collection setting does this when it is created).
void spawn_gc_task(const platform::runtime::Handle& runtime, BlobStoreClient client, GcConfig config);

// "30s", "1.5s", "250ms", "1.5µs", "0ns": the interval as the task logs it.
std::string interval_debug(std::chrono::nanoseconds interval);

}  // namespace quay_blobs::store::gc
