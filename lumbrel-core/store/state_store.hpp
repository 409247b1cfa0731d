// StateStore: the state database as every other module sees it. One operation
// per question or change; each is a complete unit of work that blocks on the
// database, so callers run it on the blocking pool, never on async workers.
//
// Thread-safe: an implementation serialises its operations behind one lock,
// the innermost lock of the program. Code handed to an operation (the walk of
// for_each_owned_file, the decision of put_space_claim) runs under that lock:
// it must be quick and must not call the store.
//
// Held through a shared handle (std::shared_ptr<StateStore>).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lumbrel-core/errors/store_error.hpp"
#include "lumbrel-core/store/rows.hpp"

namespace lumbrel_core::store {

using errors::StoreError;
template <class T>
using StoreResult = std::expected<T, StoreError>;

// Called with each owned file; answers true to stop the walk.
using OwnedFileVisitor = std::function<bool(const OwnedFile&)>;
// Given the current claims, answers the claims to write.
using DecideClaims = std::function<std::vector<SpaceClaim>(std::span<const SpaceClaim>)>;

class StateStore {
 public:
  virtual ~StateStore() = default;

  virtual StoreResult<std::optional<Device>> get_device() = 0;
  virtual StoreResult<void> insert_device(const Device& device) = 0;
  virtual StoreResult<void> insert_owned_coffer(const OwnedCoffer& coffer) = 0;
  virtual StoreResult<std::optional<OwnedCoffer>> get_owned_coffer(const CofferId& id) = 0;
  virtual StoreResult<std::vector<OwnedCoffer>> list_owned_coffers() = 0;
  virtual StoreResult<void> set_root_path(const CofferId& id, const std::filesystem::path& path) = 0;
  virtual StoreResult<void> set_drive_letter(const CofferId& id, std::optional<char> letter) = 0;
  virtual StoreResult<void> save_signed_record(const SignedManifestRecord& record, bool latest_partial) = 0;
  virtual StoreResult<std::vector<OwnedFile>> list_owned_files(const CofferId& id) = 0;
  virtual StoreResult<void> for_each_owned_file(const CofferId& id, const OwnedFileVisitor& visit) = 0;
  virtual StoreResult<void> upsert_owned_file(const CofferId& id, std::span<const OwnedFile> files) = 0;
  virtual StoreResult<void> delete_owned_file(const CofferId& id, std::span<const std::string> paths) = 0;
  virtual StoreResult<void> prune_owned_files(const CofferId& id, std::span<const std::string> keep) = 0;
  virtual StoreResult<std::vector<OwnedCoffer>> list_removing_owned_coffers() = 0;
  virtual StoreResult<void> set_removing(const CofferId& id) = 0;
  virtual StoreResult<void> delete_owned_coffer(const CofferId& id) = 0;
  virtual StoreResult<void> rename_owned_coffer(const CofferId& id, const std::string& name) = 0;
  virtual StoreResult<void> set_sharing_wanted(const CofferId& id, bool wanted) = 0;
  virtual StoreResult<void> set_image_path(const CofferId& id, const std::filesystem::path& path) = 0;
  virtual StoreResult<void> retire_and_replace_coffer(const CofferId& old_id, const OwnedCoffer& replacement,
                                                      std::uint64_t retired_at_ms) = 0;
  virtual StoreResult<std::vector<RetiredCoffer>> list_retired_coffers() = 0;
  virtual StoreResult<void> delete_retired_coffer(const CofferId& id) = 0;
  virtual StoreResult<void> add_linked_entry(const CofferId& id, const LinkedEntry& entry) = 0;
  virtual StoreResult<std::vector<LinkedEntry>> list_linked_entries(const CofferId& id) = 0;
  virtual StoreResult<void> remove_linked_entry(const CofferId& id, const std::string& name) = 0;
  virtual StoreResult<std::vector<SpaceClaim>> list_space_claims() = 0;
  virtual StoreResult<std::vector<SpaceClaim>> put_space_claim(const DecideClaims& decide) = 0;
  virtual StoreResult<void> set_space_claim_bytes(const CofferId& id, ClaimKind kind, std::uint64_t bytes) = 0;
  virtual StoreResult<void> delete_space_claim(const CofferId& id, ClaimKind kind) = 0;
  virtual StoreResult<void> insert_joined_coffer(const JoinedCoffer& coffer) = 0;
  virtual StoreResult<std::optional<JoinedCoffer>> get_joined_coffer(const CofferId& id) = 0;
  virtual StoreResult<std::vector<JoinedCoffer>> list_joined_coffers() = 0;
  virtual StoreResult<void> set_output_dir(const CofferId& id, const std::filesystem::path& dir) = 0;
  virtual StoreResult<void> update_joined_coffer(const CofferId& id, const JoinedChange& change) = 0;
  virtual StoreResult<std::vector<JoinedCoffer>> list_forgetting_joined_coffers() = 0;
  virtual StoreResult<void> delete_joined_coffer(const CofferId& id) = 0;
  virtual StoreResult<void> set_completed(const CofferId& id, const CompletedVersion& version) = 0;
  virtual StoreResult<std::vector<DownloadedFile>> list_downloaded_files(const CofferId& id) = 0;
  virtual StoreResult<void> record_downloaded_file(const CofferId& id, std::span<const DownloadedFile> files) = 0;
  virtual StoreResult<void> record_downloaded_file_again(const CofferId& id, const DownloadedFile& file) = 0;
  // Placing rows: written before files are moved into place; recording a
  // file's row removes the placing row at its place in the same transaction.
  virtual StoreResult<void> record_placing_files(const CofferId& id, std::span<const PlacingFile> files) = 0;
  virtual StoreResult<std::vector<PlacingFile>> list_placing_files(const CofferId& id) = 0;
  // Records `found` and removes every placing row of the coffer, in one transaction.
  virtual StoreResult<void> settle_placing_files(const CofferId& id, std::span<const DownloadedFile> found) = 0;
  virtual StoreResult<std::vector<std::string>> list_left_out(const CofferId& id) = 0;
  virtual StoreResult<void> set_left_out(const CofferId& id, std::span<const std::string> names) = 0;
  virtual StoreResult<bool> has_downloaded_path(const CofferId& id, const std::string& path) = 0;
  // Removes the rows of `paths` (those that are there), in one transaction.
  virtual StoreResult<void> delete_downloaded_file(const CofferId& id, std::span<const std::string> paths) = 0;
  virtual StoreResult<std::vector<DownloadedFile>> list_files_saved_elsewhere(const CofferId& id) = 0;
  virtual StoreResult<std::optional<RecordFloor>> get_record_floor(const CofferId& id) = 0;
  virtual StoreResult<void> raise_record_floor(const ManifestRecord& record) = 0;
  virtual StoreResult<ReportOutcome> save_reader_report(const CofferId& id, const ReaderId& reader,
                                                        const ReaderReport& report, std::uint64_t now_ms,
                                                        const ReaderAdmission& admission) = 0;
  virtual StoreResult<std::vector<StoredReaderReport>> list_reader_reports(const CofferId& id,
                                                                           std::uint64_t now_ms) = 0;
  virtual StoreResult<void> hide_reader(const CofferId& id, const ReaderId& reader) = 0;
  virtual StoreResult<void> hide_all_readers(const CofferId& id) = 0;
  virtual StoreResult<std::optional<std::string>> get_receiver_name() = 0;
  virtual StoreResult<void> set_receiver_name(const std::optional<std::string>& name) = 0;
  virtual StoreResult<void> use_protected_keychain(bool old_keys_left) = 0;
  virtual StoreResult<bool> get_old_keys_left() = 0;
  virtual StoreResult<bool> get_local_network_explained() = 0;
  // Answers whether a device row was changed (false before set-up).
  virtual StoreResult<bool> set_local_network_explained() = 0;
  virtual StoreResult<std::uint64_t> next_report_counter(const CofferId& id, std::uint64_t now_ms) = 0;
  virtual StoreResult<Settings> get_settings() = 0;
  virtual StoreResult<void> put_settings(const Settings& settings) = 0;
  virtual StoreResult<void> add_waiting_link(const CofferId& id, std::uint64_t added_at_ms) = 0;
  virtual StoreResult<std::vector<WaitingLink>> list_waiting_links() = 0;
  virtual StoreResult<void> delete_waiting_link(const CofferId& id) = 0;

 protected:
  StateStore() = default;
  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;
};

}  // namespace lumbrel_core::store
