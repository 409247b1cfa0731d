#include "lumbrel-core/store/sqlite/migrations.hpp"

namespace lumbrel_core::store::sqlite {

namespace {

// Each entry turns a database of version k (its index) into version k + 1.
// These scripts are history: databases made by every earlier version exist,
// so an entry is never edited once released; changes are new entries.
// "Rebuild" = create "<name>_new" with the new definition, copy, drop, rename
// (SQLite cannot change a CHECK or NOT NULL in place).
constexpr std::string_view scripts[schema_version] = {
    // 1: the initial schema.
    R"sql(
CREATE TABLE device (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  node_id BLOB NOT NULL CHECK (length(node_id) = 32),
  secret_backend TEXT NOT NULL CHECK (secret_backend IN ('secret-service', 'key-file')),
  key_file_path TEXT CHECK ((secret_backend = 'key-file') = (key_file_path IS NOT NULL)),
  created_at_ms INTEGER NOT NULL CHECK (created_at_ms >= 0)
) STRICT;
CREATE TABLE owned_coffers (
  coffer_id BLOB PRIMARY KEY CHECK (length(coffer_id) = 32),
  name TEXT NOT NULL,
  root_path TEXT NOT NULL,
  cipher INTEGER NOT NULL CHECK (cipher BETWEEN 0 AND 255),
  last_signed_seq INTEGER NOT NULL DEFAULT 0 CHECK (last_signed_seq >= 0),
  latest_record BLOB CHECK (latest_record IS NULL OR length(latest_record) = 137),
  created_at_ms INTEGER NOT NULL CHECK (created_at_ms >= 0)
) STRICT;
CREATE TABLE joined_coffers (
  coffer_id BLOB PRIMARY KEY CHECK (length(coffer_id) = 32),
  output_dir TEXT NOT NULL,
  highest_seq INTEGER CHECK (highest_seq IS NULL OR highest_seq >= 0),
  current_manifest_hash BLOB CHECK (current_manifest_hash IS NULL OR length(current_manifest_hash) = 32),
  joined_at_ms INTEGER NOT NULL CHECK (joined_at_ms >= 0),
  CHECK ((highest_seq IS NULL) = (current_manifest_hash IS NULL))
) STRICT;
)sql",
    // 2: the record floor moves to a table of its own; the completed version
    // starts unknown, since the old columns said nothing about the folder.
    R"sql(
CREATE TABLE record_floors (
  coffer_id BLOB PRIMARY KEY CHECK (length(coffer_id) = 32),
  highest_seq INTEGER NOT NULL CHECK (highest_seq >= 0),
  manifest_hash BLOB NOT NULL CHECK (length(manifest_hash) = 32)
) STRICT;
INSERT INTO record_floors (coffer_id, highest_seq, manifest_hash)
  SELECT coffer_id, highest_seq, current_manifest_hash FROM joined_coffers WHERE highest_seq IS NOT NULL;
CREATE TABLE joined_coffers_new (
  coffer_id BLOB PRIMARY KEY CHECK (length(coffer_id) = 32),
  output_dir TEXT NOT NULL,
  completed_seq INTEGER CHECK (completed_seq IS NULL OR completed_seq >= 0),
  completed_manifest_hash BLOB CHECK (completed_manifest_hash IS NULL OR length(completed_manifest_hash) = 32),
  joined_at_ms INTEGER NOT NULL CHECK (joined_at_ms >= 0),
  CHECK ((completed_seq IS NULL) = (completed_manifest_hash IS NULL))
) STRICT;
INSERT INTO joined_coffers_new (coffer_id, output_dir, joined_at_ms)
  SELECT coffer_id, output_dir, joined_at_ms FROM joined_coffers;
DROP TABLE joined_coffers;
ALTER TABLE joined_coffers_new RENAME TO joined_coffers;
)sql",
    // 3: what the owner last made of each shared file.
    R"sql(
CREATE TABLE owned_files (
  coffer_id BLOB NOT NULL CHECK (length(coffer_id) = 32) REFERENCES owned_coffers (coffer_id),
  path TEXT NOT NULL,
  size INTEGER NOT NULL CHECK (size >= 0),
  mtime_ns INTEGER NOT NULL CHECK (mtime_ns >= 0),
  ctime_ns INTEGER NOT NULL CHECK (ctime_ns >= 0),
  blob_hash BLOB NOT NULL CHECK (length(blob_hash) = 32),
  PRIMARY KEY (coffer_id, path)
) STRICT, WITHOUT ROWID;
)sql",
    // 4: what a download wrote into a received coffer's folder.
    R"sql(
