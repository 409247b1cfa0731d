// LockError: the error of the lock files that keep programs of one device apart.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "lumbrel-core/errors/store_error.hpp"
#include "platform/error/io_error.hpp"
#include "platform/error/variant_error.hpp"

namespace lumbrel_core::errors {

namespace lock_error {
struct CofferInUse { std::string name; };
// `shared`: the name of the other coffer found being shared, when one was found.
struct NodeKeyInUse { std::optional<std::string> shared; };
struct KeyFileInUse {};
struct SetupInUse {};
struct DownloadInUse {};
struct Io { std::filesystem::path path; platform::error::IoError source; };
// Transparent.
struct Store { StoreError error; };
}  // namespace lock_error

class LockError final
    : public platform::error::VariantError<lock_error::CofferInUse, lock_error::NodeKeyInUse,
                                           lock_error::KeyFileInUse, lock_error::SetupInUse,
                                           lock_error::DownloadInUse, lock_error::Io, lock_error::Store> {
 public:
  using CofferInUse = lock_error::CofferInUse;
  using NodeKeyInUse = lock_error::NodeKeyInUse;
  using KeyFileInUse = lock_error::KeyFileInUse;
  using SetupInUse = lock_error::SetupInUse;
  using DownloadInUse = lock_error::DownloadInUse;
  using Io = lock_error::Io;
  using Store = lock_error::Store;

  using VariantError::VariantError;
  LockError(StoreError e) : VariantError(Store{std::move(e)}) {}  // NOLINT: wrapping is implicit

  std::string message() const override;
  std::string debug() const override;
  const platform::error::Error* source() const override;
};

}  // namespace lumbrel_core::errors
