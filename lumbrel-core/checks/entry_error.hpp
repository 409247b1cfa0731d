// EntryError: why a path or a name may not be linked into an owned coffer.
// The texts reach the user as the reason a chosen path is refused.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "lumbrel-core/errors/receive_folder_error.hpp"
#include "lumbrel-core/errors/store_error.hpp"
#include "platform/error/io_error.hpp"
#include "platform/error/variant_error.hpp"

namespace lumbrel_core::checks {

namespace entry_error {
// Also the refusal for a path with ".." in it, such as "/src/sub/x/..": check_path_to_link returns
// it for every flaw that normal_path reports except a NUL.
struct NotAbsolute { std::filesystem::path path; };
struct SymbolicLink { std::filesystem::path path; };
struct NotFileOrFolder { std::filesystem::path path; };
struct BadName { std::filesystem::path path; };
// `other` is the path of the linked entry that already holds the name. It is empty when the name
// is taken in the coffer's own folder, where no entry can be pointed to.
struct NameTaken { std::filesystem::path path; std::string name; std::optional<std::filesystem::path> other; };
struct InTop { std::string name; std::string top; };
struct TopNotFound { std::string top; };
// `relation` reads from `path` to `other`: IsInside means that `path` lies inside it. `other` is
// the label of the place, such as "the coffer's own folder", so it is text to show and not a path.
struct Overlaps { std::filesystem::path path; errors::PathRelation relation; std::string other; };
struct Io { std::filesystem::path path; platform::error::IoError source; };
// Transparent.
struct Store { errors::StoreError error; };
}  // namespace entry_error

class EntryError final
    : public platform::error::VariantError<entry_error::NotAbsolute, entry_error::SymbolicLink,
                                           entry_error::NotFileOrFolder, entry_error::BadName,
                                           entry_error::NameTaken, entry_error::InTop, entry_error::TopNotFound,
                                           entry_error::Overlaps, entry_error::Io, entry_error::Store> {
 public:
  using NotAbsolute = entry_error::NotAbsolute;
  using SymbolicLink = entry_error::SymbolicLink;
  using NotFileOrFolder = entry_error::NotFileOrFolder;
  using BadName = entry_error::BadName;
  using NameTaken = entry_error::NameTaken;
  using InTop = entry_error::InTop;
  using TopNotFound = entry_error::TopNotFound;
  using Overlaps = entry_error::Overlaps;
  using Io = entry_error::Io;
  using Store = entry_error::Store;

  using VariantError::VariantError;
  // Puts a store failure into the Store case, so code that holds a StoreError need not name the
  // case; check_path_to_link passes on its store failures this way.
  EntryError(errors::StoreError e) : VariantError(Store{std::move(e)}) {}  // NOLINT: wrapping is implicit

  std::string message() const override;
  std::string debug() const override;
  // Null for a case without an underlying error, such as BadName, so test the pointer before use.
  const platform::error::Error* source() const override;
};

}  // namespace lumbrel_core::checks
