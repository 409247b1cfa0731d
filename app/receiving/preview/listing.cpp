/*
 * Turns a fetched link listing into the figures and folder tree of a preview, and runs the fetch
 * under a time limit and an optional stop. `listing_within` spawns `run_blocking_listing` as a
 * task, which awaits the fetch and passes its result through `preview_listing_of`; whichever of
 * task, deadline and stop comes first decides how the attempt ends. The batch folder functions
 * stand apart from this: `new_batch_folder` picks a random name and takes its lock, and the
 * `BatchFolder` it returns holds that lock until `remove_batch_folder` has deleted the files.
 */
#include "app/receiving/preview/listing.hpp"

#include "lumbrel-core/disk/disk_probe.hpp"
#include "lumbrel-core/link_listing/fetch.hpp"
#include "lumbrel-core/locks/lock_files.hpp"
#include "platform/crypto/random.hpp"
#include "platform/runtime/select.hpp"

namespace lumbrel_app::receiving::preview {

namespace {

using Kind = lumbrel_core::download::folder::EntryPlan::Kind;

// High digit first and two digits per byte, so 0x0f gives "0f" and 8 bytes give 16 digits.
std::string hex_of(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xf]);
  }
  return out;
}

}  // namespace

PreviewListing preview_listing_of(lumbrel_core::link_listing::LinkListing listing) {
  PreviewListing out;
  const auto& manifest = listing.manifest;
  auto tree = std::make_shared<holder::FolderTree>();
  // Plan and manifest entries are paired by index, so the shorter list bounds the lookup. A
  // manifest entry past the end of the plan counts as not fetched.
  const std::size_t planned = std::min(listing.plan.entries.size(), manifest.entries.size());
  for (std::size_t i = 0; i < manifest.entries.size(); ++i) {
    const auto& e = manifest.entries[i];
    out.total = lumbrel_core::disk::saturating_add(out.total, e.size);
    std::uint64_t write = e.size;
    // Without a folder there, a file counts at its full size. With one, a file the plan neither
    // fetches nor replaces adds 0, but its tree keys are still made.
    if (listing.folder_exists) {
      const bool fetched = i < planned && (listing.plan.entries[i].kind == Kind::Fetch ||
                                           listing.plan.entries[i].kind == Kind::Replace);
      write = fetched ? e.size : 0;
    }
    const auto first = e.path.find('/');
    // A new key starts at 0. For "a/b/c.jpg" the slashes are at 1 and 3, so the size goes under
    // "a" and "a/b"; "x.jpg" has no slash and goes under its whole name alone.
    auto& top = (*tree)[e.path.substr(0, first)];
    top = lumbrel_core::disk::saturating_add(top, write);
    if (first != std::string::npos) {
      const auto second = e.path.find('/', first + 1);
      auto& inner = (*tree)[e.path.substr(0, second)];
      inner = lumbrel_core::disk::saturating_add(inner, write);
    }
  }
  out.to_write = listing.bytes_to_write;
  out.name = manifest.name;
  out.partial = manifest.partial;
  // Reads the tree and the manifest, so it has to come before both are moved away below;
  // `manifest` is a reference into `listing`.
  out.top = tree::list_folder_children(manifest, std::nullopt, tree.get());
  out.tree = std::move(tree);
  out.folder = std::move(listing.folder);
  out.saved_as = std::move(listing.named_files);
  out.manifest = std::make_shared<const lumbrel_core::manifest::Manifest>(std::move(listing.manifest));
  return out;
}

asio::awaitable<std::expected<PreviewListing, lumbrel_core::errors::DownloadError>> run_blocking_listing(
    const lumbrel_core::transport::quay::fetcher::Fetcher& fetcher,
    std::shared_ptr<lumbrel_core::store::StateStore> store, const lumbrel_core::ticket::Ticket& ticket,
    lumbrel_core::link_listing::ListingFolder where) {
  auto listing = co_await lumbrel_core::link_listing::fetch_link_listing(fetcher, ticket, std::move(store),
                                                                         std::move(where));
  if (!listing) co_return std::unexpected(std::move(listing.error()));
  co_return preview_listing_of(std::move(*listing));
}

asio::awaitable<ListingAttempt> listing_within(const lumbrel_core::transport::quay::fetcher::Fetcher& fetcher,
                                               std::shared_ptr<lumbrel_core::store::StateStore> store,
                                               const lumbrel_core::ticket::Ticket& ticket,
                                               lumbrel_core::link_listing::ListingFolder where,
                                               std::chrono::nanoseconds limit, holder::ReceiverStop* stop) {
  namespace rt = platform::runtime;
  using lumbrel_core::errors::DownloadError;
  using lumbrel_core::errors::FetchError;
  auto task = rt::spawn(run_blocking_listing(fetcher, std::move(store), ticket, std::move(where)));
  const auto now = rt::Clock::now();
  // Adding a limit longer than the time left before the clock's maximum would overflow, so such a
  // limit becomes the maximum itself.
  const auto deadline = limit > rt::Clock::time_point::max() - now
                            ? rt::Clock::time_point::max()
                            : now + std::chrono::duration_cast<rt::Duration>(limit);
  // Without a stop signal, one that is never given.
  holder::ReceiverStop never;
  auto won = co_await rt::select(rt::on_join(task), rt::on_deadline(deadline),
                                 lumbrel_core::download::events::StopBranch(stop ? *stop : never));
  if (won.index() != 0) {
    // The task refers to the caller's fetcher and ticket. Aborting is not enough: it is also
    // awaited, so that it has let go of them before the caller closes the fetcher.
    task.abort();
    (void)co_await task.wait();
    co_return ListingAttempt{won.index() == 1 ? ListingEnd::timed_out : ListingEnd::stopped, std::nullopt};
  }
  auto joined = std::move(std::get<0>(won));
  // A task that ended without a result counts as `came` with an error, which keeps it apart from a
  // timeout or a stop.
  if (!joined) {
    co_return ListingAttempt{
        ListingEnd::came, ListingOutcome(std::unexpected(DownloadError(FetchError(FetchError::Interrupted{"the listing ended"}))))};
  }
  co_return ListingAttempt{ListingEnd::came, std::move(*joined)};
}

std::expected<BatchFolder, platform::error::IoError> new_batch_folder(const std::filesystem::path& data_dir) {
  const auto previews = data_dir / "previews";
  std::error_code ec;
  std::filesystem::create_directories(previews, ec);
  if (ec) return std::unexpected(platform::error::IoError::from_errno(ec.value()));
  const auto drawn = platform::crypto::random_array<32>();
  const auto name = hex_of(std::span(drawn).first(8));
  BatchFolder batch{previews / name, previews / (name + ".lock"), std::nullopt};
  auto lock = lumbrel_core::locks::try_lock_file(batch.lock_path);
  if (!lock) return std::unexpected(platform::error::IoError(platform::error::IoErrorKind::Other, lock.error().message()));
  // Two layers: the outer one is a failure to try the lock, the inner one is empty when the lock
  // is already held.
  if (!*lock) {
    return std::unexpected(
        platform::error::IoError(platform::error::IoErrorKind::WouldBlock, "a preview's folder is in use"));
  }
  batch.lock = std::move(**lock);
  return batch;
}

void remove_batch_folder(BatchFolder batch) {
  std::error_code ec;
  // The lock is given up last, so the folder stays marked as in use while it is being deleted.
  std::filesystem::remove_all(batch.path, ec);
  std::filesystem::remove(batch.lock_path, ec);
  batch.lock.reset();
}

}  // namespace lumbrel_app::receiving::preview
