/*
 * Starts the serving of a coffer and reports its manifest and link. The files keeper is spawned
 * first; then the stored manifest is handed to the publisher, and if any step of that gives
 * nothing, a first pass publishes instead. If the pass fails too, the failure becomes the coffer's
 * problem and the link is made from the stored record, if there is one. The link always takes its
 * seq and hash from the same Served.
 */
#include "app/serving/mod/latest.hpp"

#include "app/serving/mod/events.hpp"
#include "app/state/app_state.hpp"
#include "lumbrel-core/blob/format.hpp"
#include "lumbrel-core/disk/clock.hpp"
#include "lumbrel-core/share/latest/steps.hpp"
#include "lumbrel-core/share/pass/steps.hpp"
#include "lumbrel-core/transport/quay/publisher/publisher.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"

namespace lumbrel_app::serving {

namespace rt = platform::runtime;
namespace latest = lumbrel_core::share::latest;
using lumbrel_core::share::error::ShareError;

namespace {

struct Served {
  lumbrel_core::share::version::SharedManifest manifest;
  std::uint64_t seq = 0;
  std::array<std::uint8_t, 32> manifest_hash{};
};

// Step 3: the earlier run's version from its latest manifest file. Nothing
// on any failure: a pass runs instead.
asio::awaitable<std::optional<Served>> serve_stored_version(const LatestInputs& in) {
  const auto& c = in.context;
  // The work sent to the blocking pool captures its own copies of what it needs, not a reference
  // to `in`.
  auto read_row = [store = c.store, id = c.coffer_id] { return lumbrel_core::share::pass::read_coffer_step(store, id); };
  auto row = co_await state::blocking(std::move(read_row));
  // The outer result is that of the blocking call, the inner one that of the read; a coffer
  // without a latest record has nothing to serve again.
  if (!row || !*row || !(**row).latest_record) co_return std::nullopt;
  const auto record = *(**row).latest_record;
  // The file is looked up by the hash in the record, which ties the manifest served to the record
  // and link that go with it.
  auto load = [folder = c.cache_folder, hash = record.record.manifest_hash] {
    return latest::load_latest_manifest_blob(folder, hash);
  };
  auto blob = co_await state::blocking(std::move(load));
  if (!blob || !*blob) co_return std::nullopt;
  const auto cipher_id = lumbrel_core::blob::cipher_id_from_byte((**row).cipher);
  if (!cipher_id) co_return std::nullopt;
  // Mutable because the call moves the captured bytes and cipher out, so it can run only once.
  auto open = [bytes = std::move(**blob), cipher = lumbrel_core::blob::make_blob_cipher(*cipher_id, c.coffer_key)]() mutable {
    return latest::open_latest_manifest(std::move(bytes), std::move(cipher));
  };
  auto opened = co_await state::blocking(std::move(open));
  if (!opened || !*opened) co_return std::nullopt;
  auto served = co_await lumbrel_core::transport::quay::publisher::publisher_serve_version(
      in.keeper.publisher, std::move((**opened).blob), (**opened).manifest, record);
  if (!served) co_return std::nullopt;
  LOG_INFO(log_target, "serving the latest version again",
           {{"seq", (**row).last_signed_seq}, {"partial", (**opened).manifest->partial}});
  co_return Served{*served, record.record.seq, record.record.manifest_hash};
}

// Step 5: the first pass, again at once after `LayoutChanged`.
asio::awaitable<std::expected<Served, ShareError>> first_pass(const LatestInputs& in) {
  lumbrel_core::share::pass::SharingContext context = in.context;
  // Made once before the loop, so the attempts share one registry; `context` is a copy, and the
  // caller's registry stays in place for the keeper.
  context.disks = lumbrel_core::disk::new_disk_registry(std::make_shared<lumbrel_core::disk::SystemSteadyClock>());
  for (int attempt = 1;; ++attempt) {
    auto ran = co_await lumbrel_core::share::pass::start_pass(std::nullopt, false, context,
                                                             [](const lumbrel_core::share::pass::PassEvent&) {});
    if (ran) co_return Served{ran->version.manifest, ran->version.seq, ran->version.manifest_hash};
    // With pass_attempts at 5, four LayoutChanged results are tried again and the fifth is
    // returned. Another error returns at once, and even a limit of 0 runs one pass.
    if (!ran.error().is<ShareError::LayoutChanged>() || attempt >= in.pass_attempts) {
      co_return std::unexpected(std::move(ran.error()));
    }
  }
}

}  // namespace

asio::awaitable<std::expected<ServingStart, AppError>> serve_latest_again(LatestInputs in,
                                                                          rt::JoinHandle<void>& keeper_task) {
  auto& st = in.app.state<state::AppState>();
  lumbrel_core::share::files_keeper::KeeperOptions keeper_options;
  keeper_options.rescan = in.rescan;
  keeper_options.disks = *st.disks;
  keeper_options.work = in.context.work;
  // Assigned before the first wait and before the error returns below, so the caller holds the
  // keeper's handle even when this start fails.
  keeper_task = rt::Handle::current().spawn(serving_keeper_task(in.keeper, in.context.store, in.context.coffer_id,
                                                                in.context.coffer_key, std::move(keeper_options)));

  ServingStart start;
  std::optional<Served> served = co_await serve_stored_version(in);
  start.served_again = served.has_value();
  if (!served) {
    auto passed = co_await first_pass(in);
    if (passed) {
      served = std::move(*passed);
    } else {
      apply_sharing_event(in.app, in.context.coffer_id,
                          lumbrel_core::watcher::SharingEvent{lumbrel_core::watcher::SharingEvent::Failed{passed.error()}});
      // The record is read afresh because serve_stored_version hands none back when it gives up.
      auto read_again = [store = in.context.store, id = in.context.coffer_id] {
        return latest::load_latest_record(store, id);
      };
      auto reread = co_await state::blocking(std::move(read_again));
      // Two failures are told apart: the blocking call's own, then that of the load inside it.
      // Either one ends the start.
      if (!reread) co_return std::unexpected(reread.error());
      if (!*reread) co_return std::unexpected(AppError((*reread).error()));
      auto empty = std::make_shared<const lumbrel_core::manifest::Manifest>();
      // A record with seq 7 still gives a link for seq 7, though the manifest reported has no
      // entries; without a record the start succeeds with no link.
      if (**reread) {
        served = Served{empty, (***reread).seq, (***reread).manifest_hash};
      } else {
        start.manifest = empty;
      }
    }
  }
  if (served) {
    start.manifest = served->manifest;
    auto link = co_await make_link(in.link_maker, served->seq, served->manifest_hash);
    if (!link) co_return std::unexpected(link.error());
    start.link = std::move(*link);
  }
  co_return start;
}

}  // namespace lumbrel_app::serving