CREATE TABLE downloaded_files (
  coffer_id BLOB NOT NULL CHECK (length(coffer_id) = 32) REFERENCES joined_coffers (coffer_id),
  path TEXT NOT NULL,
  size INTEGER NOT NULL CHECK (size >= 0),
  mtime_ns INTEGER NOT NULL CHECK (mtime_ns >= 0),
  ctime_ns INTEGER NOT NULL CHECK (ctime_ns >= 0),
  blob_hash BLOB NOT NULL CHECK (length(blob_hash) = 32),
  PRIMARY KEY (coffer_id, path)
) STRICT, WITHOUT ROWID;
)sql",
    // 5: the application's coffer was a drive of a chosen size.
    R"sql(
ALTER TABLE owned_coffers ADD COLUMN drive_size INTEGER CHECK (drive_size IS NULL OR drive_size > 0);
)sql",
    // 6: secrets may live in the keychain.
    R"sql(
CREATE TABLE device_new (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  node_id BLOB NOT NULL CHECK (length(node_id) = 32),
  secret_backend TEXT NOT NULL CHECK (secret_backend IN ('secret-service', 'keychain', 'key-file')),
  key_file_path TEXT CHECK ((secret_backend = 'key-file') = (key_file_path IS NOT NULL)),
  created_at_ms INTEGER NOT NULL CHECK (created_at_ms >= 0)
) STRICT;
INSERT INTO device_new SELECT * FROM device;
DROP TABLE device;
ALTER TABLE device_new RENAME TO device;
)sql",
    // 7: secrets may live in the credential manager.
    R"sql(
CREATE TABLE device_new (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  node_id BLOB NOT NULL CHECK (length(node_id) = 32),
  secret_backend TEXT NOT NULL CHECK (secret_backend IN ('secret-service', 'keychain', 'credential-manager', 'key-file')),
  key_file_path TEXT CHECK ((secret_backend = 'key-file') = (key_file_path IS NOT NULL)),
  created_at_ms INTEGER NOT NULL CHECK (created_at_ms >= 0)
) STRICT;
INSERT INTO device_new SELECT * FROM device;
DROP TABLE device;
ALTER TABLE device_new RENAME TO device;
)sql",
    // 8: the drive letter a coffer was shown at, kept across restarts.
    R"sql(
ALTER TABLE owned_coffers ADD COLUMN drive_letter TEXT
  CHECK (drive_letter IS NULL OR (length(drive_letter) = 1 AND drive_letter BETWEEN 'A' AND 'Z'));
)sql",
    // 9: a hint of each shared file's plain content.
    R"sql(
ALTER TABLE owned_files ADD COLUMN plaintext_hash BLOB CHECK (plaintext_hash IS NULL OR length(plaintext_hash) = 32);
)sql",
    // 10: whether the latest record is of a partial manifest.
    R"sql(
ALTER TABLE owned_coffers ADD COLUMN latest_partial INTEGER NOT NULL DEFAULT 0 CHECK (latest_partial IN (0, 1));
)sql",
    // 11: a node key per coffer, and which program lists a coffer; a device
    // made from now on has no node key of its own.
    R"sql(
