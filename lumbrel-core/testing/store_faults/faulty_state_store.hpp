// FaultyStateStore: a StateStore that passes every operation to another one
// (the real SQLite store in a temporary folder, usually) and fails the ones a
// test names, to reach the error paths of code that uses the store.
//
//   auto store = std::make_shared<FaultyStateStore>(real_store);
//   store->fail("set_removing", StoreError::Sqlite{{5, 5, "database is locked"}});
//
// Subclasses may override single operations to stand in for ones the target
// does not offer. Thread-safe as its target is.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lumbrel-core/store/state_store.hpp"

namespace lumbrel_core::testing::store_faults {

using store::StoreError;
using store::StoreResult;
using namespace lumbrel_core::store;  // the row types, for the overrides below

// Code under test holds a StateStore, so it meets an injected error through the same StoreResult
// as a real one and needs no change. Faults and counts are kept under the operation's name: the
// string given to fail and calls is the method's own name, whose spelling the compiler cannot
// check. take_fault is the shared step that counts a call and says whether it is to fail; target()
// is the way to the real store.
class FaultyStateStore : public store::StateStore {
 public:
  // Shares ownership, so the target lives at least as long as this wrapper, and a test that keeps
  // its own pointer can still reach the store past the faults. The target must not be null, as
  // target() dereferences it without a check.
  explicit FaultyStateStore(std::shared_ptr<store::StateStore> target) : target_(std::move(target)) {}

  // The next `times` calls of `op` fail with `error`; a negative count fails
  // every call until `heal`.
  void fail(const std::string& op, StoreError error, int times = -1);
  // Takes no operation name, so a test cannot ask for one operation to be healed and the others
  // left failing.
  void heal();
  // How many times `op` was called, failed calls included.
  int calls(std::string_view op) const;
  // A busy database, the error most tests inject.
  static StoreError busy();

  // The error travels in StoreResult and a missing row in the optional, so a test can tell an
  // injected failure from a store that holds no device. Here and below, `override` stops the build
  // when a signature in StateStore changes.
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
  // The span carries many files in one operation: writing 20 files this way is one call and uses
  // up one of a fault's `times`, not 20.
  StoreResult<void> upsert_owned_file(const CofferId& id, std::span<const OwnedFile> files) override;
  StoreResult<void> delete_owned_file(const CofferId& id, std::span<const std::string> paths) override;
  StoreResult<void> prune_owned_files(const CofferId& id, std::span<const std::string> keep) override;
  StoreResult<std::vector<OwnedCoffer>> list_removing_owned_coffers() override;
  StoreResult<void> set_removing(const CofferId& id) override;
  StoreResult<void> delete_owned_coffer(const CofferId& id) override;
  StoreResult<void> rename_owned_coffer(const CofferId& id, const std::string& name) override;
  StoreResult<void> set_sharing_wanted(const CofferId& id, bool wanted) override;
  StoreResult<void> set_image_path(const CofferId& id, const std::filesystem::path& path) override;
  // Retiring the old coffer and adding its replacement share one name, so a fault here covers
  // both; a test cannot fail one half alone.
  StoreResult<void> retire_and_replace_coffer(const CofferId& old_id, const OwnedCoffer& replacement, std::uint64_t retired_at_ms) override;
  StoreResult<std::vector<RetiredCoffer>> list_retired_coffers() override;
  StoreResult<void> delete_retired_coffer(const CofferId& id) override;
  StoreResult<void> add_linked_entry(const CofferId& id, const LinkedEntry& entry) override;
  StoreResult<std::vector<LinkedEntry>> list_linked_entries(const CofferId& id) override;
  StoreResult<void> remove_linked_entry(const CofferId& id, const std::string& name) override;
  StoreResult<std::vector<SpaceClaim>> list_space_claims() override;
  StoreResult<std::vector<SpaceClaim>> put_space_claim(const DecideClaims& decide) override;
  StoreResult<void> set_space_claim_bytes(const CofferId& id, ClaimKind kind, std::uint64_t bytes) override;
  StoreResult<void> delete_space_claim(const CofferId& id, ClaimKind kind) override;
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
  // A name of its own: a fault set for record_downloaded_file does not match this one, since
  // faults_ is keyed by the whole name.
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
  StoreResult<void> add_waiting_link(const CofferId& id, std::uint64_t added_at_ms) override;
  StoreResult<std::vector<WaitingLink>> list_waiting_links() override;
  StoreResult<void> delete_waiting_link(const CofferId& id) override;

 protected:
  // For subclasses that replace an operation. A call made through it goes straight to the target,
  // so it is neither counted nor failed here unless the override asks take_fault first.
  store::StateStore& target() { return *target_; }
  // Counts the call; the error to fail it with, if one is set.
  std::optional<StoreError> take_fault(std::string_view op);

 private:
  struct Fault {
    StoreError error;
    // Calls still to fail; negative means no limit. After fail("set_removing", busy(), 2) the
    // first two calls fail and the third reaches the target.
    int times;
  };
  std::shared_ptr<store::StateStore> target_;
  // Mutable so that calls(), which is const, can lock it. The two maps below belong to this
  // wrapper, so the target's own thread safety does not cover them.
  mutable std::mutex mutex_;
  // Holds at most one fault per operation. std::less<> allows a lookup by string_view without
  // building a string.
  std::map<std::string, Fault, std::less<>> faults_;
  // Separate from the faults, so an operation with no fault set can be counted too.
  std::map<std::string, int, std::less<>> calls_;
};

}  // namespace lumbrel_core::testing::store_faults
