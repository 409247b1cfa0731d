// The receiving side's client of one coffer: a peer endpoint of its own that
// accepts no connection, and a folder of fetch batches. Connected to the
// owner it gives a `FetcherConnection`: one connection under the blob
// protocol that every blob fetch shares, the owner's address for the record
// and report exchanges (connections of their own), whether the connection is
// relayed, whether local-network access looks declined, and the bytes
// received over each network path.
//
// A fetcher's operations run in their callers' tasks; several may run at
// once on one connection. The batch lock is held only to copy or replace the
// batch; the path byte map only while entries are set or summed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "lumbrel-core/base/coffer_id.hpp"
#include "lumbrel-core/download/endpoint_settings.hpp"
#include "lumbrel-core/errors/fetch_error.hpp"
#include "lumbrel-core/errors/record_error.hpp"
#include "lumbrel-core/manifest/record/record.hpp"
#include "lumbrel-core/ticket/ticket.hpp"
#include "lumbrel-core/transport/quay/batches/batches.hpp"
#include "platform/bao/range_set.hpp"
#include "platform/net/endpoint.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/watch.hpp"
#include "quay-blobs/hash/hash.hpp"

namespace lumbrel_core::transport::quay::fetcher {

using errors::FetchError;
using quay_blobs::hash::Hash;

inline constexpr std::string_view blobs_alpn = "/quay-bytes/4";

struct Fetcher {
  std::filesystem::path root;
  batches::SharedBatch batch;
  std::string relay_label;
  platform::net::Endpoint endpoint;
};

// Path kinds in `path_bytes`; relay byte values in `relay_path`.
inline constexpr std::uint8_t path_kind_relay = 0;
inline constexpr std::uint8_t path_kind_direct = 1;
inline constexpr std::uint8_t path_kind_other = 2;
inline constexpr std::uint8_t selected_direct = 0;
inline constexpr std::uint8_t selected_relay = 1;
inline constexpr std::uint8_t selected_unknown = 2;

struct PathBytes {
  std::mutex mutex;
  std::map<std::string, std::pair<std::uint8_t, std::uint64_t>> entries;  // guarded by mutex
};

struct FetcherConnection {
  std::filesystem::path root;
  batches::SharedBatch batch;
  platform::net::Connection connection;
  platform::net::Endpoint endpoint;
  platform::runtime::watch::Receiver<std::uint8_t> relay_path;
  std::shared_ptr<PathBytes> path_bytes;
  platform::runtime::watch::Receiver<bool> local_network_declined;
  platform::net::NodeAddr owner;
  platform::runtime::AbortHandle paths_task;
  platform::runtime::AbortHandle local_network_task;
};

// Binds the fetcher's endpoint from `settings` (its key and relay mode) and
// opens the "manifest" batch under `path` made absolute.
asio::awaitable<std::expected<Fetcher, FetchError>> open_fetcher(std::filesystem::path path,
                                                                 download::EndpointSettings settings);
// The same on an endpoint the caller bound (tests: the loopback network).
asio::awaitable<std::expected<Fetcher, FetchError>> open_fetcher_on(std::filesystem::path path,
                                                                    platform::net::Endpoint endpoint,
                                                                    std::string relay_label);

asio::awaitable<std::expected<FetcherConnection, FetchError>> fetcher_connect(const Fetcher& fetcher,
                                                                             const ticket::Ticket& ticket);

// Closes the endpoint (and its connections), waits for the removal the
// batch slot keeps, shuts the batch's store down and, unless `keep_folder`,
// removes the whole batches folder.
asio::awaitable<std::expected<void, FetchError>> fetcher_close(Fetcher fetcher, bool keep_folder);

// Ends the connection's two tasks and closes it with code 0 and "bye".
void close_owner_connection(const FetcherConnection& connection);

struct PathTotals {
  std::uint64_t direct = 0;  // direct paths and other transports
  std::uint64_t relay = 0;
  std::uint64_t other = 0;  // other transports alone
  friend bool operator==(const PathTotals&, const PathTotals&) = default;
};
PathTotals owner_path_totals(const FetcherConnection& connection);

// The kind of the selected path among `paths`: 0 direct, 1 relay, 2 none.
std::uint8_t selected_path_kind(const std::vector<platform::net::PathInfo>& paths);

inline asio::awaitable<batches::FsStore> batch_current_store(const FetcherConnection& c) {
  co_return co_await batches::batch_current_store(c.batch);
}
inline asio::awaitable<std::expected<void, FetchError>> renew_batch(const FetcherConnection& c, std::string name) {
  co_return co_await batches::renew_batch(c.batch, std::move(name));
}

// The owner's record as it came: its seq and manifest can only be reached
// through the check against the coffer asked for and the caller's floor, so
// no caller acts on a forged, foreign or older record.
class UncheckedRecord {
 public:
  UncheckedRecord(manifest::SignedManifestRecord record, CofferId asked) : record_(record), asked_(asked) {}
  std::expected<manifest::SignedManifestRecord, errors::RecordError> verify(const manifest::TicketFloor& floor) const;

