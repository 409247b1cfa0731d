// ReceiveFolderError: the error of the check of a folder chosen to receive
// into, with `PathRelation`, how the chosen folder relates to another place.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "lumbrel-core/errors/store_error.hpp"
#include "platform/error/variant_error.hpp"

namespace lumbrel_core::errors {

enum class PathRelation { Is, Contains, IsInside };

// "is", "contains", "is inside".
std::string_view path_relation_words(PathRelation relation);
// "Is", "Contains", "IsInside".
std::string_view path_relation_name(PathRelation relation);

namespace receive_folder_error {
// `what`: the other place, described ("the folder of the received coffer “X”").
struct Taken { std::filesystem::path path; PathRelation relation; std::string what; };
// `why`: the fixed reason the check gives.
struct Shared { std::filesystem::path path; PathRelation relation; std::string what; std::string why; };
// Transparent.
struct Store { StoreError error; };
}  // namespace receive_folder_error

class ReceiveFolderError final
    : public platform::error::VariantError<receive_folder_error::Taken, receive_folder_error::Shared,
                                           receive_folder_error::Store> {
 public:
  using Taken = receive_folder_error::Taken;
  using Shared = receive_folder_error::Shared;
  using Store = receive_folder_error::Store;

  using VariantError::VariantError;
  ReceiveFolderError(StoreError e) : VariantError(Store{std::move(e)}) {}  // NOLINT: wrapping is implicit

  std::string message() const override;
  std::string debug() const override;
  const platform::error::Error* source() const override;
};

}  // namespace lumbrel_core::errors
