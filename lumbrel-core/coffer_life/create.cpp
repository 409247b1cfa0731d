// Making an owned coffer.
#include <system_error>

#include "lumbrel-core/coffer_life/coffer_life.hpp"
#include "lumbrel-core/coffer_life/identity.hpp"
#include "lumbrel-core/locks/data_folder.hpp"
#include "platform/log/log.hpp"

namespace lumbrel_core::coffer_life {

using errors::SetupError;
using detail::log_target;

// The function-local static is built on the first call, which C++ makes thread-safe, and every
// caller shares that one clock.
const disk::Clock& system_clock() {
  static const disk::SystemClock clock;
  return clock;
}

namespace {

// Takes back what a creation that failed had made: its secrets, and its
// folder when it is still empty. Failures are logged; the creation's own
// error is what the caller sees.
void undo_creation(const KeyStore& key_store, const CofferId& id, const std::filesystem::path& folder) {
  // Needs only the id, so it also fits a store_secrets that stopped partway: the delete is tried
  // for all three names, stored or not.
  detail::take_back_secrets(key_store, id, "the keys of a coffer that could not be made could not be deleted");
  std::error_code ec;
  std::filesystem::remove(folder, ec);  // only ever removes an empty folder
  // A folder that is already gone counts as taken back. One that has gained content makes the
  // remove fail, so it is kept and the warning is logged.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    LOG_WARN(log_target, "the folder of a coffer that could not be made is left",
             {{"path", folder}, {"error", platform::error::IoError::from_errno(ec.value())}});
  }
}

}  // namespace

// The order is folder, secrets, row. The row comes last, so a coffer is listed in the database
// only once its folder and keys exist.
std::expected<CofferKeys, SetupError> create_owned_coffer(StateStore& store, const KeyStore& key_store,
                                                          const std::filesystem::path& data_folder,
                                                          const std::string& name, const disk::Clock& clock) {
  detail::Identity identity = detail::draw_identity();
  const std::filesystem::path folder = locks::sent_folder_path(data_folder, identity.coffer_id);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // No secret has been stored yet, so this return needs no undo. A folder that already exists is
  // not an error here.
  if (ec) {
    return std::unexpected(SetupError(SetupError::Io{folder, platform::error::IoError::from_errno(ec.value())}));
  }
  const std::uint64_t now = clock.now_ms();

  // store_secrets leaves behind what it stored before the failure: when the third secret is
  // refused, two have to be taken back.
  if (auto stored = detail::store_secrets(key_store, identity); !stored) {
    undo_creation(key_store, identity.coffer_id, folder);
    return std::unexpected(SetupError(SetupError::Secret{std::move(stored.error())}));
  }

  OwnedCoffer row;
  row.coffer_id = identity.coffer_id;
  row.name = name;
  row.root_path = folder;
  row.cipher = 1;
  row.last_signed_seq = 0;
  row.created_at_ms = now;
  row.latest_partial = false;
  row.node_id = identity.node_id;
  row.kind = store::CofferKind::App;
  row.sharing_wanted = true;
  // With this false, refresh_drive_marker reports true at once, so a later new link need not wait
  // for a marker.
  row.has_own_folder = false;
  if (auto inserted = store.insert_owned_coffer(row); !inserted) {
    undo_creation(key_store, identity.coffer_id, folder);
    return std::unexpected(SetupError(SetupError::Store{std::move(inserted.error())}));
  }
  return CofferKeys{std::move(row), std::move(identity.signing_key), std::move(identity.coffer_key),
                    std::move(identity.node_key)};
}

}  // namespace lumbrel_core::coffer_life
