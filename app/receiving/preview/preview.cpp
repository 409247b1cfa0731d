/*
 * Answers a pasted link in steps ordered from cheap to costly, a number of which can end it early.
 * The link is parsed, the store is asked whether the coffer is known, and a folder is proposed
 * before any networking starts. Then a fetcher is opened in a fresh batch folder, the listing is
 * fetched within the limit, and fetcher and folder are cleared away before the outcome is looked
 * at. Last, the free room is worked out, the manifest and tree are kept for the later choices, and
 * the view is filled in. Store and disk work goes through `state::blocking`, with what it needs
 * captured by value.
 */
#include "app/receiving/preview/preview.hpp"

#include "app/desktop/folders.hpp"
#include "app/local_network/local_network.hpp"
#include "app/receiving/backoff/backoff.hpp"
#include "app/receiving/holder/holder.hpp"
#include "app/receiving/list/saved_as.hpp"
#include "app/receiving/preview/listing.hpp"
#include "app/receiving/words/stop_reason.hpp"
#include "app/relays/relays.hpp"
#include "app/state/app_state.hpp"
#include "app/words/words.hpp"
#include "lumbrel-core/checks/receive_checks.hpp"
#include "lumbrel-core/disk/disk_probe.hpp"
#include "lumbrel-core/space/ledger.hpp"
#include "lumbrel-core/ticket/ticket.hpp"
#include "platform/log/log.hpp"