 private:
  manifest::SignedManifestRecord record_;
  CofferId asked_;
};

// One record exchange on a connection of its own; gives up after 30 seconds
// of an owner that answers nothing.
asio::awaitable<std::expected<UncheckedRecord, FetchError>> fetch_record(const FetcherConnection& connection,
                                                                        CofferId coffer_id);

// The size a fetched blob must have (a file's made blob) or must not pass
// (the manifest's cap). An answer that announces another size, or grows past
// it, stops the transfer at once with a `Protocol` error carrying both sizes.
struct BlobSize {
  std::uint64_t bytes = 0;
  bool exact = true;
  static BlobSize exactly(std::uint64_t n) { return {n, true}; }
  static BlobSize at_most(std::uint64_t n) { return {n, false}; }
  bool accepts(std::uint64_t size) const { return exact ? size == bytes : size <= bytes; }
};

struct Continue {};
struct Pause {
  std::chrono::nanoseconds duration;
};
struct Cancel {};
using FetchPace = std::variant<Continue, Pause, Cancel>;
using OnProgress = std::function<FetchPace(std::uint64_t)>;

// (bytes the batch already held, bytes read from the owner). The callback is
// called in this task with the latest progress value each time some came
// (values that queued up meanwhile are taken together), never after the
// return.
asio::awaitable<std::expected<std::pair<std::uint64_t, std::uint64_t>, FetchError>> fetch_blobs(
    const FetcherConnection& connection, Hash hash, BlobSize size, OnProgress on_progress);

// A small blob fetched whole into memory instead of into the batch, with the
// bytes read from the owner: handed back only once every chunk of it is
// verified, so nothing unverified is ever used; a fetch that fails keeps
// nothing. Sizes and the callback are as for `fetch_blobs` (it runs after
// each run of bytes that came together); a cancel ends this fetch's stream
// alone, not the connection.
struct FetchedBytes {
  std::vector<std::uint8_t> bytes;
  std::uint64_t read = 0;
};
asio::awaitable<std::expected<FetchedBytes, FetchError>> fetch_blob_bytes(const FetcherConnection& connection,
                                                                         Hash hash, BlobSize size,
                                                                         OnProgress on_progress);

// A large blob's chosen chunks (`ranges`, in 1 KiB chunks) fetched into
// `write`, which gets only verified bytes, in order, at their blob offset
// (false from it fails the fetch with `Storage`); the bytes read from the
// owner. Sizes and the callback are as for `fetch_blob_bytes`.
using BlobWrite = std::function<asio::awaitable<bool>(std::uint64_t offset, std::span<std::uint8_t> bytes)>;
asio::awaitable<std::expected<std::uint64_t, FetchError>> fetch_blob_into(const FetcherConnection& connection,
                                                                         Hash hash, BlobSize size,
                                                                         platform::bao::ChunkRanges ranges,
                                                                         BlobWrite write, OnProgress on_progress);

}  // namespace lumbrel_core::transport::quay::fetcher
