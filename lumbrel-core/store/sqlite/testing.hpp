// Fixtures of the state-store tests: a temporary data folder, a fresh store,
// a second raw connection for writing rows past the store's checks, and valid
// coffer ids.
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <mutex>
#include <vector>

#include "lumbrel-core/store/state_store.hpp"
#include "platform/fs/testing/temp_dir.hpp"
#include "platform/sqlite/connection.hpp"

namespace lumbrel_core::store::sqlite::testing {

// A temporary data folder, in memory where the machine has a memory file system.
class TempDir : public platform::fs::testing::TempDir {
 public:
  TempDir();
};

// A fresh coffer id that is a real Ed25519 public key.
CofferId new_key();
// 32 bytes that are not an Ed25519 point.
Bytes32 not_a_key();
Bytes32 bytes32(std::uint8_t fill);

// Opens the store in a fresh temporary folder.
struct StoreFixture {
  TempDir dir;
  std::shared_ptr<StateStore> store;
  StoreFixture();
  std::filesystem::path db_path() const { return dir.path() / "state.sqlite"; }
  // Another connection to the same file, foreign keys and checks as given.
  platform::sqlite::Connection raw(bool checks = true) const;
};

// A shared coffer as the sending side makes it.
OwnedCoffer owned_coffer(const CofferId& id, std::uint64_t created_at_ms = 1000);
JoinedCoffer joined_coffer(const CofferId& id, std::uint64_t joined_at_ms = 1000);
SignedManifestRecord record_of(const CofferId& id, std::uint64_t seq);
// An SQL blob literal of the bytes: x'0a0b...'.
std::string sql_blob(std::span<const std::uint8_t> bytes);
inline std::string sql_blob(const CofferId& id) { return sql_blob(id.bytes()); }

// Runs a script on `conn`; a failure fails the test.
void exec(platform::sqlite::Connection& conn, const std::string& sql);
std::int64_t count(platform::sqlite::Connection& conn, const std::string& sql);

}  // namespace lumbrel_core::store::sqlite::testing