ALTER TABLE owned_coffers ADD COLUMN node_id BLOB CHECK (node_id IS NULL OR length(node_id) = 32);
CREATE UNIQUE INDEX owned_coffers_node_id ON owned_coffers (node_id) WHERE node_id IS NOT NULL;
ALTER TABLE owned_coffers ADD COLUMN kind TEXT NOT NULL DEFAULT 'cli' CHECK (kind IN ('app', 'cli'));
UPDATE owned_coffers SET kind = 'app' WHERE drive_size IS NOT NULL;
CREATE TABLE device_new (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  node_id BLOB CHECK (node_id IS NULL OR length(node_id) = 32),
  secret_backend TEXT NOT NULL CHECK (secret_backend IN ('secret-service', 'keychain', 'credential-manager', 'key-file')),
  key_file_path TEXT CHECK ((secret_backend = 'key-file') = (key_file_path IS NOT NULL)),
  created_at_ms INTEGER NOT NULL CHECK (created_at_ms >= 0)
) STRICT;
INSERT INTO device_new (id, node_id, secret_backend, key_file_path, created_at_ms)
  SELECT id, node_id, secret_backend, key_file_path, created_at_ms FROM device;
DROP TABLE device;
ALTER TABLE device_new RENAME TO device;
)sql",
    // 12: folders and files shared from where they lie.
    R"sql(
CREATE TABLE linked_entries (
  coffer_id BLOB NOT NULL CHECK (length(coffer_id) = 32) REFERENCES owned_coffers (coffer_id),
  name TEXT NOT NULL CHECK (length(name) > 0 AND instr(name, '/') = 0),
  path TEXT NOT NULL CHECK (length(path) > 0),
  is_dir INTEGER NOT NULL CHECK (is_dir IN (0, 1)),
  disk INTEGER,
  added_at_ms INTEGER NOT NULL CHECK (added_at_ms >= 0),
  PRIMARY KEY (coffer_id, name)
) STRICT, WITHOUT ROWID;
)sql",
    // 13: the space ledger.
    R"sql(
CREATE TABLE space_claims (
  coffer_id BLOB NOT NULL CHECK (length(coffer_id) = 32),
  kind TEXT NOT NULL CHECK (kind IN ('cache', 'download')),
  disk TEXT NOT NULL CHECK (length(disk) > 0),
  bytes INTEGER NOT NULL CHECK (bytes >= 0),
  PRIMARY KEY (coffer_id, kind)
) STRICT, WITHOUT ROWID;
)sql",
    // 14: a coffer has no fixed size any more.
    R"sql(
ALTER TABLE owned_coffers DROP COLUMN drive_size;
)sql",
    // 15: disk images, stopped sharing, two-stage removal, retired ids.
    R"sql(
ALTER TABLE owned_coffers ADD COLUMN image_path TEXT CHECK (image_path IS NULL OR length(image_path) > 0);
ALTER TABLE owned_coffers ADD COLUMN sharing_wanted INTEGER NOT NULL DEFAULT 1 CHECK (sharing_wanted IN (0, 1));
ALTER TABLE owned_coffers ADD COLUMN removing INTEGER NOT NULL DEFAULT 0 CHECK (removing IN (0, 1));
CREATE TABLE retired_coffers (
  coffer_id BLOB PRIMARY KEY CHECK (length(coffer_id) = 32),
  replaced_by BLOB NOT NULL CHECK (length(replaced_by) = 32),
  retired_at_ms INTEGER NOT NULL CHECK (retired_at_ms >= 0)
) STRICT, WITHOUT ROWID;
)sql",
    // 16: a download also holds room for its batches.
    R"sql(
CREATE TABLE space_claims_new (
  coffer_id BLOB NOT NULL CHECK (length(coffer_id) = 32),
  kind TEXT NOT NULL CHECK (kind IN ('cache', 'download', 'scratch')),
  disk TEXT NOT NULL CHECK (length(disk) > 0),
  bytes INTEGER NOT NULL CHECK (bytes >= 0),
  PRIMARY KEY (coffer_id, kind)
) STRICT, WITHOUT ROWID;
INSERT INTO space_claims_new (coffer_id, kind, disk, bytes) SELECT coffer_id, kind, disk, bytes FROM space_claims;
DROP TABLE space_claims;
ALTER TABLE space_claims_new RENAME TO space_claims;
)sql",
    // 17: which program receives a coffer, its name, pausing, forgetting.
    R"sql(
