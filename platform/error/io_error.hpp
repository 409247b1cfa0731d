// IoError: an operating-system I/O failure with a portable kind.
//
// Built from an errno value (the kind is derived from it) or from a kind and
// a text for failures that the program itself detects. The message reads as
// the system's own words, with the code for operating-system errors:
// "No such file or directory (os error 2)".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"

namespace platform::error {

enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  WouldBlock,
  Interrupted,
  InvalidInput,
  InvalidData,
  UnexpectedEof,
  TimedOut,
  BrokenPipe,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  StorageFull,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  CrossesDevices,
  FilesystemLoop,
  InvalidFilename,
  FileTooLarge,
  Unsupported,
  OutOfMemory,
  Other,
};

std::string_view io_error_kind_name(IoErrorKind kind);
IoErrorKind io_error_kind_from_errno(int err);

class IoError final : public Error {
 public:
  // From an errno value.
  static IoError from_errno(int err);
  // From the calling thread's current errno.
  static IoError last_os_error();
  // A failure found by the program, with its own words.
  IoError(IoErrorKind kind, std::string text);
  // A failure of another layer met as an I/O failure of `kind`. The error reads as `cause`
  // does and continues with its sources; `cause()` gives the failure itself.
  IoError(IoErrorKind kind, std::shared_ptr<const Error> cause) : IoError(kind, cause->message()) {
    cause_ = std::move(cause);
  }
  const Error* cause() const { return cause_.get(); }

  IoErrorKind kind() const { return kind_; }
  // The errno value for operating-system errors.
  std::optional<int> raw_os_error() const { return code_; }

  std::string message() const override;
  std::string debug() const override;
  const Error* source() const override { return cause_ ? cause_->source() : nullptr; }

  friend bool operator==(const IoError& a, const IoError& b) {
    return a.kind_ == b.kind_ && a.code_ == b.code_ && a.text_ == b.text_;
  }

 private:
  IoError(IoErrorKind kind, std::optional<int> code, std::string text);

  IoErrorKind kind_;
  std::optional<int> code_;
  std::string text_;
  std::shared_ptr<const Error> cause_;
};

}  // namespace platform::error