namespace lumbrel_app::receiving::preview {

namespace {

namespace app_words = lumbrel_app::words;
namespace fetcher_ns = lumbrel_core::transport::quay::fetcher;
using error::AppError;
using lumbrel_core::checks::ReceiveError;
using lumbrel_core::errors::DownloadError;

// An empty `known` means the sender has to be asked. `recorded` is the output folder from the
// coffer's row in the store, if it has one.
struct KnownCheck {
  std::optional<tree::link_preview::Known> known;
  std::optional<std::filesystem::path> recorded;
};

std::expected<KnownCheck, AppError> check_known(lumbrel_core::store::StateStore& store,
                                                const lumbrel_core::base::CofferId& id) {
  KnownCheck out;
  // Three of the check's refusals are answers for the window rather than errors; the rest go back
  // as an `AppError`.
  if (auto ok = lumbrel_core::checks::check_not_own_coffer(store, id, false); !ok) {
    const auto& e = ok.error();
    if (const auto* own = e.get_if<ReceiveError::OwnCoffer>()) {
      out.known = tree::link_preview::Known{"own", id, own->name};
    } else if (const auto* got = e.get_if<ReceiveError::AlreadyReceived>()) {
      out.known = tree::link_preview::Known{"received", id, got->name};
    } else if (e.get_if<ReceiveError::Waiting>()) {
      out.known = tree::link_preview::Known{"waiting", id, ""};
    } else {
      return std::unexpected(AppError(e));
    }
  }
  auto row = store.get_joined_coffer(id);
  if (!row) return std::unexpected(AppError(std::move(row.error())));
  // Having no row is no error: `recorded` stays empty, and the view then mentions no earlier
  // folder.
  if (*row) out.recorded = (*row)->output_dir;
  return out;
}

}  // namespace

asio::awaitable<std::expected<tree::LinkPreview, std::string>> preview_received_link(
    platform::shell::AppHandle app, std::string text, std::optional<std::filesystem::path> parent,
    std::chrono::nanoseconds limit) {
  auto parsed = lumbrel_core::ticket::parse_ticket(text);
  if (!parsed) co_return std::unexpected(std::string(link_not_whole));
  const auto ticket = std::move(*parsed);
  const auto id = ticket.coffer_id;
  auto& st = app.state<state::AppState>();

  auto check = [store = st.store, id] { return check_known(*store, id); };
  auto known = state::flatten(co_await state::blocking(std::move(check)));
  if (!known) co_return std::unexpected(app_words::receive_error_words(known.error()));
  if (known->known) co_return tree::LinkPreview(std::move(*known->known));
  const auto recorded = known->recorded;

  // The proposed folder first: without one, nothing needs the network.
  auto proposed = desktop::default_receive_folder(parent);
  if (!proposed) co_return std::unexpected(std::string(desktop::no_home_for_receiving));
  const auto folder = proposed->folder;

  auto make_batch = [data_dir = st.data_dir] { return new_batch_folder(data_dir); };
  auto batch = co_await state::blocking(std::move(make_batch));
  // Either the blocking call itself failed or `new_batch_folder` did; both are logged with their
  // own text and shown with the same words.
  if (!batch || !*batch) {
    const auto why = !batch ? batch.error().full_text() : batch->error().message();
    LOG_WARN(log_target, "a preview's networking", {{"error", why}});
    co_return std::unexpected(std::string(network_not_started));
  }
  // Moves the batch out, so it can run once. Both ways on from here call it a single time: after a
  // failed open, or after the fetcher is closed.
  auto remove_batch = [&]() -> asio::awaitable<void> {
    auto work = [b = std::move(**batch)]() mutable { remove_batch_folder(std::move(b)); };
    (void)co_await state::blocking(std::move(work));
  };

  const auto relay_choice = co_await relays::relay_choice(st);
  const auto settings = relays::receiving_settings(relay_choice);
  co_await local_network::wait_local_network_step(st);
  auto fetcher = co_await fetcher_ns::open_fetcher((*batch)->path, settings);
  if (!fetcher) {
    LOG_WARN(log_target, "a preview's networking", {{"error", fetcher.error().message()}});
    co_await remove_batch();
    co_return std::unexpected(std::string(network_not_started));
  }

  lumbrel_core::link_listing::ListingFolder where{folder, folder, false};
  // No stop is passed, so this ends with an outcome or at the limit. The fetcher was opened on the
  // batch folder's path, which is why it is closed before that folder is removed.
  auto attempt = co_await listing_within(*fetcher, st.store, ticket, std::move(where), limit);
  (void)co_await fetcher_ns::fetcher_close(std::move(*fetcher), false);
  co_await remove_batch();

  // Running out of time is reported as the sender being away, not as an error.
  if (attempt.end != ListingEnd::came) co_return tree::LinkPreview(tree::link_preview::SenderAway{});
  auto& outcome = attempt.outcome;
  if (!*outcome) {
    const auto& e = outcome->error();
    // The backoff rules decide whether an error means an absent sender. Those give the same answer
    // as a timeout; others end the preview with words for the reason.
    auto next = backoff::backoff_after_error(e, std::nullopt, {});
    if (next && std::holds_alternative<backoff::wait_reason::SenderAway>(next->reason)) {
      co_return tree::LinkPreview(tree::link_preview::SenderAway{});
    }
    co_return std::unexpected(stop_reason_words(e, status::StopAdvice::LookAgain));
  }
  auto listing = std::move(**outcome);

  // The proposed folder may not exist yet, so the room is measured at its nearest existing
  // ancestor.
  auto room = [store = st.store, data_dir = st.data_dir, folder] {
    const lumbrel_core::disk::SystemDisks disks;
    return lumbrel_core::space::free_room_for_folder(disks, *store, data_dir,
                                                      lumbrel_core::disk::nearest_existing_ancestor(folder),
                                                      std::nullopt);
  };
  auto left = co_await state::blocking(std::move(room));
  if (!left) co_return std::unexpected(app_words::receive_error_words(left.error()));
  if (!*left) co_return std::unexpected(app_words::receive_error_words(AppError(left->error())));

  // Reached once the room is known, so a preview that fails before this leaves what was kept
  // earlier untouched. The manifest and tree are shared pointers, so the holder shares them with
  // `listing`.
  holder::receivers_of(app).keep_preview({listing.manifest, listing.tree});

  tree::PreviewView view;
  view.name = listing.name;
  view.partial = listing.partial;
  view.entries = tree::collect_preview_rows(std::move(listing.top));
  view.total = listing.total;
  view.to_write = listing.to_write;
  view.folder = folder;
  // At most one of the two fields is set. Paths are compared by their components without asking
  // the disk, so "/a/b" and "/a/./b" count as different folders.
  view.earlier = recorded && *recorded == folder;
  if (recorded && *recorded != folder) view.earlier_elsewhere = *recorded;
  view.left = **left;
  view.saved_as = list::saved_as_lines(listing.saved_as);
  co_return tree::LinkPreview(tree::link_preview::Seen{std::move(view)});
}

}  // namespace lumbrel_app::receiving::preview
