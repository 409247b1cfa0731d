// ShareOrIoError: the error of the application's coffer view, which reads a
// coffer's folder (its own I/O) and sizes its subfolders (a ShareError).
#pragma once

#include <filesystem>
#include <string>

#include "lumbrel-core/share/error/share_error.hpp"
#include "platform/error/io_error.hpp"
#include "platform/error/variant_error.hpp"

namespace lumbrel_core::readers {

namespace share_or_io_error {
// Transparent.
struct Share { share::error::ShareError error; };
struct Io { std::filesystem::path path; platform::error::IoError source; };
}  // namespace share_or_io_error

class ShareOrIoError final
    : public platform::error::VariantError<share_or_io_error::Share, share_or_io_error::Io> {
 public:
  using Share = share_or_io_error::Share;
  using Io = share_or_io_error::Io;

  using VariantError::VariantError;
  ShareOrIoError(share::error::ShareError e) : VariantError(Share{std::move(e)}) {}  // NOLINT: wrapping

  std::string message() const override;
  std::string debug() const override;
  const platform::error::Error* source() const override;
};

}  // namespace lumbrel_core::readers
