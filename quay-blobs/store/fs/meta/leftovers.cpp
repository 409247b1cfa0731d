// The load-time sweep of files that a crash left without a row.
#include <cstdio>
#include <system_error>

#include "quay-blobs/store/fs/meta/actor.hpp"

namespace quay_blobs::store::fs::meta {

namespace {

namespace dl = entry_state::data_location;
namespace ol = entry_state::outboard_location;

// Whether the row of a hash names its file with `extension`.
bool row_names(const EntryState& row, std::string_view extension) {
  // A partial row does not say which files exist, so all four extensions count as named.
  if (std::holds_alternative<entry_state::Partial>(row)) return true;
  const auto& c = std::get<entry_state::Complete>(row);
  if (extension == ".data") return std::holds_alternative<dl::Owned>(c.data_location);
  if (extension == ".obao4") return std::holds_alternative<ol::Owned>(c.outboard_location);
  // A complete row has no use for sizes or bitfield files, so those are leftovers.
  return false;
}

bool is_blob_file_extension(std::string_view e) {
  return e == ".data" || e == ".obao4" || e == ".sizes4" || e == ".bitfield";
}

}  // namespace

// Needs the directories to itself: a file written after the read transaction begins would appear
// to have no row.
MetaActor::LeftoverSweep MetaActor::sweep_leftovers() {
  LeftoverSweep out;
  auto remove = [&](const std::filesystem::directory_entry& entry) {
    std::error_code ec;
    // The size is read before removal, while the file still exists. If that fails, the file is
    // counted but its bytes are not.
    const std::uintmax_t size = entry.file_size(ec);
    if (std::remove(entry.path().c_str()) != 0) {
      const auto err = IoError::last_os_error();
      LOG_WARN(log_target, "failed to remove leftover " + platform::error::display_path(entry.path()) + ": " + err.message());
      return;
    }
    ++out.files;
    if (!ec) out.bytes += size;
  };
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(paths_->temp_dir, ec)) {
    if (entry.is_regular_file(ec)) remove(entry);
  }
  auto txn = db_->begin_read();
  std::optional<ReadTables> tables;
  if (txn) {
    if (auto t = open_meta_tables_read(*txn)) tables.emplace(std::move(*t));
  }
  // Without the tables no file can be matched to a row, so the data directory is left untouched.
  if (tables) {
    for (const auto& entry : std::filesystem::directory_iterator(paths_->data_dir, ec)) {
      const auto name = entry.path().filename().string();
      const auto dot = name.find('.');
      // A hash is 64 hex digits, so the first dot must be at index 64. "abc.data" has it at 3 and
      // is skipped.
      if (dot != 64 || !is_blob_file_extension(std::string_view(name).substr(dot))) continue;
      const auto hash = Hash::from_hex(std::string_view(name).substr(0, dot));
      // Converting back to hex rejects any spelling other than the one to_hex produces.
      if (!hash || hash->to_hex() != std::string_view(name).substr(0, dot) || !entry.is_regular_file(ec)) continue;
      auto row = tables->blobs.get(*hash);
      // A row that cannot be read might name the file: it stays.
      if (!row) continue;
      if (!row->has_value() || !row_names(**row, std::string_view(name).substr(dot))) remove(entry);
    }
  }
  LOG_INFO(log_target, "removed " + std::to_string(out.files) + " leftover files, " + std::to_string(out.bytes) +
                           " bytes freed");
  return out;
}

}  // namespace quay_blobs::store::fs::meta
