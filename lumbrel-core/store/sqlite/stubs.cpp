// Operations not written yet.
#include <cstdlib>
#include "lumbrel-core/store/sqlite/sqlite_state_store.hpp"
namespace lumbrel_core::store::sqlite {
StoreResult<std::vector<OwnedFile>> SqliteStateStore::list_owned_files(const CofferId&) { std::abort(); }
StoreResult<void> SqliteStateStore::for_each_owned_file(const CofferId&, const OwnedFileVisitor&) { std::abort(); }
StoreResult<void> SqliteStateStore::upsert_owned_file(const CofferId&, std::span<const OwnedFile>) { std::abort(); }
StoreResult<void> SqliteStateStore::delete_owned_file(const CofferId&, std::span<const std::string>) { std::abort(); }
StoreResult<void> SqliteStateStore::prune_owned_files(const CofferId&, std::span<const std::string>) { std::abort(); }
StoreResult<void> SqliteStateStore::add_linked_entry(const CofferId&, const LinkedEntry&) { std::abort(); }
StoreResult<std::vector<LinkedEntry>> SqliteStateStore::list_linked_entries(const CofferId&) { std::abort(); }
StoreResult<void> SqliteStateStore::remove_linked_entry(const CofferId&, const std::string&) { std::abort(); }
StoreResult<std::vector<SpaceClaim>> SqliteStateStore::list_space_claims() { std::abort(); }
StoreResult<std::vector<SpaceClaim>> SqliteStateStore::put_space_claim(const DecideClaims&) { std::abort(); }
StoreResult<void> SqliteStateStore::set_space_claim_bytes(const CofferId&, ClaimKind, std::uint64_t) { std::abort(); }
StoreResult<void> SqliteStateStore::delete_space_claim(const CofferId&, ClaimKind) { std::abort(); }
StoreResult<void> SqliteStateStore::insert_joined_coffer(const JoinedCoffer&) { std::abort(); }
StoreResult<std::optional<JoinedCoffer>> SqliteStateStore::get_joined_coffer(const CofferId&) { std::abort(); }
StoreResult<std::vector<JoinedCoffer>> SqliteStateStore::list_joined_coffers() { std::abort(); }
StoreResult<void> SqliteStateStore::set_output_dir(const CofferId&, const std::filesystem::path&) { std::abort(); }
StoreResult<void> SqliteStateStore::update_joined_coffer(const CofferId&, const JoinedChange&) { std::abort(); }
StoreResult<std::vector<JoinedCoffer>> SqliteStateStore::list_forgetting_joined_coffers() { std::abort(); }
StoreResult<void> SqliteStateStore::delete_joined_coffer(const CofferId&) { std::abort(); }
StoreResult<void> SqliteStateStore::set_completed(const CofferId&, const CompletedVersion&) { std::abort(); }
StoreResult<std::vector<DownloadedFile>> SqliteStateStore::list_downloaded_files(const CofferId&) { std::abort(); }
StoreResult<void> SqliteStateStore::record_downloaded_file(const CofferId&, std::span<const DownloadedFile>) { std::abort(); }
StoreResult<void> SqliteStateStore::record_downloaded_file_again(const CofferId&, const DownloadedFile&) { std::abort(); }
StoreResult<std::vector<std::string>> SqliteStateStore::list_left_out(const CofferId&) { std::abort(); }
StoreResult<void> SqliteStateStore::set_left_out(const CofferId&, std::span<const std::string>) { std::abort(); }
StoreResult<bool> SqliteStateStore::has_downloaded_path(const CofferId&, const std::string&) { std::abort(); }
StoreResult<void> SqliteStateStore::delete_downloaded_file(const CofferId&, const std::string&) { std::abort(); }
StoreResult<std::vector<DownloadedFile>> SqliteStateStore::list_files_saved_elsewhere(const CofferId&) { std::abort(); }
StoreResult<std::optional<RecordFloor>> SqliteStateStore::get_record_floor(const CofferId&) { std::abort(); }
StoreResult<void> SqliteStateStore::raise_record_floor(const ManifestRecord&) { std::abort(); }
StoreResult<ReportOutcome> SqliteStateStore::save_reader_report(const CofferId&, const ReaderId&, const ReaderReport&, std::uint64_t) { std::abort(); }
StoreResult<std::vector<StoredReaderReport>> SqliteStateStore::list_reader_reports(const CofferId&, std::uint64_t) { std::abort(); }
StoreResult<void> SqliteStateStore::hide_reader(const CofferId&, const ReaderId&) { std::abort(); }
StoreResult<void> SqliteStateStore::hide_all_readers(const CofferId&) { std::abort(); }
StoreResult<std::uint64_t> SqliteStateStore::next_report_counter(const CofferId&, std::uint64_t) { std::abort(); }
StoreResult<void> SqliteStateStore::add_waiting_link(const CofferId&, std::uint64_t) { std::abort(); }
StoreResult<std::vector<WaitingLink>> SqliteStateStore::list_waiting_links() { std::abort(); }
StoreResult<void> SqliteStateStore::delete_waiting_link(const CofferId&) { std::abort(); }
}
