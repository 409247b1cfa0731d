/*
 * Removes a received coffer in an order that a later call can repeat. A forget marks the row,
 * deletes the secrets and the state folder, and deletes the row after them, because the marked row
 * is how a later run finds unfinished work. The direct call marks and removes one coffer; the
 * start-up sweep takes the marked rows and runs the same removal under each coffer's lock.
 */
#include "lumbrel-core/received/received.hpp"

#include <algorithm>
#include <system_error>

#include "lumbrel-core/download/files/marks.hpp"
#include "lumbrel-core/download/paths/paths.hpp"
#include "lumbrel-core/locks/data_folder.hpp"
#include "lumbrel-core/locks/lock_files.hpp"

namespace lumbrel_core::received {

namespace fs = std::filesystem;
using checks::ReceiveError;
using errors::StoreError;

fs::path joined_coffer_dir(const fs::path& data_folder, const CofferId& coffer_id) {
  return data_folder / "joined" / coffer_id.to_hex();
}

std::expected<void, ReceiveError> forget_received_coffer_state(store::StateStore& store, const keys::KeyStore& keys,
                                                               const fs::path& data_folder,
                                                               const CofferId& coffer_id) {
  auto marked = store.update_joined_coffer(coffer_id, store::JoinedChange{store::JoinedChange::Forget{}});
  if (!marked) {
    if (!marked.error().is<StoreError::CofferNotFound>()) return std::unexpected(ReceiveError(std::move(marked.error())));
    // Not found among the ordinary rows: an earlier forget may have marked it.
    auto forgetting = store.list_forgetting_joined_coffers();
    if (!forgetting) return std::unexpected(ReceiveError(std::move(forgetting.error())));
    const bool earlier = std::ranges::any_of(*forgetting, [&](const auto& row) { return row.coffer_id == coffer_id; });
    // Neither an ordinary nor a marked row: the first not-found error goes back, still intact
    // since only the returning branch above moves from it.
    if (!earlier) return std::unexpected(ReceiveError(std::move(marked.error())));
  }
  return forget_joined_coffer(store, keys, data_folder, coffer_id);
}

std::expected<void, ReceiveError> forget_joined_coffer(store::StateStore& store, const keys::KeyStore& keys,
                                                       const fs::path& data_folder, const CofferId& coffer_id) {
  // The output folder is read now, because the row that holds it is gone by the time the mark is
  // removed.
  auto forgetting = store.list_forgetting_joined_coffers();
  if (!forgetting) return std::unexpected(ReceiveError(std::move(forgetting.error())));
  std::optional<fs::path> folder;
  for (const auto& row : *forgetting) {
    if (row.coffer_id == coffer_id) folder = row.output_dir;
  }
  // The first failure ends the call with the row still marked, so the next attempt starts again
  // from here.
  for (const auto& name : {keys::SecretName::ticket(coffer_id), keys::SecretName::reader_key(coffer_id)}) {
    if (auto deleted = keys.delete_(name); !deleted) {
      return std::unexpected(ReceiveError::Secret{std::move(deleted.error())});
    }
  }
  const fs::path state = joined_coffer_dir(data_folder, coffer_id);
  std::error_code ec;
  fs::remove_all(state, ec);
  // A folder already gone counts as removed, or a repeated forget would never reach the row.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(ReceiveError::Io{state, platform::error::IoError::from_errno(ec.value())});
  }
  if (auto deleted = store.delete_joined_coffer(coffer_id); !deleted) {
    return std::unexpected(ReceiveError(std::move(deleted.error())));
  }
  // Nothing is reported from here: with the row deleted, a retry would no longer find the coffer.
  if (folder) download::files::remove_received_mark(*folder, coffer_id);
  return {};
}

std::expected<ForgetFailures, ReceiveError> forget_received_coffers(store::StateStore& store,
                                                                    const keys::KeyStore& keys,
                                                                    const fs::path& data_folder) {
  auto forgetting = store.list_forgetting_joined_coffers();
  if (!forgetting) return std::unexpected(ReceiveError(std::move(forgetting.error())));
  ForgetFailures failures;
  for (const auto& row : *forgetting) {
    std::string name = download::paths::coffer_display_name(row.name, row.coffer_id);
    // Two outcomes besides success: an error means the lock could not be tried and is reported, an
    // empty value that another program holds it. A lock taken lasts to the end of this pass,
    // covering the whole removal.
    auto lock = locks::try_lock_file(locks::download_lock_path(data_folder, row.coffer_id));
    if (!lock) {
      failures.emplace_back(std::move(name), ReceiveError::Lock{std::move(lock.error())});
      continue;
    }
    if (!lock->has_value()) continue;  // another program receives it now: it finishes
    if (auto forgot = forget_joined_coffer(store, keys, data_folder, row.coffer_id); !forgot) {
      failures.emplace_back(std::move(name), std::move(forgot.error()));
    }
  }
  return failures;
}

}  // namespace lumbrel_core::received
