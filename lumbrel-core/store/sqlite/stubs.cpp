// Operations not written yet.
#include <cstdlib>
#include "lumbrel-core/store/sqlite/sqlite_state_store.hpp"
namespace lumbrel_core::store::sqlite {
// Like the others here, ends the whole process with SIGABRT: no StoreResult comes back, nothing is
// thrown and no destructors run, so a caller cannot handle it. abort does not return, which is why
// a body without a return statement is valid.
StoreResult<std::vector<DownloadedFile>> SqliteStateStore::list_downloaded_files(const CofferId&) { std::abort(); }
StoreResult<void> SqliteStateStore::record_downloaded_file(const CofferId&, std::span<const DownloadedFile>) { std::abort(); }
StoreResult<void> SqliteStateStore::record_downloaded_file_again(const CofferId&, const DownloadedFile&) { std::abort(); }
StoreResult<std::vector<std::string>> SqliteStateStore::list_left_out(const CofferId&) { std::abort(); }
StoreResult<void> SqliteStateStore::set_left_out(const CofferId&, std::span<const std::string>) { std::abort(); }
// The overrides are virtual, so the class's vtable refers to them and they need a definition to
// link, even if nothing calls them.
StoreResult<bool> SqliteStateStore::has_downloaded_path(const CofferId&, const std::string&) { std::abort(); }
StoreResult<void> SqliteStateStore::delete_downloaded_file(const CofferId&, const std::string&) { std::abort(); }
StoreResult<std::vector<DownloadedFile>> SqliteStateStore::list_files_saved_elsewhere(const CofferId&) { std::abort(); }
StoreResult<std::optional<RecordFloor>> SqliteStateStore::get_record_floor(const CofferId&) { std::abort(); }
StoreResult<void> SqliteStateStore::raise_record_floor(const ManifestRecord&) { std::abort(); }
StoreResult<ReportOutcome> SqliteStateStore::save_reader_report(const CofferId&, const ReaderId&, const ReaderReport&, std::uint64_t) { std::abort(); }
StoreResult<std::vector<StoredReaderReport>> SqliteStateStore::list_reader_reports(const CofferId&, std::uint64_t) { std::abort(); }
StoreResult<void> SqliteStateStore::hide_reader(const CofferId&, const ReaderId&) { std::abort(); }
// A definition of the same operation in another file has to replace the one here, as two would
// clash at link time.
StoreResult<void> SqliteStateStore::hide_all_readers(const CofferId&) { std::abort(); }
}