ALTER TABLE joined_coffers ADD COLUMN kind TEXT NOT NULL DEFAULT 'cli' CHECK (kind IN ('cli', 'app'));
ALTER TABLE joined_coffers ADD COLUMN name TEXT;
ALTER TABLE joined_coffers ADD COLUMN paused INTEGER NOT NULL DEFAULT 0 CHECK (paused IN (0, 1));
ALTER TABLE joined_coffers ADD COLUMN forgetting INTEGER NOT NULL DEFAULT 0 CHECK (forgetting IN (0, 1));
)sql",
    // 18: where each received file was saved; no two at one place.
    R"sql(
ALTER TABLE downloaded_files ADD COLUMN saved_as TEXT NOT NULL DEFAULT '';
UPDATE downloaded_files SET saved_as = path;
CREATE UNIQUE INDEX downloaded_files_saved_as ON downloaded_files (coffer_id, saved_as);
)sql",
    // 19: what the user chose not to get.
    R"sql(
CREATE TABLE joined_left_out (
  coffer_id BLOB NOT NULL CHECK (length(coffer_id) = 32) REFERENCES joined_coffers (coffer_id),
  name TEXT NOT NULL CHECK (length(name) > 0),
  PRIMARY KEY (coffer_id, name)
) STRICT, WITHOUT ROWID;
)sql",
    // 20: readers' reports, the receiver's name, the report counter.
    R"sql(
CREATE TABLE reader_reports (
  coffer_id BLOB NOT NULL CHECK (length(coffer_id) = 32) REFERENCES owned_coffers (coffer_id),
  reader_id BLOB NOT NULL CHECK (length(reader_id) = 32),
  counter INTEGER NOT NULL CHECK (counter >= 0),
  seq INTEGER NOT NULL CHECK (seq >= 0),
  state TEXT NOT NULL CHECK (state IN ('downloading', 'up_to_date', 'waiting', 'paused', 'forgotten')),
  percent INTEGER CHECK ((state = 'downloading') = (percent IS NOT NULL) AND percent BETWEEN 0 AND 99),
  reason TEXT CHECK ((state = 'waiting') = (reason IS NOT NULL) AND reason IN ('sender_away', 'no_room', 'folder_missing', 'other')),
  everything INTEGER NOT NULL CHECK (everything IN (0, 1)),
  kind TEXT NOT NULL CHECK (kind IN ('macos', 'windows', 'linux', 'other')),
  name TEXT CHECK (length(name) > 0),
  first_ms INTEGER NOT NULL CHECK (first_ms >= 0),
  received_ms INTEGER NOT NULL CHECK (received_ms >= first_ms),
  hidden INTEGER NOT NULL DEFAULT 0 CHECK (hidden IN (0, 1)),
  PRIMARY KEY (coffer_id, reader_id)
) STRICT, WITHOUT ROWID;
CREATE INDEX reader_reports_by_time ON reader_reports (coffer_id, received_ms);
ALTER TABLE device ADD COLUMN receiver_name TEXT CHECK (length(receiver_name) > 0);
ALTER TABLE joined_coffers ADD COLUMN report_counter INTEGER NOT NULL DEFAULT 0 CHECK (report_counter >= 0);
)sql",
    // 21: the owner keeps no encrypted copies, so claims no cache room.
    R"sql(
DELETE FROM space_claims WHERE kind = 'cache';
)sql",
    // 22: whether the local-network step was explained.
    R"sql(
ALTER TABLE device ADD COLUMN local_network_explained INTEGER NOT NULL DEFAULT 0 CHECK (local_network_explained IN (0, 1));
)sql",
    // 23: the data-protection keychain, and old copies left behind.
    R"sql(
