// DownloadError: the error of one download round of a received coffer.
//
// `Reconnect` reports no fault: the round gives it back when it drops a
// relayed connection to connect again and look for a direct path. The
// wrapping variants take a failing step's error up unchanged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "lumbrel-core/blob/blob_format_error.hpp"
#include "lumbrel-core/errors/fetch_error.hpp"
#include "lumbrel-core/errors/manifest_error.hpp"
#include "lumbrel-core/errors/record_error.hpp"
#include "lumbrel-core/errors/store_error.hpp"
#include "platform/error/io_error.hpp"
#include "platform/error/variant_error.hpp"

namespace lumbrel_core::errors {

namespace download_error {
struct DownloadCancelled {};
struct Reconnect {};
struct RecordRejected { RecordError error; };
struct WrongSize { std::string path; std::uint64_t expected; std::uint64_t got; };
// `reason`: the fixed words of the step that refused.
struct RefusedWrite { std::string path; std::string reason; };
// Transparent wrappers.
struct Fetch { FetchError error; };
struct Manifest { ManifestError error; };
struct Cipher { blob::BlobFormatError error; };
struct Store { StoreError error; };
struct AppReceives { std::filesystem::path folder; };
struct AppForgetting {};
struct Io { std::filesystem::path path; platform::error::IoError source; };
}  // namespace download_error

class DownloadError final
    : public platform::error::VariantError<
          download_error::DownloadCancelled, download_error::Reconnect, download_error::RecordRejected,
          download_error::WrongSize, download_error::RefusedWrite, download_error::Fetch, download_error::Manifest,
          download_error::Cipher, download_error::Store, download_error::AppReceives, download_error::AppForgetting,
          download_error::Io> {
 public:
  using DownloadCancelled = download_error::DownloadCancelled;
  using Reconnect = download_error::Reconnect;
  using RecordRejected = download_error::RecordRejected;
  using WrongSize = download_error::WrongSize;
  using RefusedWrite = download_error::RefusedWrite;
  using Fetch = download_error::Fetch;
  using Manifest = download_error::Manifest;
  using Cipher = download_error::Cipher;
  using Store = download_error::Store;
  using AppReceives = download_error::AppReceives;
  using AppForgetting = download_error::AppForgetting;
  using Io = download_error::Io;

  using VariantError::VariantError;
  // NOLINTBEGIN: wrapping is implicit
  DownloadError(RecordError e) : VariantError(RecordRejected{std::move(e)}) {}
  DownloadError(FetchError e) : VariantError(Fetch{std::move(e)}) {}
  DownloadError(ManifestError e) : VariantError(Manifest{std::move(e)}) {}
  DownloadError(blob::BlobFormatError e) : VariantError(Cipher{std::move(e)}) {}
  DownloadError(StoreError e) : VariantError(Store{std::move(e)}) {}
  // NOLINTEND

  std::string message() const override;
  std::string debug() const override;
  const platform::error::Error* source() const override;
};

}  // namespace lumbrel_core::errors
