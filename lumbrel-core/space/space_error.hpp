// SpaceError: the error of the space ledger.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "lumbrel-core/errors/lock_error.hpp"
#include "lumbrel-core/errors/store_error.hpp"
#include "platform/error/io_error.hpp"
#include "platform/error/variant_error.hpp"

namespace lumbrel_core::space {

namespace space_error {
// `available`: the room that was left.
struct DoesNotFit { std::uint64_t needed; std::uint64_t available; };
struct Io { std::filesystem::path path; platform::error::IoError source; };
// Transparent wrappers.
struct Store { errors::StoreError error; };
struct Lock { errors::LockError error; };
}  // namespace space_error

class SpaceError final : public platform::error::VariantError<space_error::DoesNotFit, space_error::Io,
                                                               space_error::Store, space_error::Lock> {
 public:
  using DoesNotFit = space_error::DoesNotFit;
  using Io = space_error::Io;
  using Store = space_error::Store;
  using Lock = space_error::Lock;

  using VariantError::VariantError;
  SpaceError(errors::StoreError e) : VariantError(Store{std::move(e)}) {}  // NOLINT: wrapping is implicit
  SpaceError(errors::LockError e) : VariantError(Lock{std::move(e)}) {}    // NOLINT: wrapping is implicit

  std::string message() const override;
  std::string debug() const override;
  const platform::error::Error* source() const override;
};

}  // namespace lumbrel_core::space
