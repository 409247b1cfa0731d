// ShareError: the error of sharing an owned coffer (the share pass, the files
// keeper and the serving side).
//
// The wrapping variants are transparent: they show the wrapped error's
// message and report its source, so wrapping adds no level to the chain.
//
// `Space`, `Manifest`, `Cipher` and `Transport` wrap the errors of the space
// ledger, the manifest, the blob cipher and fetching. Those hold an `AnyError`
// (an owned, immutable error of any type) until their own types are in the
// tree; swap `AnyError` for the concrete type then, nothing else changes.
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "lumbrel-core/errors/store_error.hpp"
#include "platform/error/io_error.hpp"
#include "platform/error/variant_error.hpp"

namespace lumbrel_core::share::error {

// Owns one error of any type; copies share the same immutable value.
class AnyError {
 public:
  template <class E>
    requires std::derived_from<std::remove_cvref_t<E>, platform::error::Error>
  AnyError(E&& e)  // NOLINT: implicit by design
      : error_(std::make_shared<const std::remove_cvref_t<E>>(std::forward<E>(e))) {}

  const platform::error::Error& get() const { return *error_; }
  // The wrapped error as a `T`, or nullptr.
  template <class T>
  const T* as() const {
    return dynamic_cast<const T*>(error_.get());
  }

 private:
  std::shared_ptr<const platform::error::Error> error_;
};

namespace share_error {
struct NotOwned {};
struct SeqExhausted {};
// The file concerned.
struct CacheMismatch { std::filesystem::path path; };
// The place that should be the coffer's drive.
struct DriveMissing { std::filesystem::path path; };
struct Space { AnyError error; };  // a SpaceError; transparent
// The name of the entry that is gone; absent: the coffer's folder.
struct SourceGone { std::optional<std::string> name; };
struct KeeperRunning {};
struct LayoutChanged {};
struct Manifest { AnyError error; };   // a ManifestError; transparent
struct Cipher { AnyError error; };     // a BlobFormatError; transparent
struct Store { errors::StoreError error; };  // transparent
struct Transport { AnyError error; };  // a FetchError; transparent
struct Io { std::filesystem::path path; platform::error::IoError source; };
// The version's manifest blob would be `bytes` long, above what a reader takes.
struct ManifestTooLarge { std::uint64_t entries; std::uint64_t bytes; };
}  // namespace share_error

class ShareError final
    : public platform::error::VariantError<
          share_error::NotOwned, share_error::SeqExhausted, share_error::CacheMismatch,
          share_error::DriveMissing, share_error::Space, share_error::SourceGone, share_error::KeeperRunning,
          share_error::LayoutChanged, share_error::Manifest, share_error::Cipher, share_error::Store,
          share_error::Transport, share_error::Io, share_error::ManifestTooLarge> {
 public:
  using NotOwned = share_error::NotOwned;
  using SeqExhausted = share_error::SeqExhausted;
  using CacheMismatch = share_error::CacheMismatch;
  using DriveMissing = share_error::DriveMissing;
  using Space = share_error::Space;
  using SourceGone = share_error::SourceGone;
  using KeeperRunning = share_error::KeeperRunning;
  using LayoutChanged = share_error::LayoutChanged;
  using Manifest = share_error::Manifest;
  using Cipher = share_error::Cipher;
  using Store = share_error::Store;
  using Transport = share_error::Transport;
  using Io = share_error::Io;
  using ManifestTooLarge = share_error::ManifestTooLarge;

  using VariantError::VariantError;
  ShareError(errors::StoreError e) : VariantError(Store{std::move(e)}) {}  // NOLINT: wrapping is implicit

  std::string message() const override;
  std::string debug() const override;
  const platform::error::Error* source() const override;
};

}  // namespace lumbrel_core::share::error
