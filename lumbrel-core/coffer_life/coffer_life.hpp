// The life of an owned coffer: making one, giving it a new link, removing
// it, and finishing at start-up what an earlier run left half done.
//
// A coffer's identity is an Ed25519 key pair (its public key is the
// CofferId); its signing key, coffer key and node key live in the secret
// store under the coffer's entry names, its row in the state database.
// A new link gives the coffer a new identity with new secrets; the old one
// is recorded as retired and its secrets are deleted once the coffer's drive
// marker names the new identity.
//
// Every operation blocks (file system, database, secret store): run them on
// the blocking pool. Callers serialise work on one coffer through its share
// lock: they hold it around a new link or a removal; `resume_coffer_removals`
// takes it itself. Making a coffer is serialised by "setup.lock".
//
// Every failure leaves the database consistent: a creation or a new link
// changes it in one step, and a removal first marks the coffer so that a
// half-done removal is always found again. A creation or a new link that
// fails takes back the secrets (and the folder) it made.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "lumbrel-core/base/coffer_id.hpp"
#include "lumbrel-core/coffer_life/coffer_life_error.hpp"
#include "lumbrel-core/disk/clock.hpp"
#include "lumbrel-core/errors/setup_error.hpp"
#include "lumbrel-core/keys/device_setup.hpp"
#include "lumbrel-core/keys/key_store.hpp"
#include "lumbrel-core/share/error/share_error.hpp"
#include "lumbrel-core/store/state_store.hpp"
#include "platform/crypto/secret.hpp"

namespace lumbrel_core::coffer_life {

using keys::KeyStore;
using store::OwnedCoffer;
using store::RetiredCoffer;
using store::StateStore;

// An owned coffer's row with its three secrets, so that the caller can start
// serving without reading the secret store again.
using keys::CofferKeys;

// Takes away the drive letter and desktop entries that the desktop side made
// for a coffer's own folder; on failure, its message.
using DriveHook = std::function<std::expected<void, std::string>(const OwnedCoffer&)>;

// The system clock, for callers that have no other.
const disk::Clock& system_clock();

// Makes a coffer: keys, the folder "sent" \ hex, and its row. The name is
// already judged and the device set up. Fails with `SetupError` `Io`,
// `Secret` or `Store`; what it made on the way is taken back.
std::expected<CofferKeys, errors::SetupError> create_owned_coffer(StateStore& store, const KeyStore& key_store,
                                                                  const std::filesystem::path& data_folder,
                                                                  const std::string& name,
                                                                  const disk::Clock& clock = system_clock());

// Gives the coffer a new identity (the old link stops working) and returns
// the new keys. Failures after the new row is in (checking the drive
// marker, deleting the old identity's leftovers) are logged and finished at
// a later start.
std::expected<CofferKeys, CofferLifeError> make_new_link(StateStore& store, const KeyStore& key_store,
                                                         const std::filesystem::path& data_folder,
                                                         const CofferId& coffer_id,
                                                         const disk::Clock& clock = system_clock());

// Marks the coffer as being removed, then `remove_coffer_files`. `NotFound`
// when no coffer that is not being removed has this id.
std::expected<void, CofferLifeError> remove_owned_coffer(StateStore& store, const KeyStore& key_store,
                                                         const std::filesystem::path& data_folder,
                                                         const CofferId& coffer_id, const DriveHook& hook);

// The steps of a removal after the mark, stopping at the first failure (the
// coffer stays marked, and the next start tries again): the folder (the
// drive hook and the marker for a coffer with a folder of its own, which is
// never deleted; an empty "sent" folder otherwise), the secrets, the cache,
// the row.
std::expected<void, CofferLifeError> remove_coffer_files(StateStore& store, const KeyStore& key_store,
                                                         const std::filesystem::path& data_folder,
                                                         const OwnedCoffer& row, const DriveHook& hook);

// Deletes data folder \ "cache" \ hex with everything in it; a missing one is fine.
std::expected<void, CofferLifeError> remove_coffer_cache(const std::filesystem::path& data_folder,
                                                         const CofferId& coffer_id);

// Finishes the removals an earlier run left half done, each under the
// coffer's share lock; a coffer whose lock another program holds is left
// for a later start. The coffers that failed again, with their errors.
std::expected<std::vector<std::pair<std::string, CofferLifeError>>, CofferLifeError> resume_coffer_removals(
    StateStore& store, const KeyStore& key_store, const std::filesystem::path& data_folder, const DriveHook& hook);

// Whether the coffer's drive marker names its current identity, rewriting a
// marker that names one of the coffer's earlier identities. Always true for
// a coffer without a folder of its own; false when the marker is missing or
// names something else.
std::expected<bool, share::error::ShareError> refresh_drive_marker(const OwnedCoffer& row,
                                                                   std::span<const RetiredCoffer> retired,
                                                                   std::span<const OwnedCoffer> owned);

// Deletes a retired identity's secrets, cache folder and retired record.
std::expected<void, CofferLifeError> delete_old_link_leftovers(StateStore& store, const KeyStore& key_store,
                                                               const std::filesystem::path& data_folder,
                                                               const CofferId& retired_id);

// At start-up: cleans up every retired identity whose coffer's marker is in
// order (or whose coffer is gone). The failures, labelled "{name}'s old
// link" or "a removed coffer's old link".
std::expected<std::vector<std::pair<std::string, CofferLifeError>>, CofferLifeError> finish_old_links(
    StateStore& store, const KeyStore& key_store, const std::filesystem::path& data_folder);

}  // namespace lumbrel_core::coffer_life
