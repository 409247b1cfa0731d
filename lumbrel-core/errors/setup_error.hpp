// SetupError: the error of device set-up and key loading, shown at start-up.
#pragma once

#include <filesystem>
#include <string>

#include "lumbrel-core/errors/key_store_error.hpp"
#include "lumbrel-core/errors/lock_error.hpp"
#include "lumbrel-core/errors/store_error.hpp"
#include "platform/error/io_error.hpp"
#include "platform/error/variant_error.hpp"

namespace lumbrel_core::errors {

namespace setup_error {
// The missing environment variable, e.g. "%LOCALAPPDATA%".
struct NoHome { std::string variable; };
// `source` is held by value, and SetupError::source() returns a pointer to this member.
struct Io { std::filesystem::path path; platform::error::IoError source; };
// `name` is the key and `store` the place it is missing from; both are strings, so their order in
// an initialiser matters.
struct KeyMissing { std::string name; std::string store; };
struct KeyDamaged { std::string name; std::string store; };
// `database`: the path of "state.sqlite".
struct NodeKeyExists { std::string store; std::filesystem::path database; };
// `recorded` is the store this device's keys are in, `given` the one the running program uses.
struct OtherSecretStore { std::string recorded; std::string given; };
// The coffer's name without quotes, which message() adds.
struct NodeKeyMismatch { std::string coffer; };
// Here the database records no device key at all, whereas NodeKeyMismatch means that a recorded
// key differs.
struct NoDeviceNodeKey { std::string coffer; };
// Transparent wrappers.
struct Lock { LockError error; };
struct Store { StoreError error; };
struct Secret { KeyStoreError error; };
}  // namespace setup_error

// Holds one alternative at a time. A new one needs its struct, a place in the base's list, an
// alias, and a lambda in both message() and debug(); if it has a cause, source() must look for it
// too.
class SetupError final
    : public platform::error::VariantError<setup_error::NoHome, setup_error::Io, setup_error::KeyMissing,
                                           setup_error::KeyDamaged, setup_error::NodeKeyExists,
                                           setup_error::OtherSecretStore, setup_error::NodeKeyMismatch,
                                           setup_error::NoDeviceNodeKey, setup_error::Lock, setup_error::Store,
                                           setup_error::Secret> {
 public:
  using NoHome = setup_error::NoHome;
  using Io = setup_error::Io;
  using KeyMissing = setup_error::KeyMissing;
  using KeyDamaged = setup_error::KeyDamaged;
  using NodeKeyExists = setup_error::NodeKeyExists;
  using OtherSecretStore = setup_error::OtherSecretStore;
  using NodeKeyMismatch = setup_error::NodeKeyMismatch;
  using NoDeviceNodeKey = setup_error::NoDeviceNodeKey;
  using Lock = setup_error::Lock;
  using Store = setup_error::Store;
  using Secret = setup_error::Secret;

  using VariantError::VariantError;
  // Implicit, so a function that returns SetupError can return a LockError as it is.
  SetupError(LockError e) : VariantError(Lock{std::move(e)}) {}        // NOLINT: wrapping is implicit
  SetupError(StoreError e) : VariantError(Store{std::move(e)}) {}      // NOLINT
  // The alternative for a KeyStoreError is called Secret, the name that debug() prints.
  SetupError(KeyStoreError e) : VariantError(Secret{std::move(e)}) {}  // NOLINT

  std::string message() const override;
  std::string debug() const override;
  // Null when there is no cause; otherwise the pointer is tied to the lifetime of this object.
  const platform::error::Error* source() const override;
};

}  // namespace lumbrel_core::errors
