/*
 * Gives the store tests a database of their own and the values to fill it. Each StoreFixture opens
 * a store in its own temporary folder, and raw opens further connections to the same file, on
 * which exec and count run plain SQL beside the store. The remaining functions make keys and rows
 * with mostly fixed contents, so a test sets only what it is about.
 */
#include "lumbrel-core/store/sqlite/testing.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include "lumbrel-core/store/sqlite/open.hpp"
#include "platform/encoding/hex.hpp"

namespace lumbrel_core::store::sqlite::testing {

namespace {

// A memory file system where there is one: every commit syncs, and the suite
// should not wait for a disk.
std::filesystem::path memory_or_temp_folder() {
  std::error_code ec;
  const std::filesystem::path shm = "/dev/shm";
  // With ec, a missing folder gives false instead of throwing, and the temporary folder is used.
  if (std::filesystem::is_directory(shm, ec) && access(shm.c_str(), W_OK) == 0) return shm;
  return std::filesystem::temp_directory_path();
}

}  // namespace

TempDir::TempDir() : platform::fs::testing::TempDir(memory_or_temp_folder(), "lumbrel-store-") {}

CofferId new_key() {
  // Static, so libsodium is set up once, before the first key pair is made.
  static const int init = sodium_init();
  (void)init;
  unsigned char pk[32], sk[64];
  crypto_sign_keypair(pk, sk);
  CofferId::Bytes b;
  // Only the public half becomes the id; the secret key is dropped.
  std::copy(pk, pk + 32, b.begin());
  return CofferId(b);
}

Bytes32 not_a_key() {
  Bytes32 b{};
  b[0] = 2;  // y = 2 is on no point of the curve
  return b;
}

Bytes32 bytes32(std::uint8_t fill) {
  Bytes32 b;
  b.fill(fill);
  return b;
}

StoreFixture::StoreFixture() {
  auto opened = open_state_database(dir.path());
  if (!opened) {
    // A constructor has no result to return, so a failed open is recorded as a test failure and
    // store stays null.
    ADD_FAILURE() << opened.error().message();
    return;
  }
  store = std::move(*opened);
}

platform::sqlite::Connection StoreFixture::raw(bool checks) const {
  auto c = platform::sqlite::Connection::open(db_path());
  EXPECT_TRUE(c);
  // Both settings hold for this connection only; the store's own connection is not affected.
  if (!checks) exec(*c, "PRAGMA ignore_check_constraints = 1; PRAGMA foreign_keys = 0;");
  return std::move(*c);
}

OwnedCoffer owned_coffer(const CofferId& id, std::uint64_t created_at_ms) {
  OwnedCoffer c;
  c.coffer_id = id;
  c.name = "Holiday photos";
  c.root_path = "/home/u/Holiday";
  c.cipher = 1;
  c.created_at_ms = created_at_ms;
  c.kind = CofferKind::App;
  return c;
}

JoinedCoffer joined_coffer(const CofferId& id, std::uint64_t joined_at_ms) {
  JoinedCoffer j;
  j.coffer_id = id;
  j.output_dir = "/home/u/Received";
  j.joined_at_ms = joined_at_ms;
  j.kind = CofferKind::App;
  j.name = "Photos";
  return j;
}

SignedManifestRecord record_of(const CofferId& id, std::uint64_t seq) {
  SignedManifestRecord r;
  r.record.coffer_id = id;
  r.record.seq = seq;
  // Keeps the low 8 bits: seq 1 and seq 257 both give 32 bytes of 1.
  r.record.manifest_hash = bytes32(static_cast<std::uint8_t>(seq));
  r.signature.fill(0x11);
  return r;
}

std::string sql_blob(std::span<const std::uint8_t> bytes) { return "x'" + platform::encoding::hex_encode(bytes) + "'"; }

std::int64_t count(platform::sqlite::Connection& conn, const std::string& sql) {
  auto s = conn.prepare(sql);
  EXPECT_TRUE(s) << sql;
  if (!s) return -1;
  auto row = s->step();
  EXPECT_TRUE(row && *row) << sql;
  return s->column_int64(0);
}

void exec(platform::sqlite::Connection& conn, const std::string& sql) {
  auto r = conn.execute_batch(sql);
  // On failure ASSERT_TRUE returns from exec only; the calling test goes on.
  ASSERT_TRUE(r) << r.error().message() << " in: " << sql;
}

}  // namespace lumbrel_core::store::sqlite::testing
