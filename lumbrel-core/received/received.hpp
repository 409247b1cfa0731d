// Forgetting a received coffer: its secrets (the saved link and the reader
// key), its receiving state in the data folder, its rows in the state
// database and the received mark in its folder all go; the received files
// stay where they are and are simply no longer followed.
//
// Two phases, so that an interruption can be finished later: the row is
// first marked as being forgotten, which hides it from every other use, and
// only then are its parts removed, the row last. Every step can be repeated,
// so a forget cut anywhere is finished by the next attempt or at start-up.
//
// Blocking (secret store, file system, database): run on the blocking pool.
// The caller of `forget_received_coffer_state` holds the coffer's download
// lock; `forget_received_coffers` takes each coffer's lock itself.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "lumbrel-core/base/coffer_id.hpp"
#include "lumbrel-core/checks/receive_error.hpp"
#include "lumbrel-core/keys/key_store.hpp"
#include "lumbrel-core/store/state_store.hpp"

namespace lumbrel_core::received {

// data folder / "joined" / the coffer id's 64 hex digits.
std::filesystem::path joined_coffer_dir(const std::filesystem::path& data_folder, const CofferId& coffer_id);

// Marks the coffer as being forgotten (or finds it marked by an earlier,
// interrupted forget), then removes it.
std::expected<void, checks::ReceiveError> forget_received_coffer_state(store::StateStore& store,
                                                                       const keys::KeyStore& keys,
                                                                       const std::filesystem::path& data_folder,
                                                                       const CofferId& coffer_id);

// Removes a coffer already marked: secrets, state folder, rows, then its mark.
std::expected<void, checks::ReceiveError> forget_joined_coffer(store::StateStore& store, const keys::KeyStore& keys,
                                                               const std::filesystem::path& data_folder,
                                                               const CofferId& coffer_id);

// Finishes every forget an earlier run left half done; a coffer whose
// download lock another program holds is left to it. The failures, by the
// coffer's shown name.
using ForgetFailures = std::vector<std::pair<std::string, checks::ReceiveError>>;
std::expected<ForgetFailures, checks::ReceiveError> forget_received_coffers(store::StateStore& store,
                                                                            const keys::KeyStore& keys,
                                                                            const std::filesystem::path& data_folder);

}  // namespace lumbrel_core::received
