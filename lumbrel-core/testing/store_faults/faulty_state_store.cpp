/*
 * Wraps a state store so that tests can make chosen operations fail. Each store method first asks
 * take_fault, passing its own name as the key: an error is returned in place of the real call, and
 * no error lets the call go on to target() with the same arguments. Two tables behind `mutex_`
 * carry the state: `faults_` holds the planned errors, filled by fail and emptied by heal, and
 * `calls_` counts the attempts, read through calls. The lock covers the tables alone, so the real
 * store call runs outside it.
 */
#include "lumbrel-core/testing/store_faults/faulty_state_store.hpp"

namespace lumbrel_core::testing::store_faults {

// Plans `error` for the method named `op`. A positive `times` is the number of calls that fail
// before the fault removes itself; zero or a negative value makes it last until heal. Planning
// again for the same name replaces both the error and the remaining count, so fail(op, e, 3)
// followed by fail(op, e, 1) gives one failure, not four. The name has to match the method
// exactly, since an unknown one is accepted and simply never fires.
void FaultyStateStore::fail(const std::string& op, StoreError error, int times) {
  std::lock_guard lock(mutex_);
  faults_.insert_or_assign(op, Fault{std::move(error), times});
}

// Drops the planned faults for all names at once, including those with failures left. The call
// counts stay, so a test that compares counts across a heal has to take the difference.
void FaultyStateStore::heal() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

// Counts attempts, failed ones included, and gives 0 for a name that was not called. The count
// rises before the target runs, so a call still in progress on another thread is already in it.
int FaultyStateStore::calls(std::string_view op) const {
  std::lock_guard lock(mutex_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

// A ready-made error for fail, shaped like the one SQLite gives when another connection holds the
// database, so a test can drive its caller's handling of a locked store.
StoreError FaultyStateStore::busy() { return StoreError::Sqlite{{5, 5, "database is locked"}}; }

// Decides the fate of one call and uses up one failure if a fault is planned. With
// fail("get_device", e, 2), the first call lowers `times` from 2 to 1 and fails, the second lowers
// it to 0, removes the fault and fails, and the third gets nullopt and reaches the target;
// calls("get_device") is then 3. Counting and using up happen under one lock, so two threads
// cannot both take the last failure.
std::optional<StoreError> FaultyStateStore::take_fault(std::string_view op) {
  std::lock_guard lock(mutex_);
  // A new name starts at 0 and is raised at once, so the first call counts as 1. This comes before
  // the fault lookup, which is why calls that succeed are counted as well.
  auto [c, inserted] = calls_.try_emplace(std::string(op), 0);
  ++c->second;
  auto it = faults_.find(op);
  if (it == faults_.end()) return std::nullopt;
  // The error is copied, not moved: a fault with failures left has to return it again, and the
  // erase below would destroy the original.
  StoreError error = it->second.error;
  // The test for a positive count comes first, so a fault planned with 0 is never decremented and
  // stays in the table.
  if (it->second.times > 0 && --it->second.times == 0) faults_.erase(it);
  return error;
}

// The result has two layers: an injected fault is the error, while a missing device would be a
// success holding an empty optional. Callers have to tell these apart, and a fault here exercises
// only the first.
StoreResult<std::optional<Device>> FaultyStateStore::get_device() {
  if (auto f = take_fault("get_device")) return std::unexpected(std::move(*f));
  return target().get_device();
}

// A fault on a write returns before the target is touched, so it stands for a write that did not
// happen. It cannot imitate one that was stored and then reported as failed.
StoreResult<void> FaultyStateStore::insert_device(const Device& device) {
  if (auto f = take_fault("insert_device")) return std::unexpected(std::move(*f));
  return target().insert_device(device);
}

StoreResult<void> FaultyStateStore::insert_owned_coffer(const OwnedCoffer& coffer) {
  if (auto f = take_fault("insert_owned_coffer")) return std::unexpected(std::move(*f));
  return target().insert_owned_coffer(coffer);
}

StoreResult<std::optional<OwnedCoffer>> FaultyStateStore::get_owned_coffer(const CofferId& id) {
  if (auto f = take_fault("get_owned_coffer")) return std::unexpected(std::move(*f));
  return target().get_owned_coffer(id);
}

StoreResult<std::vector<OwnedCoffer>> FaultyStateStore::list_owned_coffers() {
  if (auto f = take_fault("list_owned_coffers")) return std::unexpected(std::move(*f));
  return target().list_owned_coffers();
}

StoreResult<void> FaultyStateStore::set_root_path(const CofferId& id, const std::filesystem::path& path) {
  if (auto f = take_fault("set_root_path")) return std::unexpected(std::move(*f));
  return target().set_root_path(id, path);
}

StoreResult<void> FaultyStateStore::set_drive_letter(const CofferId& id, std::optional<char> letter) {
  if (auto f = take_fault("set_drive_letter")) return std::unexpected(std::move(*f));
  return target().set_drive_letter(id, letter);
}

StoreResult<void> FaultyStateStore::save_signed_record(const SignedManifestRecord& record, bool latest_partial) {
  if (auto f = take_fault("save_signed_record")) return std::unexpected(std::move(*f));
  return target().save_signed_record(record, latest_partial);
}

StoreResult<std::vector<OwnedFile>> FaultyStateStore::list_owned_files(const CofferId& id) {
  if (auto f = take_fault("list_owned_files")) return std::unexpected(std::move(*f));
  return target().list_owned_files(id);
}

// A fault fires before `visit` is called even once. A failure halfway through the files cannot be
// produced this way.
StoreResult<void> FaultyStateStore::for_each_owned_file(const CofferId& id, const OwnedFileVisitor& visit) {
  if (auto f = take_fault("for_each_owned_file")) return std::unexpected(std::move(*f));
  return target().for_each_owned_file(id, visit);
}

// The whole span is one call, so it counts once and fails as a whole. With three files and a fault
// planned for one time, none of the three reaches the target, and the next call goes through.
StoreResult<void> FaultyStateStore::upsert_owned_file(const CofferId& id, std::span<const OwnedFile> files) {
  if (auto f = take_fault("upsert_owned_file")) return std::unexpected(std::move(*f));
  return target().upsert_owned_file(id, files);
}

StoreResult<void> FaultyStateStore::delete_owned_file(const CofferId& id, std::span<const std::string> paths) {
  if (auto f = take_fault("delete_owned_file")) return std::unexpected(std::move(*f));
  return target().delete_owned_file(id, paths);
}

StoreResult<void> FaultyStateStore::prune_owned_files(const CofferId& id, std::span<const std::string> keep) {
  if (auto f = take_fault("prune_owned_files")) return std::unexpected(std::move(*f));
  return target().prune_owned_files(id, keep);
}

// Has a key of its own: a fault planned for "list_owned_coffers" does not affect this listing, nor
// the other way round.
StoreResult<std::vector<OwnedCoffer>> FaultyStateStore::list_removing_owned_coffers() {
  if (auto f = take_fault("list_removing_owned_coffers")) return std::unexpected(std::move(*f));
  return target().list_removing_owned_coffers();
}

StoreResult<void> FaultyStateStore::set_removing(const CofferId& id) {
  if (auto f = take_fault("set_removing")) return std::unexpected(std::move(*f));
  return target().set_removing(id);
}

StoreResult<void> FaultyStateStore::delete_owned_coffer(const CofferId& id) {
  if (auto f = take_fault("delete_owned_coffer")) return std::unexpected(std::move(*f));
  return target().delete_owned_coffer(id);
}

StoreResult<void> FaultyStateStore::rename_owned_coffer(const CofferId& id, const std::string& name) {
  if (auto f = take_fault("rename_owned_coffer")) return std::unexpected(std::move(*f));
  return target().rename_owned_coffer(id, name);
}

StoreResult<void> FaultyStateStore::set_sharing_wanted(const CofferId& id, bool wanted) {
  if (auto f = take_fault("set_sharing_wanted")) return std::unexpected(std::move(*f));
  return target().set_sharing_wanted(id, wanted);
}

StoreResult<void> FaultyStateStore::set_image_path(const CofferId& id, const std::filesystem::path& path) {
  if (auto f = take_fault("set_image_path")) return std::unexpected(std::move(*f));
  return target().set_image_path(id, path);
}

// Retiring and replacing form one operation here, with one count and one fault. An injected
// failure therefore leaves both halves undone, never just one.
StoreResult<void> FaultyStateStore::retire_and_replace_coffer(const CofferId& old_id, const OwnedCoffer& replacement, std::uint64_t retired_at_ms) {
  if (auto f = take_fault("retire_and_replace_coffer")) return std::unexpected(std::move(*f));
  return target().retire_and_replace_coffer(old_id, replacement, retired_at_ms);
}

StoreResult<std::vector<RetiredCoffer>> FaultyStateStore::list_retired_coffers() {
  if (auto f = take_fault("list_retired_coffers")) return std::unexpected(std::move(*f));
  return target().list_retired_coffers();
}

StoreResult<void> FaultyStateStore::delete_retired_coffer(const CofferId& id) {
  if (auto f = take_fault("delete_retired_coffer")) return std::unexpected(std::move(*f));
  return target().delete_retired_coffer(id);
}

StoreResult<void> FaultyStateStore::add_linked_entry(const CofferId& id, const LinkedEntry& entry) {
  if (auto f = take_fault("add_linked_entry")) return std::unexpected(std::move(*f));
  return target().add_linked_entry(id, entry);
}

StoreResult<std::vector<LinkedEntry>> FaultyStateStore::list_linked_entries(const CofferId& id) {
  if (auto f = take_fault("list_linked_entries")) return std::unexpected(std::move(*f));
  return target().list_linked_entries(id);
}

StoreResult<void> FaultyStateStore::remove_linked_entry(const CofferId& id, const std::string& name) {
  if (auto f = take_fault("remove_linked_entry")) return std::unexpected(std::move(*f));
  return target().remove_linked_entry(id, name);
}

StoreResult<std::vector<SpaceClaim>> FaultyStateStore::list_space_claims() {
  if (auto f = take_fault("list_space_claims")) return std::unexpected(std::move(*f));
  return target().list_space_claims();
}

// On a fault `decide` is not run, so anything the callback would have captured or changed stays as
// it was before the call.
StoreResult<std::vector<SpaceClaim>> FaultyStateStore::put_space_claim(const DecideClaims& decide) {
  if (auto f = take_fault("put_space_claim")) return std::unexpected(std::move(*f));
  return target().put_space_claim(decide);
}

StoreResult<void> FaultyStateStore::set_space_claim_bytes(const CofferId& id, ClaimKind kind, std::uint64_t bytes) {
  if (auto f = take_fault("set_space_claim_bytes")) return std::unexpected(std::move(*f));
  return target().set_space_claim_bytes(id, kind, bytes);
}

StoreResult<void> FaultyStateStore::delete_space_claim(const CofferId& id, ClaimKind kind) {
  if (auto f = take_fault("delete_space_claim")) return std::unexpected(std::move(*f));
  return target().delete_space_claim(id, kind);
}

StoreResult<void> FaultyStateStore::insert_joined_coffer(const JoinedCoffer& coffer) {
  if (auto f = take_fault("insert_joined_coffer")) return std::unexpected(std::move(*f));
  return target().insert_joined_coffer(coffer);
}

StoreResult<std::optional<JoinedCoffer>> FaultyStateStore::get_joined_coffer(const CofferId& id) {
  if (auto f = take_fault("get_joined_coffer")) return std::unexpected(std::move(*f));
  return target().get_joined_coffer(id);
}

StoreResult<std::vector<JoinedCoffer>> FaultyStateStore::list_joined_coffers() {
  if (auto f = take_fault("list_joined_coffers")) return std::unexpected(std::move(*f));
  return target().list_joined_coffers();
}

StoreResult<void> FaultyStateStore::set_output_dir(const CofferId& id, const std::filesystem::path& dir) {
  if (auto f = take_fault("set_output_dir")) return std::unexpected(std::move(*f));
  return target().set_output_dir(id, dir);
}

// `change` is passed on as it came. Setters such as set_output_dir have separate keys, so a fault
// on this method leaves them working.
StoreResult<void> FaultyStateStore::update_joined_coffer(const CofferId& id, const JoinedChange& change) {
  if (auto f = take_fault("update_joined_coffer")) return std::unexpected(std::move(*f));
  return target().update_joined_coffer(id, change);
}

StoreResult<std::vector<JoinedCoffer>> FaultyStateStore::list_forgetting_joined_coffers() {
  if (auto f = take_fault("list_forgetting_joined_coffers")) return std::unexpected(std::move(*f));
  return target().list_forgetting_joined_coffers();
}

StoreResult<void> FaultyStateStore::delete_joined_coffer(const CofferId& id) {
  if (auto f = take_fault("delete_joined_coffer")) return std::unexpected(std::move(*f));
  return target().delete_joined_coffer(id);
}

StoreResult<void> FaultyStateStore::set_completed(const CofferId& id, const CompletedVersion& version) {
  if (auto f = take_fault("set_completed")) return std::unexpected(std::move(*f));
  return target().set_completed(id, version);
}

StoreResult<std::vector<DownloadedFile>> FaultyStateStore::list_downloaded_files(const CofferId& id) {
  if (auto f = take_fault("list_downloaded_files")) return std::unexpected(std::move(*f));
  return target().list_downloaded_files(id);
}

StoreResult<void> FaultyStateStore::record_downloaded_file(const CofferId& id, std::span<const DownloadedFile> files) {
  if (auto f = take_fault("record_downloaded_file")) return std::unexpected(std::move(*f));
  return target().record_downloaded_file(id, files);
}

// Recording, listing and settling placed files each have their own key. A test can let this call
// succeed and fail "settle_placing_files" afterwards, which leaves its caller stopped between the
// two steps.
StoreResult<void> FaultyStateStore::record_placing_files(const CofferId& id, std::span<const PlacingFile> files) {
  if (auto f = take_fault("record_placing_files")) return std::unexpected(std::move(*f));
  return target().record_placing_files(id, files);
}

StoreResult<std::vector<PlacingFile>> FaultyStateStore::list_placing_files(const CofferId& id) {
  if (auto f = take_fault("list_placing_files")) return std::unexpected(std::move(*f));
  return target().list_placing_files(id);
}

StoreResult<void> FaultyStateStore::settle_placing_files(const CofferId& id, std::span<const DownloadedFile> found) {
  if (auto f = take_fault("settle_placing_files")) return std::unexpected(std::move(*f));
  return target().settle_placing_files(id, found);
}

// Names are matched whole, not by prefix: a fault on "record_downloaded_file" does not fire here,
// and the two methods are counted separately.
StoreResult<void> FaultyStateStore::record_downloaded_file_again(const CofferId& id, const DownloadedFile& file) {
  if (auto f = take_fault("record_downloaded_file_again")) return std::unexpected(std::move(*f));
  return target().record_downloaded_file_again(id, file);
}

StoreResult<std::vector<std::string>> FaultyStateStore::list_left_out(const CofferId& id) {
  if (auto f = take_fault("list_left_out")) return std::unexpected(std::move(*f));
  return target().list_left_out(id);
}

StoreResult<void> FaultyStateStore::set_left_out(const CofferId& id, std::span<const std::string> names) {
  if (auto f = take_fault("set_left_out")) return std::unexpected(std::move(*f));
  return target().set_left_out(id, names);
}

// A fault comes back as an error, not as `false`. A caller that treats the two alike would take a
// failed lookup for a path that was not downloaded.
StoreResult<bool> FaultyStateStore::has_downloaded_path(const CofferId& id, const std::string& path) {
  if (auto f = take_fault("has_downloaded_path")) return std::unexpected(std::move(*f));
  return target().has_downloaded_path(id, path);
}

StoreResult<void> FaultyStateStore::delete_downloaded_file(const CofferId& id, std::span<const std::string> paths) {
  if (auto f = take_fault("delete_downloaded_file")) return std::unexpected(std::move(*f));
  return target().delete_downloaded_file(id, paths);
}

StoreResult<std::vector<DownloadedFile>> FaultyStateStore::list_files_saved_elsewhere(const CofferId& id) {
  if (auto f = take_fault("list_files_saved_elsewhere")) return std::unexpected(std::move(*f));
  return target().list_files_saved_elsewhere(id);
}

StoreResult<std::optional<RecordFloor>> FaultyStateStore::get_record_floor(const CofferId& id) {
  if (auto f = take_fault("get_record_floor")) return std::unexpected(std::move(*f));
  return target().get_record_floor(id);
}

// A failed raise does not reach the target, so a later get_record_floor is not affected by
// `record`. This lets a test check what its caller does when the floor could not be raised.
StoreResult<void> FaultyStateStore::raise_record_floor(const ManifestRecord& record) {
  if (auto f = take_fault("raise_record_floor")) return std::unexpected(std::move(*f));
  return target().raise_record_floor(record);
}

// An injected error is separate from a ReportOutcome: the report is neither judged nor stored, and
// `admission` is not consulted by the target.
StoreResult<ReportOutcome> FaultyStateStore::save_reader_report(const CofferId& id, const ReaderId& reader, const ReaderReport& report, std::uint64_t now_ms, const ReaderAdmission& admission) {
  if (auto f = take_fault("save_reader_report")) return std::unexpected(std::move(*f));
  return target().save_reader_report(id, reader, report, now_ms, admission);
}

StoreResult<std::vector<StoredReaderReport>> FaultyStateStore::list_reader_reports(const CofferId& id, std::uint64_t now_ms) {
  if (auto f = take_fault("list_reader_reports")) return std::unexpected(std::move(*f));
  return target().list_reader_reports(id, now_ms);
}

StoreResult<void> FaultyStateStore::hide_reader(const CofferId& id, const ReaderId& reader) {
  if (auto f = take_fault("hide_reader")) return std::unexpected(std::move(*f));
  return target().hide_reader(id, reader);
}

StoreResult<void> FaultyStateStore::hide_all_readers(const CofferId& id) {
  if (auto f = take_fault("hide_all_readers")) return std::unexpected(std::move(*f));
  return target().hide_all_readers(id);
}

StoreResult<std::optional<std::string>> FaultyStateStore::get_receiver_name() {
  if (auto f = take_fault("get_receiver_name")) return std::unexpected(std::move(*f));
  return target().get_receiver_name();
}

// An empty optional is handed on unchanged, so this wrapper does not tell setting a name from
// passing none.
StoreResult<void> FaultyStateStore::set_receiver_name(const std::optional<std::string>& name) {
  if (auto f = take_fault("set_receiver_name")) return std::unexpected(std::move(*f));
  return target().set_receiver_name(name);
}

StoreResult<void> FaultyStateStore::use_protected_keychain(bool old_keys_left) {
  if (auto f = take_fault("use_protected_keychain")) return std::unexpected(std::move(*f));
  return target().use_protected_keychain(old_keys_left);
}

StoreResult<bool> FaultyStateStore::get_old_keys_left() {
  if (auto f = take_fault("get_old_keys_left")) return std::unexpected(std::move(*f));
  return target().get_old_keys_left();
}

StoreResult<bool> FaultyStateStore::get_local_network_explained() {
  if (auto f = take_fault("get_local_network_explained")) return std::unexpected(std::move(*f));
  return target().get_local_network_explained();
}

StoreResult<bool> FaultyStateStore::set_local_network_explained() {
  if (auto f = take_fault("set_local_network_explained")) return std::unexpected(std::move(*f));
  return target().set_local_network_explained();
}

// A failed call does not get as far as the target, so it uses up no counter there. A retry after
// one planned failure makes calls("next_report_counter") 2, while the target has seen a single
// request.
StoreResult<std::uint64_t> FaultyStateStore::next_report_counter(const CofferId& id, std::uint64_t now_ms) {
  if (auto f = take_fault("next_report_counter")) return std::unexpected(std::move(*f));
  return target().next_report_counter(id, now_ms);
}

StoreResult<Settings> FaultyStateStore::get_settings() {
  if (auto f = take_fault("get_settings")) return std::unexpected(std::move(*f));
  return target().get_settings();
}

// Reading and writing settings have separate keys, so a test can let get_settings succeed and make
// only the write back fail.
StoreResult<void> FaultyStateStore::put_settings(const Settings& settings) {
  if (auto f = take_fault("put_settings")) return std::unexpected(std::move(*f));
  return target().put_settings(settings);
}

StoreResult<void> FaultyStateStore::add_waiting_link(const CofferId& id, std::uint64_t added_at_ms) {
  if (auto f = take_fault("add_waiting_link")) return std::unexpected(std::move(*f));
  return target().add_waiting_link(id, added_at_ms);
}

StoreResult<std::vector<WaitingLink>> FaultyStateStore::list_waiting_links() {
  if (auto f = take_fault("list_waiting_links")) return std::unexpected(std::move(*f));
  return target().list_waiting_links();
}

// With a fault planned, the link is not removed by this call, so a caller that goes on regardless
// can still find it in list_waiting_links.
StoreResult<void> FaultyStateStore::delete_waiting_link(const CofferId& id) {
  if (auto f = take_fault("delete_waiting_link")) return std::unexpected(std::move(*f));
  return target().delete_waiting_link(id);
}
}  // namespace lumbrel_core::testing::store_faults
