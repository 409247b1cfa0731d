// IoError: an operating-system I/O failure with a portable kind.
//
// Built from an errno value (the kind is derived from it) or from a kind and
// a text for failures that the program itself detects. The message reads as
// the system's own words, with the code for operating-system errors:
// "No such file or directory (os error 2)".
#pragma once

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

  IoErrorKind kind() const { return kind_; }
  // The errno value for operating-system errors.
  std::optional<int> raw_os_error() const { return code_; }

  std::string message() const override;
  std::string debug() const override;

  friend bool operator==(const IoError& a, const IoError& b) {
    return a.kind_ == b.kind_ && a.code_ == b.code_ && a.text_ == b.text_;
  }

 private:
  IoError(IoErrorKind kind, std::optional<int> code, std::string text);

  IoErrorKind kind_;
  std::optional<int> code_;
  std::string text_;
};

}  // namespace platform::error
