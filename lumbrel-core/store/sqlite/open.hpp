// Opening the state database: "state.sqlite" in the data folder, in WAL mode,
// migrated to the current schema, wrapped in the shared StateStore.
// Called once at start-up, before the store is shared with anything.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>

#include "lumbrel-core/errors/setup_error.hpp"
#include "lumbrel-core/store/state_store.hpp"

namespace lumbrel_core::store::sqlite {

inline constexpr std::string_view database_file_name = "state.sqlite";

// Makes the data folder (and its parents) when missing, opens or creates the
// database in it and migrates it. Errors: SetupError::Io naming the folder when
// it cannot be made; SetupError::Store for everything about the database.
std::expected<std::shared_ptr<StateStore>, errors::SetupError> open_state_database(
    const std::filesystem::path& data_dir);

}  // namespace lumbrel_core::store::sqlite
