// New links, and the clean-up of the identities they retire.
#include <algorithm>

#include "lumbrel-core/coffer_life/coffer_life.hpp"
#include "lumbrel-core/coffer_life/identity.hpp"
#include "lumbrel-core/locks/drive_marker.hpp"
#include "platform/log/log.hpp"

namespace lumbrel_core::coffer_life {

using detail::log_target;

namespace {

// The pointer leads into the caller's span and is good only as long as those rows stay in place.
const OwnedCoffer* find_owned(std::span<const OwnedCoffer> owned, const CofferId& id) {
  auto it = std::ranges::find(owned, id, &OwnedCoffer::coffer_id);
  return it == owned.end() ? nullptr : &*it;
}

// Follows the retired pairs from `start` to the owned coffer that identity
// became, or nullptr when the chain reaches none. A chain takes at most as
// many steps as there are pairs, so a loop in damaged data ends too.
const OwnedCoffer* chain_end(const CofferId& start, std::span<const RetiredCoffer> retired,
                             std::span<const OwnedCoffer> owned) {
  CofferId current = start;
  // With the pairs A to B and B to C, and C owned, a start at A finds B unowned in the first step
  // and returns C's row in the second. With A to B and B to A, two steps pass and the result is
  // null.
  for (std::size_t step = 0; step < retired.size(); ++step) {
    auto pair = std::ranges::find(retired, current, &RetiredCoffer::coffer_id);
    if (pair == retired.end()) return nullptr;
    if (const OwnedCoffer* end = find_owned(owned, pair->replaced_by)) return end;
    current = pair->replaced_by;
  }
  return nullptr;
}

}  // namespace

// True means the coffer's old identities may go: it needs no marker, its marker already names the
// current id, or the marker was just rewritten. False means no marker of a known identity was
// found, so the old ones must be kept. An error means the marker was recognised but could not be
// written.
std::expected<bool, share::error::ShareError> refresh_drive_marker(const OwnedCoffer& row,
                                                                   std::span<const RetiredCoffer> retired,
                                                                   std::span<const OwnedCoffer> owned) {
  if (row.kind == store::CofferKind::Cli || !row.has_own_folder) return true;
  if (locks::drive_marker_matches(row.root_path, row.coffer_id)) return true;
  for (const RetiredCoffer& pair : retired) {
    const OwnedCoffer* end = chain_end(pair.coffer_id, retired, owned);
    // Without this check, a marker left by another coffer's earlier identity would be overwritten
    // with this row's id.
    if (end == nullptr || end->coffer_id != row.coffer_id) continue;
    if (!locks::drive_marker_matches(row.root_path, pair.coffer_id)) continue;
    if (auto written = locks::write_drive_marker(row.root_path, row.coffer_id); !written) {
      return std::unexpected(std::move(written.error()));
    }
    return true;
  }
  return false;
}

// The retired row goes last, because finish_old_links finds its work through that row. After a
// failure at any step the row is still there and the next run starts again from the first secret,
// so it can meet secrets that are already deleted.
std::expected<void, CofferLifeError> delete_old_link_leftovers(StateStore& store, const KeyStore& key_store,
                                                               const std::filesystem::path& data_folder,
                                                               const CofferId& retired_id) {
  for (const keys::SecretName& name : detail::secret_names(retired_id, true)) {
    // Stops at the first failure, unlike take_back_secrets: the retired row stays and brings the
    // rest back later.
    if (auto deleted = key_store.delete_(name); !deleted) return std::unexpected(CofferLifeError(deleted.error()));
  }
  if (auto cache = remove_coffer_cache(data_folder, retired_id); !cache) return cache;
  if (auto gone = store.delete_retired_coffer(retired_id); !gone) {
    return std::unexpected(CofferLifeError(std::move(gone.error())));
  }
  return {};
}

// The call to retire_and_replace_coffer is the turning point. A failure before or in it is
// returned and the old link stays in force. After it the new link is returned whatever happens,
// and problems are only logged.
std::expected<CofferKeys, CofferLifeError> make_new_link(StateStore& store, const KeyStore& key_store,
                                                         const std::filesystem::path& data_folder,
                                                         const CofferId& coffer_id, const disk::Clock& clock) {
  auto old = store.get_owned_coffer(coffer_id);
  if (!old) return std::unexpected(CofferLifeError(std::move(old.error())));
  // The outer level is a query that failed, the inner one a query that found no row; hence the
  // double dereference further down.
  if (!*old) return std::unexpected(CofferLifeError(CofferLifeError::NotFound{}));

  detail::Identity identity = detail::draw_identity();
  // Checked only once `fail` is defined, since a store that stopped partway needs the same
  // take-back.
  auto stored = detail::store_secrets(key_store, identity);

  // Starts from a copy, so name, folder and flags carry over. The new identity has signed nothing
  // yet, so the signing state below is reset.
  OwnedCoffer row = **old;
  row.coffer_id = identity.coffer_id;
  row.node_id = identity.node_id;
  row.last_signed_seq = 0;
  row.latest_record.reset();
  row.latest_partial = false;

  // A failure from here on leaves the database as it was; the new secrets go again.
  auto fail = [&](CofferLifeError error) -> std::expected<CofferKeys, CofferLifeError> {
    detail::take_back_secrets(key_store, identity.coffer_id, "the keys of a failed new link could not be deleted");
    return std::unexpected(std::move(error));
  };
  if (!stored) return fail(CofferLifeError(std::move(stored.error())));
  // The secrets are stored before this call, so a stop between the two leaves spare secrets and
  // not a row without keys.
  if (auto replaced = store.retire_and_replace_coffer(coffer_id, row, clock.now_ms()); !replaced) {
    return fail(CofferLifeError(std::move(replaced.error())));
  }

  // The new link stands; what follows only decides when the old identity's leftovers go.
  constexpr std::string_view marker_waits = "the coffer's marker names its old link until the next start";
  auto retired = store.list_retired_coffers();
  // An empty success to begin with; it is replaced when the retired pairs could be read, and the
  // first branch below handles the case where they could not.
  store::StoreResult<std::vector<OwnedCoffer>> owned = std::vector<OwnedCoffer>{};
  if (retired) owned = store.list_owned_coffers();
  if (!retired) {
    LOG_WARN(log_target, marker_waits, {{"error", retired.error()}});
  } else if (!owned) {
    LOG_WARN(log_target, marker_waits, {{"error", owned.error()}});
  } else if (auto fresh = refresh_drive_marker(row, *retired, *owned); !fresh) {
    LOG_WARN(log_target, marker_waits, {{"error", fresh.error()}});
  } else if (*fresh) {
    // When the refresh gives false, no branch runs and nothing is logged: the old keys and the
    // retired pair wait for finish_old_links. Only the id retired in this call is cleaned here,
    // not earlier ones in its chain.
    if (auto cleaned = delete_old_link_leftovers(store, key_store, data_folder, coffer_id); !cleaned) {
      LOG_WARN(log_target, "the old link's keys are deleted at the next start", {{"error", cleaned.error()}});
    }
  }
  return CofferKeys{std::move(row), std::move(identity.signing_key), std::move(identity.coffer_key),
                    std::move(identity.node_key)};
}

// Fails as a whole only when one of the two lists cannot be read. Trouble with a single coffer is
// collected under a label and the others go on. An empty result means nothing failed, though some
// identities may still be waiting for their marker.
std::expected<std::vector<std::pair<std::string, CofferLifeError>>, CofferLifeError> finish_old_links(
    StateStore& store, const KeyStore& key_store, const std::filesystem::path& data_folder) {
  auto retired = store.list_retired_coffers();
  if (!retired) return std::unexpected(CofferLifeError(std::move(retired.error())));
  auto owned = store.list_owned_coffers();
  if (!owned) return std::unexpected(CofferLifeError(std::move(owned.error())));

  std::vector<std::pair<std::string, CofferLifeError>> failures;
  std::vector<CofferId> confirmed;
  // All markers are dealt with before any cleaning, as the second loop decides by `confirmed`. A
  // coffer whose marker could not be written is reported and left out, which keeps its old keys.
  for (const OwnedCoffer& coffer : *owned) {
    auto fresh = refresh_drive_marker(coffer, *retired, *owned);
    if (!fresh) {
      failures.emplace_back(coffer.name, CofferLifeError(std::move(fresh.error())));
    } else if (*fresh) {
      confirmed.push_back(coffer.coffer_id);
    }
  }
  for (const RetiredCoffer& pair : *retired) {
    const OwnedCoffer* became = chain_end(pair.coffer_id, *retired, *owned);
    // A null `became` means the chain ends at no owned coffer, so there is no marker to wait for
    // and the leftovers go now. The chains are walked over the lists read at the top, so with A to
    // B and B to C, deleting A's row in the store does not disturb the walk from B.
    if (became != nullptr && std::ranges::find(confirmed, became->coffer_id) == confirmed.end()) continue;
    if (auto cleaned = delete_old_link_leftovers(store, key_store, data_folder, pair.coffer_id); !cleaned) {
      failures.emplace_back(became != nullptr ? became->name + "'s old link" : "a removed coffer's old link",
                            std::move(cleaned.error()));
    }
  }
  return failures;
}

}  // namespace lumbrel_core::coffer_life