CREATE TABLE device_new (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  node_id BLOB CHECK (node_id IS NULL OR length(node_id) = 32),
  secret_backend TEXT NOT NULL CHECK (secret_backend IN ('secret-service', 'keychain', 'protected-keychain', 'credential-manager', 'key-file')),
  key_file_path TEXT CHECK ((secret_backend = 'key-file') = (key_file_path IS NOT NULL)),
  created_at_ms INTEGER NOT NULL CHECK (created_at_ms >= 0),
  receiver_name TEXT CHECK (length(receiver_name) > 0),
  local_network_explained INTEGER NOT NULL DEFAULT 0 CHECK (local_network_explained IN (0, 1)),
  old_keys_left INTEGER NOT NULL DEFAULT 0
    CHECK (old_keys_left IN (0, 1) AND (old_keys_left = 0 OR secret_backend = 'protected-keychain'))
) STRICT;
INSERT INTO device_new (id, node_id, secret_backend, key_file_path, created_at_ms, receiver_name, local_network_explained)
  SELECT id, node_id, secret_backend, key_file_path, created_at_ms, receiver_name, local_network_explained FROM device;
DROP TABLE device;
ALTER TABLE device_new RENAME TO device;
)sql",
    // 24: the application's choices, held before the device is set up.
    R"sql(
CREATE TABLE settings (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  start_at_login INTEGER NOT NULL DEFAULT 1 CHECK (start_at_login IN (0, 1)),
  start_at_login_told INTEGER NOT NULL DEFAULT 0 CHECK (start_at_login_told IN (0, 1))
);
)sql",
    // 25: links waited for while their sender is away.
    R"sql(
CREATE TABLE waiting_links (
  coffer_id BLOB NOT NULL PRIMARY KEY CHECK (length(coffer_id) = 32),
  added_at_ms INTEGER NOT NULL CHECK (added_at_ms >= 0)
);
)sql",
    // 26: coffers without a folder of their own; the still-open notice.
    R"sql(
ALTER TABLE owned_coffers ADD COLUMN has_own_folder INTEGER NOT NULL DEFAULT 1 CHECK (has_own_folder IN (0, 1));
ALTER TABLE settings ADD COLUMN still_open_told INTEGER NOT NULL DEFAULT 0 CHECK (still_open_told IN (0, 1));
)sql",
    // 27: one folder's contents at a coffer's top.
    R"sql(
ALTER TABLE linked_entries ADD COLUMN at_top INTEGER NOT NULL DEFAULT 0 CHECK (at_top IN (0, 1));
)sql",
    // 28: a received file's inode beside its change time; files about to be placed.
    R"sql(
ALTER TABLE downloaded_files ADD COLUMN inode INTEGER NOT NULL DEFAULT 0 CHECK (inode >= 0);
CREATE TABLE placing_files (
  coffer_id BLOB NOT NULL CHECK (length(coffer_id) = 32) REFERENCES joined_coffers (coffer_id),
  saved_as TEXT NOT NULL,
  path TEXT NOT NULL,
  size INTEGER NOT NULL CHECK (size >= 0),
  mtime_ns INTEGER NOT NULL CHECK (mtime_ns >= 0),
  blob_hash BLOB NOT NULL CHECK (length(blob_hash) = 32),
  PRIMARY KEY (coffer_id, saved_as)
) STRICT, WITHOUT ROWID;
)sql",
    // 29: whether a reader's reports came from a peer that read the coffer.
    R"sql(
ALTER TABLE reader_reports ADD COLUMN fetched INTEGER NOT NULL DEFAULT 0 CHECK (fetched IN (0, 1));
)sql",
    // 30: a shared file's inode beside its change time.
    R"sql(
ALTER TABLE owned_files ADD COLUMN inode INTEGER NOT NULL DEFAULT 0 CHECK (inode >= 0);
)sql",
    // 31: the relay servers the user gave (one URL a line), and relays off.
    R"sql(
ALTER TABLE settings ADD COLUMN relays TEXT NOT NULL DEFAULT '';
ALTER TABLE settings ADD COLUMN relays_off INTEGER NOT NULL DEFAULT 0 CHECK (relays_off IN (0, 1));
)sql",
};

}  // namespace

std::span<const std::string_view> migration_scripts() { return scripts; }

}  // namespace lumbrel_core::store::sqlite
