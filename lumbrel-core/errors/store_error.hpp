// StoreError: the error of every operation of the state database.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/error/variant_error.hpp"
#include "platform/sqlite/sqlite_error.hpp"

namespace lumbrel_core::errors {

namespace store_error {
struct DeviceExists {};
struct CofferExists {};
struct CofferNotFound {};
// The entry's name.
struct LinkExists { std::string name; };
struct LinkNotFound { std::string name; };
struct NotNewer { std::uint64_t seq; std::uint64_t stored; };
struct SeqOutOfRange { std::uint64_t seq; };
struct TimeOutOfRange { std::uint64_t ms; };
// `name` is one of "file size", "mtime", "ctime", "bytes".
struct ValueOutOfRange { std::string name; std::uint64_t value; };
struct NonUtf8Path { std::filesystem::path path; };
// The rule that the data would break, e.g. "a drive letter must be A to Z".
struct Inconsistent { std::string rule; };
struct NewerDatabase { std::int64_t found; std::int64_t supported; };
// What is invalid.
struct Corrupt { std::string what; };
struct Sqlite { platform::sqlite::SqliteError error; };
}  // namespace store_error

class StoreError final
    : public platform::error::VariantError<
          store_error::DeviceExists, store_error::CofferExists, store_error::CofferNotFound,
          store_error::LinkExists, store_error::LinkNotFound, store_error::NotNewer,
          store_error::SeqOutOfRange, store_error::TimeOutOfRange, store_error::ValueOutOfRange,
          store_error::NonUtf8Path, store_error::Inconsistent, store_error::NewerDatabase,
          store_error::Corrupt, store_error::Sqlite> {
 public:
  using DeviceExists = store_error::DeviceExists;
  using CofferExists = store_error::CofferExists;
  using CofferNotFound = store_error::CofferNotFound;
  using LinkExists = store_error::LinkExists;
  using LinkNotFound = store_error::LinkNotFound;
  using NotNewer = store_error::NotNewer;
  using SeqOutOfRange = store_error::SeqOutOfRange;
  using TimeOutOfRange = store_error::TimeOutOfRange;
  using ValueOutOfRange = store_error::ValueOutOfRange;
  using NonUtf8Path = store_error::NonUtf8Path;
  using Inconsistent = store_error::Inconsistent;
  using NewerDatabase = store_error::NewerDatabase;
  using Corrupt = store_error::Corrupt;
  using Sqlite = store_error::Sqlite;

  using VariantError::VariantError;

  // The largest value the database stores (numbers are signed 64-bit there).
  static constexpr std::uint64_t max_storable = 9'223'372'036'854'775'807ULL;

  std::string message() const override;
  std::string debug() const override;
  const platform::error::Error* source() const override;
};

}  // namespace lumbrel_core::errors
