#include "lumbrel-core/transport/quay/fetcher/fetcher.hpp"

#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "lumbrel-core/local_network/declined/declined.hpp"
#include "lumbrel-core/manifest/record/transfer_error.hpp"
#include "lumbrel-core/transport/quay/local_network/local_network.hpp"
#include "lumbrel-core/transport/quay/owner_addr/owner_addr.hpp"
#include "lumbrel-core/transport/quay/record_protocol/record_protocol.hpp"
#include "lumbrel-core/transport/quay/report_protocol/exchange.hpp"
#include "lumbrel-core/transport/quay/report_protocol/report_protocol.hpp"
#include "platform/runtime/time.hpp"
#include "quay-blobs/get/fetch.hpp"
#include "quay-blobs/get/local_info.hpp"
#include "quay-blobs/get/memory.hpp"
#include "quay-blobs/get/sink.hpp"
#include "quay-blobs/get/store_calls.hpp"

namespace lumbrel_core::transport::quay::fetcher {

using platform::net::Connection;
using platform::net::PathInfo;
namespace exchange = report_protocol;

namespace {

std::uint8_t path_kind_of(const PathInfo& p) {
  if (p.remote.is_relay()) return path_kind_relay;
  if (p.remote.is_ip()) return path_kind_direct;
  return path_kind_other;
}

platform::net::RelayMode relay_mode_of(const download::EndpointSettings& settings) {
  platform::net::RelayMode mode;
  if (settings.relay_mode == download::relay_mode_local_only) {
    mode.kind = platform::net::RelayMode::Kind::disabled;
    return mode;
  }
  if (settings.relays) {
    mode.kind = platform::net::RelayMode::Kind::custom;
    for (const auto& text : *settings.relays) {
      if (auto url = platform::net::RelayUrl::parse(text)) mode.extra.push_back(std::move(*url));
    }
  }
  return mode;
}

// The endpoint's own work (reading datagrams, timers, sending) runs on the workers beside
// the tasks that use it, not on the strand of the task that opened it, where it would wait
// whenever that task runs.
asio::any_io_executor endpoint_executor(const asio::any_io_executor& opener) {
  if (const auto* strand = opener.target<asio::strand<asio::io_context::executor_type>>()) {
    return strand->get_inner_executor();
  }
  return opener;
}

asio::awaitable<void> track_owner_paths(Connection connection, platform::runtime::watch::Sender<std::uint8_t> relay,
                                        std::shared_ptr<PathBytes> path_bytes) {
  auto events = connection.path_events();
  while (auto event = co_await events.next()) {
    if (const auto* ended = std::get_if<platform::net::PathEnded>(&*event)) {
      std::lock_guard lock(path_bytes->mutex);
      path_bytes->entries[std::to_string(ended->path.id)] = {path_kind_of(ended->path), ended->path.rx_bytes};
    } else if (!std::holds_alternative<platform::net::PathSelected>(*event)) {
      continue;
    }
    const std::uint8_t now = selected_path_kind(connection.paths());
    relay.send_if_modified([now](std::uint8_t& v) {
      if (v == now) return false;
      v = now;
      return true;
    });
  }
}

// What answered tells a sender that is away from one whose program speaks
// no protocol of this one, and from another device at its address.
FetchError owner_unreachable(const platform::net::ConnectError& e) {
  using Answer = errors::fetch_error::OwnerAnswer;
  using Connection = platform::net::ConnectErrorVariants::Connection;
  using Closed = platform::net::ConnectionErrorVariants;
  Answer answer = Answer::None;
  if (const auto* c = std::get_if<Connection>(&e.variant())) {
    if (std::holds_alternative<Closed::ProtocolNotOffered>(c->error.variant())) answer = Answer::ProtocolNotSpoken;
    if (std::holds_alternative<Closed::PeerKeyMismatch>(c->error.variant())) answer = Answer::OtherKey;
  }
  return FetchError(FetchError::Unreachable{e.message(), answer});
}

// The blobs protocol's name without its version, and that version: its
// names are "<stem><version>".
std::pair<std::string_view, int> blobs_stem_and_version() {
  const std::string_view name = blobs_alpn;
  const auto cut = name.rfind('/') + 1;
  int version = 0;
  (void)std::from_chars(name.data() + cut, name.data() + name.size(), version);
  return {name.substr(0, cut), version};
}

// Later versions of the blobs protocol offered to tell which program is the later.
constexpr int later_versions_asked = 4;

// Which of the two programs is the later, asked of an owner that refused
// this program's protocol: the protocol's earlier versions and a few later
// ones are offered one at a time, and the first it takes tells (that
// connection is closed at once). A refusal comes in one round trip; any
// other failure ends the asking untold.
asio::awaitable<errors::fetch_error::OwnerAnswer> versions_apart(platform::net::Endpoint endpoint,
                                                                 platform::net::NodeAddr owner) {
  using Answer = errors::fetch_error::OwnerAnswer;
  using Closed = platform::net::ConnectionErrorVariants;
  const auto [stem, ours] = blobs_stem_and_version();
  std::vector<int> versions;
  for (int v = ours + 1; v <= ours + later_versions_asked; ++v) versions.push_back(v);
  for (int v = ours - 1; v >= 1; --v) versions.push_back(v);
  for (const int v : versions) {
    const std::string alpn = std::string(stem) + std::to_string(v);
    auto connected = co_await endpoint.connect(owner, alpn);
    if (connected) {
      Connection taken = *connected;
      taken.close(0, "bye");
      co_return v > ours ? Answer::NewerProtocol : Answer::OlderProtocol;
    }
    const auto* c = std::get_if<platform::net::ConnectErrorVariants::Connection>(&connected.error().variant());
    if (!c || !std::holds_alternative<Closed::ProtocolNotOffered>(c->error.variant())) break;
  }
  co_return Answer::ProtocolNotSpoken;
}

asio::awaitable<std::expected<manifest::SignedManifestRecord, FetchError>> record_exchange(Connection connection,
                                                                                          CofferId coffer_id) {
  auto bi = co_await connection.open_bi();
  if (!bi) co_return std::unexpected(exchange::interrupted_by(bi.error()));
  auto& [tx, rx] = *bi;
  auto written = co_await tx.write_all(std::span<const std::uint8_t>(coffer_id.bytes()));
  if (!written) co_return std::unexpected(exchange::interrupted_by(written.error()));
  if (!tx.finish()) co_return std::unexpected(FetchError(FetchError::Protocol{"closed stream"}));
  auto answer = co_await rx.read_to_end(record_protocol::record_answer_limit);
  if (!answer) {
    if (answer.error().is<platform::net::ReadToEndError::TooLong>()) {
      co_return std::unexpected(FetchError(FetchError::Protocol{"stream too long"}));
    }
    co_return std::unexpected(FetchError(FetchError::Protocol{"read error: " + answer.error().message()}));
  }
  co_return manifest::parse_record_response(answer->span());
}

}  // namespace

std::uint8_t selected_path_kind(const std::vector<PathInfo>& paths) {
  for (const auto& p : paths) {
    if (p.selected) return p.remote.is_relay() ? selected_relay : selected_direct;
  }
  return selected_unknown;
}

namespace {

struct OpenedRoot {
  std::filesystem::path root;
  batches::SharedBatch batch;
};

asio::awaitable<std::expected<OpenedRoot, FetchError>> open_root(std::filesystem::path path) {
  if (path.empty()) {
    co_return std::unexpected(FetchError(
        platform::error::IoError(platform::error::IoErrorKind::InvalidInput, "cannot make an empty path absolute")));
  }
  auto make = [path]() -> std::expected<std::filesystem::path, std::error_code> {
    std::error_code ec;
    auto root = std::filesystem::absolute(path, ec);
    if (!ec) std::filesystem::create_directories(root, ec);
    if (ec) return std::unexpected(ec);
    return root;
  };
  auto root = co_await platform::runtime::run_blocking(std::move(make));
  if (!root) co_return std::unexpected(FetchError(platform::error::IoError::from_errno(root.error().value())));
  auto store = co_await batches::open_batch_store(*root, std::string(batches::first_batch_name));
  if (!store) co_return std::unexpected(std::move(store.error()));
  auto slot = std::make_shared<batches::BatchSlot>(
      *root, batches::FetchBatch{std::string(batches::first_batch_name), std::move(*store)});
  co_return OpenedRoot{std::move(*root), std::move(slot)};
}

}  // namespace

asio::awaitable<std::expected<Fetcher, FetchError>> open_fetcher_on(std::filesystem::path path,
                                                                    platform::net::Endpoint endpoint,
                                                                    std::string relay_label) {
  auto opened = co_await open_root(std::move(path));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return Fetcher{std::move(opened->root), std::move(opened->batch), std::move(relay_label), std::move(endpoint)};
}

constexpr std::chrono::milliseconds fetcher_keep_alive{2'000};

asio::awaitable<std::expected<Fetcher, FetchError>> open_fetcher(std::filesystem::path path,
                                                                 download::EndpointSettings settings) {
  auto opened = co_await open_root(std::move(path));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  platform::net::EndpointOptions options(platform::net::SecretKey::from_seed(settings.secret_key.bytes()));
  options.relay_mode = relay_mode_of(settings);
  // An owner that falls silent (its program killed, its computer gone) is
  // taken as away after as long as a connection attempt may take, not after
  // the transport's usual idle time: the receiver then says that it waits and
  // tries again on its own schedule. The keep-alive probes keep a live owner's
  // connections open however long they idle; the silence is counted from the
  // first probe that goes unanswered, so they go often.
  options.transport.idle_timeout = options.transport.handshake_timeout;
  options.transport.keep_alive = fetcher_keep_alive;
  // No protocols: the fetcher's endpoint accepts no connection.
  const auto executor = endpoint_executor(co_await asio::this_coro::executor);
  auto bound = platform::net::Endpoint::bind(executor, std::move(options));
  // A bind failure drops the first batch's store; its folder stays.
  if (!bound) co_return std::unexpected(FetchError(FetchError::Bind{bound.error().message()}));
  co_return Fetcher{std::move(opened->root), std::move(opened->batch), download::relay_mode_label(settings),
                    std::move(*bound)};
}

asio::awaitable<std::expected<FetcherConnection, FetchError>> fetcher_connect(const Fetcher& fetcher,
                                                                             const ticket::Ticket& ticket) {
  auto owner = ticket_endpoint_addr(ticket);
  if (!owner) co_return std::unexpected(std::move(owner.error()));
  auto endpoint = fetcher.endpoint;
  auto root = fetcher.root;
  auto batch = fetcher.batch;
  auto connected = co_await endpoint.connect(*owner, blobs_alpn);
  if (!connected) {
    const auto unreachable = owner_unreachable(connected.error());
    const auto* u = unreachable.get_if<FetchError::Unreachable>();
    if (!u || u->answer != errors::fetch_error::OwnerAnswer::ProtocolNotSpoken) co_return std::unexpected(unreachable);
    const auto told = co_await versions_apart(endpoint, *owner);
    co_return std::unexpected(FetchError(FetchError::Unreachable{u->reason, told}));
  }
  Connection connection = *connected;

  auto [relay_tx, relay_rx] = platform::runtime::watch::channel<std::uint8_t>(selected_path_kind(connection.paths()));
  auto path_bytes = std::make_shared<PathBytes>();
  auto paths = platform::runtime::spawn(track_owner_paths(connection, std::move(relay_tx), path_bytes));
  auto [declined_tx, declined_rx] = platform::runtime::watch::channel<bool>(false);
  auto shared_declined = std::make_shared<platform::runtime::watch::Sender<bool>>(std::move(declined_tx));
  local_network::DeclinedPublish publish = [shared_declined](bool v) { shared_declined->send_replace(v); };
  auto probe = ::lumbrel_core::local_network::declined::process_probe();
  auto local = platform::runtime::spawn(
      local_network::local_network_task(connection, endpoint, std::move(probe), std::move(publish)));
  FetcherConnection out{std::move(root),        std::move(batch), connection,    std::move(endpoint),
                        std::move(relay_rx),    path_bytes,       std::move(declined_rx), std::move(*owner),
                        paths.abort_handle(),   local.abort_handle()};
  co_return out;
}

void close_owner_connection(const FetcherConnection& connection) {
  connection.paths_task.abort();
  connection.local_network_task.abort();
  Connection c = connection.connection;
  c.close(0, "bye");
}

asio::awaitable<std::expected<void, FetchError>> fetcher_close(Fetcher fetcher, bool keep_folder) {
  fetcher.endpoint.close();
  co_await fetcher.endpoint.closed();
  // An ended batch's removal still running goes first: it works in the
  // folder that may be removed next.
  co_await batches::wait_for_removal(fetcher.batch);
  {
    auto guard = co_await fetcher.batch->batch.lock();
    auto shut = co_await quay_blobs::get::store_shutdown(guard->store.client());
    if (!shut) co_return std::unexpected(FetchError(FetchError::Storage{shut.error().message()}));
  }
  if (!keep_folder) co_return co_await batches::remove_batch_dir(fetcher.root);
  co_return std::expected<void, FetchError>{};
}

PathTotals owner_path_totals(const FetcherConnection& connection) {
  std::lock_guard lock(connection.path_bytes->mutex);
  auto& entries = connection.path_bytes->entries;
  for (const auto& p : connection.connection.paths()) entries[std::to_string(p.id)] = {path_kind_of(p), p.rx_bytes};
  PathTotals totals;
  for (const auto& [id, entry] : entries) {
    const auto [kind, bytes] = entry;
    if (kind == path_kind_relay) {
      totals.relay += bytes;
    } else {
      totals.direct += bytes;
      if (kind == path_kind_other) totals.other += bytes;
    }
  }
  return totals;
}

std::expected<manifest::SignedManifestRecord, errors::RecordError> UncheckedRecord::verify(
    const manifest::TicketFloor& floor) const {
  auto checked = manifest::verify_manifest_record(record_, asked_, floor);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return record_;
}

asio::awaitable<std::expected<UncheckedRecord, FetchError>> fetch_record(const FetcherConnection& connection,
                                                                        CofferId coffer_id) {
  auto endpoint = connection.endpoint;
  auto owner = connection.owner;
  auto connected = co_await endpoint.connect(std::move(owner), record_protocol::record_alpn);
  if (!connected) co_return std::unexpected(owner_unreachable(connected.error()));
  Connection exchanged = *connected;
  auto answered = co_await exchange::within(exchange::requester_wait, record_exchange(exchanged, coffer_id));
  exchanged.close(exchange::done_code, exchange::done_reason);
  if (!answered) co_return std::unexpected(exchange::owner_silent());
  if (!*answered) co_return std::unexpected(std::move(answered->error()));
  co_return UncheckedRecord(**answered, coffer_id);
}

namespace {

struct SizeWatch {
  std::atomic<bool> refused{false};
  std::atomic<std::uint64_t> announced{0};
};

FetchError size_error(const BlobSize& size, std::uint64_t got) {
  std::string what = size.exact ? "the blob is " + std::to_string(got) + " bytes, not the expected " +
                                      std::to_string(size.bytes)
                                : "the blob is larger than " + std::to_string(size.bytes) + " bytes";
  return FetchError(FetchError::Protocol{std::move(what), FetchError::SizeMismatch{size.bytes, got}});
}

}  // namespace

asio::awaitable<std::expected<std::pair<std::uint64_t, std::uint64_t>, FetchError>> fetch_blobs(
    const FetcherConnection& connection, Hash hash, BlobSize size, OnProgress on_progress) {
  using Result = std::pair<std::uint64_t, std::uint64_t>;
  const auto content = quay_blobs::hash::HashAndFormat::raw(hash);
  auto batch = connection.batch;
  Connection owner = connection.connection;
  auto first = co_await batches::batch_current(batch);
  auto local = co_await quay_blobs::get::remote_local_info(first.store.client(), content);
  if (!local) co_return std::unexpected(FetchError(FetchError::Storage{local.error().message()}));
  const std::uint64_t held = quay_blobs::api::local_info_local_bytes(*local);
  if (quay_blobs::api::local_info_is_complete(*local)) co_return Result{held, 0};
  // The batch may have been renewed meanwhile: fetch into the current one.
  auto current = co_await batches::batch_current(batch);

  auto [tx, rx] = quay_blobs::get::progress_channel();
  auto watch = std::make_shared<SizeWatch>();
  quay_blobs::get::ProgressSink sink(std::move(tx));
  // The get waits after each value until this count reaches it: a pause
  // holds it where it stands.
  auto [taken_tx, taken_rx] = platform::runtime::watch::channel<std::uint64_t>(0);
  sink.set_pace(std::move(taken_rx));
  std::uint64_t taken = 0;
  auto release = [&taken_tx](std::uint64_t upto) { (void)taken_tx.send_replace(upto); };
  sink.set_size_check([watch, size](std::uint64_t announced) {
    watch->announced.store(announced);
    if (size.accepts(announced)) return true;
    watch->refused.store(true);
    return false;
  });
  // What the store lacks is known unless the batch changed since it was asked.
  auto task = current.generation == first.generation
                  ? platform::runtime::spawn(quay_blobs::get::remote_fetch_missing_task(
                        current.store.client(), owner, quay_blobs::get::local_info_missing(*local), std::move(sink)))
                  : platform::runtime::spawn(
                        quay_blobs::get::remote_fetch_task(current.store.client(), owner, content, std::move(sink)));
  task.set_abort_on_drop();
  using quay_blobs::get::get_progress::Progress;
  while (auto item = co_await rx.recv()) {
    // What queued up meanwhile is taken along: the latest progress stands for
    // the values before it, so the callback runs once per wake, not per value.
    std::optional<std::uint64_t> read;
    std::optional<quay_blobs::get::GetProgressItem> outcome;
    for (;;) {
      if (const auto* p = std::get_if<Progress>(&*item)) {
        read = p->stats.counters.payload_bytes_read;
        ++taken;
      } else {
        outcome = std::move(*item);
        break;
      }
      auto more = rx.try_recv();
      if (!more) break;
      item = std::move(*more);
    }
    if (read) {
      if (*read > size.bytes) {
        task.abort();
        co_return std::unexpected(size_error(size, *read));
      }
      const FetchPace pace = on_progress(*read);
      if (const auto* pause = std::get_if<Pause>(&pace); pause && pause->duration.count() > 0) {
        co_await platform::runtime::sleep(pause->duration);
      } else if (std::holds_alternative<Cancel>(pace)) {
        // Closing the connection ends the get; its outcome comes once what it
        // handed the store is written, so the caller sees the store settled.
        owner.close(0, "cancelled");
        release(~std::uint64_t{0});
        while (!outcome) {
          auto rest = co_await rx.recv();
          if (!rest || !std::holds_alternative<Progress>(*rest)) break;
        }
        co_return std::unexpected(FetchError(FetchError::Cancelled{}));
      }
    }
    release(taken);
    if (!outcome) continue;
    if (const auto* done = std::get_if<quay_blobs::get::get_progress::Done>(&*outcome)) {
      co_return Result{held, done->stats.counters.payload_bytes_read};
    }
    if (watch->refused.load()) co_return std::unexpected(size_error(size, watch->announced.load()));
    co_return std::unexpected(manifest::fetch_error_from_transfer(std::get<quay_blobs::get::get_progress::Error>(*outcome).error));
  }
  co_return std::unexpected(FetchError(FetchError::Interrupted{"the transfer ended early"}));
}

namespace {

// Takes an announced size that `size` accepts; notes one it refuses.
std::function<bool(std::uint64_t)> size_taker(BlobSize size, std::optional<std::uint64_t>& refused) {
  return [&refused, size](std::uint64_t announced) {
    if (size.accepts(announced)) return true;
    refused = announced;
    return false;
  };
}

// The transfer's progress through the caller's pace: a pause sleeps here, a
// cancel is noted and stops the transfer.
std::function<asio::awaitable<bool>(const quay_blobs::protocol::Stats&)> paced_progress(OnProgress& on_progress,
                                                                                       bool& cancelled) {
  return [&on_progress, &cancelled](const quay_blobs::protocol::Stats& stats) -> asio::awaitable<bool> {
    const FetchPace pace = on_progress(stats.counters.payload_bytes_read);
    if (const auto* pause = std::get_if<Pause>(&pace); pause && pause->duration.count() > 0) {
      co_await platform::runtime::sleep(pause->duration);
    } else if (std::holds_alternative<Cancel>(pace)) {
      cancelled = true;
      co_return false;
    }
    co_return true;
  };
}

}  // namespace

asio::awaitable<std::expected<FetchedBytes, FetchError>> fetch_blob_bytes(const FetcherConnection& connection,
                                                                         Hash hash, BlobSize size,
                                                                         OnProgress on_progress) {
  Connection owner = connection.connection;
  std::optional<std::uint64_t> refused;
  bool cancelled = false;
  quay_blobs::get::MemoryFetch fetch;
  fetch.accepts = size_taker(size, refused);
  fetch.on_progress = paced_progress(on_progress, cancelled);
  auto got = co_await quay_blobs::get::remote_fetch_into_memory(owner, hash, std::move(fetch));
  // The fetch's stream is gone with it; the connection serves the others on.
  if (cancelled) co_return std::unexpected(FetchError(FetchError::Cancelled{}));
  if (refused) co_return std::unexpected(size_error(size, *refused));
  if (!got) co_return std::unexpected(manifest::fetch_error_from_transfer(got.error()));
  FetchedBytes fetched{std::move(got->bytes), got->stats.counters.payload_bytes_read};
  co_return fetched;
}

asio::awaitable<std::expected<std::uint64_t, FetchError>> fetch_blob_into(const FetcherConnection& connection,
                                                                         Hash hash, BlobSize size,
                                                                         platform::bao::ChunkRanges ranges,
                                                                         BlobWrite write, OnProgress on_progress) {
  Connection owner = connection.connection;
  std::optional<std::uint64_t> refused;
  bool cancelled = false;
  // A fetch aborted while a window is being written leaves that write
  // running to its end: it owns the caller's write and what it says, never
  // this frame (and the caller's write owns what it refers to).
  struct Writing {
    BlobWrite write;
    bool refused = false;
  };
  auto writing = std::make_shared<Writing>(Writing{std::move(write)});
  quay_blobs::get::SinkFetch fetch;
  fetch.ranges = std::move(ranges);
  fetch.accepts = size_taker(size, refused);
  fetch.on_progress = paced_progress(on_progress, cancelled);
  fetch.write = [writing](std::uint64_t offset, std::span<std::uint8_t> bytes) -> asio::awaitable<bool> {
    const bool taken = co_await writing->write(offset, bytes);
    writing->refused = !taken;
    co_return taken;
  };
  auto got = co_await quay_blobs::get::remote_fetch_into_sink(owner, hash, std::move(fetch));
  if (cancelled) co_return std::unexpected(FetchError(FetchError::Cancelled{}));
  if (refused) co_return std::unexpected(size_error(size, *refused));
  if (writing->refused) co_return std::unexpected(FetchError(FetchError::Storage{"the partial copy took no more"}));
  if (!got) co_return std::unexpected(manifest::fetch_error_from_transfer(got.error()));
  co_return got->counters.payload_bytes_read;
}

}  // namespace lumbrel_core::transport::quay::fetcher
