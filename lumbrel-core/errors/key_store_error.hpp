// KeyStoreError: the error of every operation of the secret store.
//
// `store` fields hold the store's user-facing description ("the Secret Service").
// The key-file variants belong to a key-file store, which this system does not
// open; they are part of the type all the same.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/error/io_error.hpp"
#include "platform/error/variant_error.hpp"

namespace lumbrel_core::errors {

namespace key_store_error {
struct Unavailable { std::string store; std::string reason; };
// Covers both a denial and a locked store; the message names the two together, and the reason
// carries the detail.
struct AccessDenied { std::string store; std::string reason; };
// Kept apart from AccessDenied because the refusal was the user's own choice, so the message says
// so and there is no reason to hold.
struct UserDenied { std::string store; };
// The store may accept secrets but loses them at a restart.
struct NotDurable { std::string store; };
// What was read back differs from what was written.
struct Unreliable { std::string store; std::string reason; };
struct WrongPassphraseOrDamaged {};
struct EmptyPassphrase {};
// The permission bits as a number; message() prints them in octal.
struct InsecurePermissions { std::filesystem::path path; std::uint32_t mode; };
struct NotAKeyFile { std::filesystem::path path; };
struct UnsupportedKeyFileVersion { std::filesystem::path path; std::uint8_t version; };
// Goes into the message as it stands and is quoted only in the debug form.
struct InvalidKeyFileParams { std::string text; };
struct Backend { std::string store; std::string reason; };
// Holds the error by value, so source() can point to it.
struct Io { std::filesystem::path path; platform::error::IoError source; };
}  // namespace key_store_error

// The alternatives are defined in a namespace before the class because the base needs them as
// complete types; the aliases let callers write KeyStoreError::UserDenied. A new alternative needs
// a struct, an entry in the base's list, an alias and handlers in message() and debug(), plus a
// branch in source() if it nests an error.
class KeyStoreError final
    : public platform::error::VariantError<
          key_store_error::Unavailable, key_store_error::AccessDenied, key_store_error::UserDenied,
          key_store_error::NotDurable, key_store_error::Unreliable, key_store_error::WrongPassphraseOrDamaged,
          key_store_error::EmptyPassphrase, key_store_error::InsecurePermissions, key_store_error::NotAKeyFile,
          key_store_error::UnsupportedKeyFileVersion, key_store_error::InvalidKeyFileParams,
          key_store_error::Backend, key_store_error::Io> {
 public:
  using Unavailable = key_store_error::Unavailable;
  using AccessDenied = key_store_error::AccessDenied;
  using UserDenied = key_store_error::UserDenied;
  using NotDurable = key_store_error::NotDurable;
  using Unreliable = key_store_error::Unreliable;
  using WrongPassphraseOrDamaged = key_store_error::WrongPassphraseOrDamaged;
  using EmptyPassphrase = key_store_error::EmptyPassphrase;
  using InsecurePermissions = key_store_error::InsecurePermissions;
  using NotAKeyFile = key_store_error::NotAKeyFile;
  using UnsupportedKeyFileVersion = key_store_error::UnsupportedKeyFileVersion;
  using InvalidKeyFileParams = key_store_error::InvalidKeyFileParams;
  using Backend = key_store_error::Backend;
  using Io = key_store_error::Io;

  using VariantError::VariantError;

  std::string message() const override;
  std::string debug() const override;
  // Null unless the error is an Io.
  const platform::error::Error* source() const override;
};

}  // namespace lumbrel_core::errors
