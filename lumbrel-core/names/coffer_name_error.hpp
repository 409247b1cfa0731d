// CofferNameError: why a typed coffer name was refused. No variant has a source.
#pragma once

#include <string>

#include "platform/error/variant_error.hpp"

namespace lumbrel_core::names {

namespace coffer_name_error {
struct Empty {};
struct TooLong {};
struct BadCharacter {};
// The other coffer's name, exactly as stored.
struct Taken { std::string name; };
}  // namespace coffer_name_error

class CofferNameError final
    : public platform::error::VariantError<coffer_name_error::Empty, coffer_name_error::TooLong,
                                           coffer_name_error::BadCharacter, coffer_name_error::Taken> {
 public:
  using Empty = coffer_name_error::Empty;
  using TooLong = coffer_name_error::TooLong;
  using BadCharacter = coffer_name_error::BadCharacter;
  using Taken = coffer_name_error::Taken;

  using VariantError::VariantError;

  std::string message() const override;
  std::string debug() const override;
};

}  // namespace lumbrel_core::names
