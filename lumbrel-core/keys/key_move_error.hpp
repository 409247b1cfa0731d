// KeyMoveError: the error of moving this device's secrets to another store.
// `Secret` and `Store` are transparent: they show the carried error's message
// and report its source.
#pragma once

#include <string>

#include "lumbrel-core/errors/key_store_error.hpp"
#include "lumbrel-core/errors/store_error.hpp"
#include "platform/error/variant_error.hpp"

namespace lumbrel_core::keys {

namespace key_move_error {
// The entry name of the secret.
struct Missing { std::string name; };
struct Differs { std::string name; };
struct NotKept { std::string name; };
struct Secret { errors::KeyStoreError error; };
struct Store { errors::StoreError error; };
}  // namespace key_move_error

class KeyMoveError final
    : public platform::error::VariantError<key_move_error::Missing, key_move_error::Differs, key_move_error::NotKept,
                                           key_move_error::Secret, key_move_error::Store> {
 public:
  using Missing = key_move_error::Missing;
  using Differs = key_move_error::Differs;
  using NotKept = key_move_error::NotKept;
  using Secret = key_move_error::Secret;
  using Store = key_move_error::Store;

  using VariantError::VariantError;
  KeyMoveError(errors::KeyStoreError e) : VariantError(Secret{std::move(e)}) {}  // NOLINT: wrapping is implicit
  KeyMoveError(errors::StoreError e) : VariantError(Store{std::move(e)}) {}      // NOLINT

  std::string message() const override;
  std::string debug() const override;
  const platform::error::Error* source() const override;
};

}  // namespace lumbrel_core::keys
