// ReceiveError: why this device may not receive a coffer, or what failed
// while checking. RelocateError: the failure of moving a received coffer's
// folder to another place.
#pragma once

#include <filesystem>
#include <string>

#include "lumbrel-core/errors/key_store_error.hpp"
#include "lumbrel-core/errors/lock_error.hpp"
#include "lumbrel-core/errors/receive_folder_error.hpp"
#include "lumbrel-core/errors/store_error.hpp"
#include "platform/error/io_error.hpp"
#include "platform/error/variant_error.hpp"

namespace lumbrel_core::checks {

namespace receive_error {
// The name comes from the stored row, of a live coffer or of one being removed.
struct OwnCoffer { std::string name; };
// Carries no name, so its message is a fixed sentence.
struct RetiredCoffer {};
// Holds the display name worked out from the stored name and the coffer id, not the raw stored
// name.
struct AlreadyReceived { std::string name; };
// The output folder of the app's received coffer; used when the command line asks.
struct ReceivedByApp { std::filesystem::path path; };
struct Waiting {};
// The three below are transparent.
struct Store { errors::StoreError error; };
struct Secret { errors::KeyStoreError error; };
struct Lock { errors::LockError error; };
// The path is kept beside the error because an IoError is reported together with the place it
// happened.
struct Io { std::filesystem::path path; platform::error::IoError source; };
}  // namespace receive_error

// Holds exactly one of the listed alternatives. The aliases let callers write
// ReceiveError::Waiting both to build an error and to test for one with is<>().
class ReceiveError final
    : public platform::error::VariantError<receive_error::OwnCoffer, receive_error::RetiredCoffer,
                                           receive_error::AlreadyReceived, receive_error::ReceivedByApp,
                                           receive_error::Waiting, receive_error::Store, receive_error::Secret,
                                           receive_error::Lock, receive_error::Io> {
 public:
  using OwnCoffer = receive_error::OwnCoffer;
  using RetiredCoffer = receive_error::RetiredCoffer;
  using AlreadyReceived = receive_error::AlreadyReceived;
  using ReceivedByApp = receive_error::ReceivedByApp;
  using Waiting = receive_error::Waiting;
  using Store = receive_error::Store;
  using Secret = receive_error::Secret;
  using Lock = receive_error::Lock;
  using Io = receive_error::Io;

  using VariantError::VariantError;
  // Lets a store failure be returned directly as a ReceiveError; it always becomes the Store
  // alternative.
  ReceiveError(errors::StoreError e) : VariantError(Store{std::move(e)}) {}  // NOLINT: wrapping is implicit

  std::string message() const override;
  std::string debug() const override;
  // The result is borrowed from this error, or null when there is no deeper cause.
  const platform::error::Error* source() const override;
};

namespace relocate_error {
struct NotReceived {};
// The name of the coffer's folder that the target already holds.
struct FolderExists { std::string name; };
// Transparent.
struct Folder { errors::ReceiveFolderError error; };
// Needs both the path and the cause, so it has to be built by name, unlike the two wrapped errors
// that convert by themselves.
struct NotMoved { std::filesystem::path path; platform::error::IoError source; };
// Transparent.
struct Store { errors::StoreError error; };
}  // namespace relocate_error

// Works like ReceiveError, with its own set of alternatives; the two Store types are separate even
// though both wrap a StoreError.
class RelocateError final
    : public platform::error::VariantError<relocate_error::NotReceived, relocate_error::FolderExists,
                                           relocate_error::Folder, relocate_error::NotMoved,
                                           relocate_error::Store> {
 public:
  using NotReceived = relocate_error::NotReceived;
  using FolderExists = relocate_error::FolderExists;
  using Folder = relocate_error::Folder;
  using NotMoved = relocate_error::NotMoved;
  using Store = relocate_error::Store;

  using VariantError::VariantError;
  // The type of the failure picks the alternative: a StoreError becomes Store, a
  // ReceiveFolderError becomes Folder.
  RelocateError(errors::StoreError e) : VariantError(Store{std::move(e)}) {}          // NOLINT
  RelocateError(errors::ReceiveFolderError e) : VariantError(Folder{std::move(e)}) {}  // NOLINT

  std::string message() const override;
  std::string debug() const override;
  const platform::error::Error* source() const override;
};

}  // namespace lumbrel_core::checks
