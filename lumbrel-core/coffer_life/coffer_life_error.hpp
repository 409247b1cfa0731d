// CofferLifeError: the failure of a new link or of a removal of an owned coffer.
#pragma once

#include <filesystem>
#include <string>

#include "lumbrel-core/errors/key_store_error.hpp"
#include "lumbrel-core/errors/lock_error.hpp"
#include "lumbrel-core/errors/store_error.hpp"
#include "lumbrel-core/share/error/share_error.hpp"
#include "platform/error/io_error.hpp"
#include "platform/error/variant_error.hpp"

namespace lumbrel_core::coffer_life {

namespace coffer_life_error {
// Carries no id, so a caller that wants to name the coffer has to add that itself.
struct NotFound {};
// The drive hook's message.
struct Drive { std::string message; };
// Transparent wrappers.
struct Store { errors::StoreError error; };
struct Secret { errors::KeyStoreError error; };
struct Share { share::error::ShareError error; };
struct Lock { errors::LockError error; };
// The path is kept apart from the system error, so message() can name both while source() gives
// just the system error.
struct Io { std::filesystem::path path; platform::error::IoError source; };
}  // namespace coffer_life_error

// Holds one of seven alternatives. A new one needs a lambda in each of the three visits,
// message(), debug() and source(), or they no longer compile.
class CofferLifeError final
    : public platform::error::VariantError<coffer_life_error::NotFound, coffer_life_error::Drive,
                                           coffer_life_error::Store, coffer_life_error::Secret,
                                           coffer_life_error::Share, coffer_life_error::Lock,
                                           coffer_life_error::Io> {
 public:
  using NotFound = coffer_life_error::NotFound;
  using Drive = coffer_life_error::Drive;
  using Store = coffer_life_error::Store;
  using Secret = coffer_life_error::Secret;
  using Share = coffer_life_error::Share;
  using Lock = coffer_life_error::Lock;
  using Io = coffer_life_error::Io;

  using VariantError::VariantError;
  // Not explicit, so a StoreError can stand where a CofferLifeError is expected, as in the case
  // table of the message test. The same goes for the three constructors below.
  CofferLifeError(errors::StoreError e) : VariantError(Store{std::move(e)}) {}       // NOLINT: wrapping
  CofferLifeError(errors::KeyStoreError e) : VariantError(Secret{std::move(e)}) {}   // NOLINT: wrapping
  CofferLifeError(share::error::ShareError e) : VariantError(Share{std::move(e)}) {} // NOLINT: wrapping
  CofferLifeError(errors::LockError e) : VariantError(Lock{std::move(e)}) {}         // NOLINT: wrapping

  std::string message() const override;
  std::string debug() const override;
  // The result is borrowed: null for NotFound and Drive, a pointer into this object for Io, and
  // whatever the inner error reports for the wrappers.
  const platform::error::Error* source() const override;
};

}  // namespace lumbrel_core::coffer_life
