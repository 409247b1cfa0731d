// The schema history of "state.sqlite" and the loop that applies it.
//
// `PRAGMA user_version` counts the migrations applied; each migration runs in
// its own "BEGIN IMMEDIATE" transaction that re-reads the version after taking
// the write lock, so two programs starting at once never apply one twice.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "lumbrel-core/errors/store_error.hpp"
#include "platform/sqlite/connection.hpp"

namespace lumbrel_core::store::sqlite {

inline constexpr std::int64_t schema_version = 31;

// The 29 scripts; entry k turns version k into version k + 1.
std::span<const std::string_view> migration_scripts();

// Brings the database up to the last script of `scripts` (the real history by
// default; tests pass a prefix or a broken list). Needs the connection to
// itself for its whole run. A database of a higher version than the list
// knows is refused untouched, as is one with a negative version.
std::expected<void, errors::StoreError> migrate_state_database(
    platform::sqlite::Connection& conn, std::span<const std::string_view> scripts = migration_scripts());

}  // namespace lumbrel_core::store::sqlite
