/*
 * Maps errno values to portable kinds and words an I/O failure for users and for logs. An error
 * made from errno takes its kind from the mapping and its text from the C library, while one made
 * by the program brings both itself. Whether a code is stored is what tells the two apart later,
 * in the message as well as in the debug form.
 */
#include "platform/error/io_error.hpp"

#include <cerrno>
#include <cstring>

#include "platform/error/error.hpp"

namespace platform::error {

std::string_view io_error_kind_name(IoErrorKind kind) {
  // There is no default label, so compilers that check enum switches can report a kind added
  // without a name. The return after the switch serves values outside the listed ones.
  switch (kind) {
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::AlreadyExists: return "AlreadyExists";
    case IoErrorKind::WouldBlock: return "WouldBlock";
    case IoErrorKind::Interrupted: return "Interrupted";
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::InvalidData: return "InvalidData";
    case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
    case IoErrorKind::TimedOut: return "TimedOut";
    case IoErrorKind::BrokenPipe: return "BrokenPipe";
    case IoErrorKind::ConnectionRefused: return "ConnectionRefused";
    case IoErrorKind::ConnectionReset: return "ConnectionReset";
    case IoErrorKind::ConnectionAborted: return "ConnectionAborted";
    case IoErrorKind::NotConnected: return "NotConnected";
    case IoErrorKind::AddrInUse: return "AddrInUse";
    case IoErrorKind::AddrNotAvailable: return "AddrNotAvailable";
    case IoErrorKind::StorageFull: return "StorageFull";
    case IoErrorKind::NotADirectory: return "NotADirectory";
    case IoErrorKind::IsADirectory: return "IsADirectory";
    case IoErrorKind::DirectoryNotEmpty: return "DirectoryNotEmpty";
    case IoErrorKind::ReadOnlyFilesystem: return "ReadOnlyFilesystem";
    case IoErrorKind::CrossesDevices: return "CrossesDevices";
    case IoErrorKind::FilesystemLoop: return "FilesystemLoop";
    case IoErrorKind::InvalidFilename: return "InvalidFilename";
    case IoErrorKind::FileTooLarge: return "FileTooLarge";
    case IoErrorKind::Unsupported: return "Unsupported";
    case IoErrorKind::OutOfMemory: return "OutOfMemory";
    case IoErrorKind::Other: return "Other";
  }
  return "Other";
}

IoErrorKind io_error_kind_from_errno(int err) {
  switch (err) {
    case ENOENT: return IoErrorKind::NotFound;
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case EEXIST: return IoErrorKind::AlreadyExists;
    // EWOULDBLOCK is the same number on Linux, so a label of its own would be a duplicate case and
    // fail to compile.
    case EAGAIN: return IoErrorKind::WouldBlock;
    case EINTR: return IoErrorKind::Interrupted;
    case EINVAL: return IoErrorKind::InvalidInput;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case EPIPE: return IoErrorKind::BrokenPipe;
    case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
    case ECONNRESET: return IoErrorKind::ConnectionReset;
    case ECONNABORTED: return IoErrorKind::ConnectionAborted;
    case ENOTCONN: return IoErrorKind::NotConnected;
    case EADDRINUSE: return IoErrorKind::AddrInUse;
    case EADDRNOTAVAIL: return IoErrorKind::AddrNotAvailable;
    case ENOSPC:
    case EDQUOT: return IoErrorKind::StorageFull;
    case ENOTDIR: return IoErrorKind::NotADirectory;
    case EISDIR: return IoErrorKind::IsADirectory;
    case ENOTEMPTY: return IoErrorKind::DirectoryNotEmpty;
    case EROFS: return IoErrorKind::ReadOnlyFilesystem;
    case EXDEV: return IoErrorKind::CrossesDevices;
    case ELOOP: return IoErrorKind::FilesystemLoop;
    case ENAMETOOLONG: return IoErrorKind::InvalidFilename;
    case EFBIG: return IoErrorKind::FileTooLarge;
    case ENOSYS:
    // ENOTSUP shares this value on Linux and is covered by the same label.
    case EOPNOTSUPP: return IoErrorKind::Unsupported;
    case ENOMEM: return IoErrorKind::OutOfMemory;
    // Unlisted codes lose nothing but their kind: from_errno still stores the number and the
    // system's text.
    default: return IoErrorKind::Other;
  }
}

IoError::IoError(IoErrorKind kind, std::optional<int> code, std::string text)
    : kind_(kind), code_(code), text_(std::move(text)) {}

// Passing no code marks the error as found by the program, so its message carries no "(os error
// N)" ending.
IoError::IoError(IoErrorKind kind, std::string text) : IoError(kind, std::nullopt, std::move(text)) {}

IoError IoError::from_errno(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in `buf`.
  const char* text = strerror_r(err, buf, sizeof buf);
  // The constructor takes a std::string, so the text is copied before `buf` goes out of scope.
  // This matters because `text` may point into it.
  return IoError(io_error_kind_from_errno(err), err, text);
}

// errno is read as the argument, before strerror_r runs. Callers must likewise call this straight
// after the failure, since a later library call may overwrite errno.
IoError IoError::last_os_error() { return from_errno(errno); }

// With code 2 and the text "No such file or directory", the result is "No such file or directory
// (os error 2)".
std::string IoError::message() const {
  if (code_) return text_ + " (os error " + std::to_string(*code_) + ")";
  return text_;
}

// The text goes through debug_str to be quoted and escaped, while the code and the kind name are
// written bare. The message field holds the text alone, since the code has a field of its own.
std::string IoError::debug() const {
  if (code_) {
    return DebugBuilder("Os")
        .field("code", std::to_string(*code_))
        .field("kind", io_error_kind_name(kind_))
        .field("message", debug_str(text_))
        .finish();
  }
  return DebugBuilder("Custom")
      .field("kind", io_error_kind_name(kind_))
      .field("error", debug_str(text_))
      .finish();
}

}  // namespace platform::error
