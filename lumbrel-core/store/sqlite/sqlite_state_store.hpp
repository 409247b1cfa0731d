// SqliteStateStore: the StateStore on one SQLite connection behind one mutex.
//
// Every operation takes the mutex for its whole body (the innermost lock of
// the program), runs its checks, then its statements in one of three forms:
// a read, a single write, or a "BEGIN IMMEDIATE" transaction that rolls back
// on any failure (also when the operation ends by an exception). Another
// process on the same file is held off by SQLite's locks and the 5 s busy
// timeout.
#pragma once

#include <mutex>

#include "lumbrel-core/store/state_store.hpp"
#include "platform/sqlite/connection.hpp"

namespace lumbrel_core::store::sqlite {

// Neither copied nor moved, as the base forbids copies and the mutex cannot move, so threads share
// one object through a pointer.
class SqliteStateStore final : public StateStore {
 public:
  // Takes a connection that is open and migrated.
  explicit SqliteStateStore(platform::sqlite::Connection conn) : conn_(std::move(conn)) {}

  // See close.hpp.
  void close_at_exit();

  StoreResult<std::optional<Device>> get_device() override;
  StoreResult<void> insert_device(const Device& device) override;
  StoreResult<void> insert_owned_coffer(const OwnedCoffer& coffer) override;
  StoreResult<std::optional<OwnedCoffer>> get_owned_coffer(const CofferId& id) override;
  StoreResult<std::vector<OwnedCoffer>> list_owned_coffers() override;
  StoreResult<void> set_root_path(const CofferId& id, const std::filesystem::path& path) override;
  StoreResult<void> set_drive_letter(const CofferId& id, std::optional<char> letter) override;
  StoreResult<void> save_signed_record(const SignedManifestRecord& record, bool latest_partial) override;
  StoreResult<std::vector<OwnedFile>> list_owned_files(const CofferId& id) override;
  StoreResult<void> for_each_owned_file(const CofferId& id, const OwnedFileVisitor& visit) override;
  StoreResult<void> upsert_owned_file(const CofferId& id, std::span<const OwnedFile> files) override;
  StoreResult<void> delete_owned_file(const CofferId& id, std::span<const std::string> paths) override;
  StoreResult<void> prune_owned_files(const CofferId& id, std::span<const std::string> keep) override;
  StoreResult<std::vector<OwnedCoffer>> list_removing_owned_coffers() override;
  // From here on add_linked_entry answers CofferNotFound for this id, as it does for an id without
  // a coffer.
  StoreResult<void> set_removing(const CofferId& id) override;
  StoreResult<void> delete_owned_coffer(const CofferId& id) override;
  StoreResult<void> rename_owned_coffer(const CofferId& id, const std::string& name) override;
  StoreResult<void> set_sharing_wanted(const CofferId& id, bool wanted) override;
  StoreResult<void> set_image_path(const CofferId& id, const std::filesystem::path& path) override;
  StoreResult<void> retire_and_replace_coffer(const CofferId& old_id, const OwnedCoffer& replacement, std::uint64_t retired_at_ms) override;
  StoreResult<std::vector<RetiredCoffer>> list_retired_coffers() override;
  StoreResult<void> delete_retired_coffer(const CofferId& id) override;
  // The name must be one path component: not empty, not . or .., and without a slash, backslash or
  // NUL. The path must be absolute. Only a folder may stand at the top, only one, and only in a
  // coffer without its own folder. A name already in use is refused, not replaced.
  StoreResult<void> add_linked_entry(const CofferId& id, const LinkedEntry& entry) override;
  // Ordered by name; an id with no coffer gives an empty list, not an error.
  StoreResult<std::vector<LinkedEntry>> list_linked_entries(const CofferId& id) override;
  // Also forgets the owned files at the name and below it: docs takes docs and docs/x but not
  // docs2/x. Unlike with claims and waiting links, a missing name is an error, and the folder at
  // the top cannot be removed this way.
  StoreResult<void> remove_linked_entry(const CofferId& id, const std::string& name) override;
  // Ordered by coffer id, then by the stored text of the kind. Rows of an unknown kind are left
  // out with a warning, so the list can be shorter than the table.
  StoreResult<std::vector<SpaceClaim>> list_space_claims() override;
  // Inserts or replaces by coffer and kind. A claim the decision leaves out is kept, so
  // delete_space_claim is the way to drop one. The answer is the decision as given, not the table:
  // two claims for one coffer and kind are both returned but leave one row.
  StoreResult<std::vector<SpaceClaim>> put_space_claim(const DecideClaims& decide) override;
  // Changes an existing claim and never adds one: without a match the call succeeds and does
  // nothing. Sizes above 9223372036854775807 are refused.
  StoreResult<void> set_space_claim_bytes(const CofferId& id, ClaimKind kind, std::uint64_t bytes) override;
  StoreResult<void> delete_space_claim(const CofferId& id, ClaimKind kind) override;
  // Also ends the wait for this id: its waiting link is gone afterwards.
  StoreResult<void> insert_joined_coffer(const JoinedCoffer& coffer) override;
  StoreResult<std::optional<JoinedCoffer>> get_joined_coffer(const CofferId& id) override;
  StoreResult<std::vector<JoinedCoffer>> list_joined_coffers() override;
  StoreResult<void> set_output_dir(const CofferId& id, const std::filesystem::path& dir) override;
  StoreResult<void> update_joined_coffer(const CofferId& id, const JoinedChange& change) override;
  StoreResult<std::vector<JoinedCoffer>> list_forgetting_joined_coffers() override;
  StoreResult<void> delete_joined_coffer(const CofferId& id) override;
  StoreResult<void> set_completed(const CofferId& id, const CompletedVersion& version) override;
  StoreResult<std::vector<DownloadedFile>> list_downloaded_files(const CofferId& id) override;
  StoreResult<void> record_downloaded_file(const CofferId& id, std::span<const DownloadedFile> files) override;
  StoreResult<void> record_downloaded_file_again(const CofferId& id, const DownloadedFile& file) override;
  StoreResult<void> record_placing_files(const CofferId& id, std::span<const PlacingFile> files) override;
  StoreResult<std::vector<PlacingFile>> list_placing_files(const CofferId& id) override;
  StoreResult<void> settle_placing_files(const CofferId& id, std::span<const DownloadedFile> found) override;
  StoreResult<std::vector<std::string>> list_left_out(const CofferId& id) override;
  StoreResult<void> set_left_out(const CofferId& id, std::span<const std::string> names) override;
  StoreResult<bool> has_downloaded_path(const CofferId& id, const std::string& path) override;
  StoreResult<void> delete_downloaded_file(const CofferId& id, std::span<const std::string> paths) override;
  StoreResult<std::vector<DownloadedFile>> list_files_saved_elsewhere(const CofferId& id) override;
  StoreResult<std::optional<RecordFloor>> get_record_floor(const CofferId& id) override;
  StoreResult<void> raise_record_floor(const ManifestRecord& record) override;
  StoreResult<ReportOutcome> save_reader_report(const CofferId& id, const ReaderId& reader, const ReaderReport& report, std::uint64_t now_ms, const ReaderAdmission& admission) override;
  StoreResult<std::vector<StoredReaderReport>> list_reader_reports(const CofferId& id, std::uint64_t now_ms) override;
  StoreResult<void> hide_reader(const CofferId& id, const ReaderId& reader) override;
  StoreResult<void> hide_all_readers(const CofferId& id) override;
  StoreResult<std::optional<std::string>> get_receiver_name() override;
  StoreResult<void> set_receiver_name(const std::optional<std::string>& name) override;
  StoreResult<void> use_protected_keychain(bool old_keys_left) override;
  StoreResult<bool> get_old_keys_left() override;
  StoreResult<bool> get_local_network_explained() override;
  StoreResult<bool> set_local_network_explained() override;
  StoreResult<std::uint64_t> next_report_counter(const CofferId& id, std::uint64_t now_ms) override;
  StoreResult<Settings> get_settings() override;
  StoreResult<void> put_settings(const Settings& settings) override;
  // An id that already waits is refused and keeps its first time: adding 20 and then 30 leaves 20.
  // A joined coffer is refused too, even while it is being forgotten.
  StoreResult<void> add_waiting_link(const CofferId& id, std::uint64_t added_at_ms) override;
  // Ordered by time, then by id. One invalid id fails the whole call.
  StoreResult<std::vector<WaitingLink>> list_waiting_links() override;
  StoreResult<void> delete_waiting_link(const CofferId& id) override;

 private:
  // Not recursive: an operation that called another one on this object would lock it twice on the
  // same thread, so shared steps belong in helpers that take the connection, as read_space_claims
  // does.
  std::mutex mutex_;
  // An open transaction belongs to the connection and not to a thread, so a statement run without
  // the lock could land inside another operation's transaction and be rolled back with it.
  platform::sqlite::Connection conn_;
};

}  // namespace lumbrel_core::store::sqlite
