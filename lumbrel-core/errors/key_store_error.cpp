/*
 * Renders failures of the secret store as advice for the user or as a debug form with named
 * fields, and gives access to a nested I/O error. message() and debug() visit v_ with one handler
 * per alternative, so adding an alternative means extending both before the code compiles.
 * Failures reported by a store carry their reason as text, which leaves the Io alternative as the
 * only one with a cause for source() to return.
 */
#include "lumbrel-core/errors/key_store_error.hpp"

#include <cstdio>

#include "lumbrel-core/errors/path_debug.hpp"
#include "platform/error/overloaded.hpp"

namespace lumbrel_core::errors {

using platform::error::debug_path;
using platform::error::debug_str;
using platform::error::display_path;
using platform::error::overloaded;
using B = platform::error::DebugBuilder;

namespace {
// Gives the mode in the notation chmod uses, without a leading zero: 0644, which is 420 in
// decimal, becomes 644. A 32-bit value needs at most 11 octal digits plus the terminator, so 16
// bytes are enough; a wider type would need the size checked again.
std::string octal(std::uint32_t mode) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%o", mode);
  return buf;
}
}  // namespace

std::string KeyStoreError::message() const {
  return std::visit(
      overloaded{
          [](const Unavailable& v) { return "no secure storage available (" + v.store + "): " + v.reason; },
          [](const AccessDenied& v) {
            return "access to " + v.store + " was denied or it is locked: " + v.reason;
          },
          [](const UserDenied& v) {
            return "you chose Deny, so Lumbrel could not read its keys in " + v.store;
          },
          [](const NotDurable& v) {
            return v.store + " does not keep secrets across restarts, so keys would be lost";
          },
          [](const Unreliable& v) {
            return v.store + " did not give back what was written to it: " + v.reason;
          },
          [](const WrongPassphraseOrDamaged&) -> std::string {
            // One text covers both causes because the alternative has no field that tells them
            // apart.
            return "wrong passphrase, or the key file is damaged";
          },
          [](const EmptyPassphrase&) -> std::string { return "the passphrase must not be empty"; },
          [](const InsecurePermissions& v) {
            // Rendered once because the path appears twice, the second time inside the command the
            // user is told to run.
            const std::string p = display_path(v.path);
            return p + " can be read by other users (mode " + octal(v.mode) + "); run: chmod 600 " + p;
          },
          [](const NotAKeyFile& v) { return display_path(v.path) + " is not an Lumbrel key file"; },
          [](const UnsupportedKeyFileVersion& v) {
            // The version is a std::uint8_t; to_string promotes it to int, so 2 prints as the
            // digit 2. Appending the field directly would add the character with that code.
            return display_path(v.path) + " was written by a newer version of Lumbrel (format " +
                   std::to_string(v.version) + "); update Lumbrel";
          },
          [](const InvalidKeyFileParams& v) { return "key file parameters are out of range: " + v.text; },
          [](const Backend& v) { return v.store + " failed: " + v.reason; },
          [](const Io& v) { return io_error_on(v.path, v.source); },
      },
      v_);
}

std::string KeyStoreError::debug() const {
  // Shared by the four alternatives that have exactly a store and a reason, which keeps their
  // field names and order alike. The handlers that call it capture by reference, which is fine
  // because they run before debug() returns.
  auto store_reason = [](const char* name, const std::string& store, const std::string& reason) {
    return B(name).field("store", debug_str(store)).field("reason", debug_str(reason)).finish();
  };
  return std::visit(
      overloaded{
          [&](const Unavailable& v) { return store_reason("Unavailable", v.store, v.reason); },
          [&](const AccessDenied& v) { return store_reason("AccessDenied", v.store, v.reason); },
          [](const UserDenied& v) { return B("UserDenied").field("store", debug_str(v.store)).finish(); },
          [](const NotDurable& v) { return B("NotDurable").field("store", debug_str(v.store)).finish(); },
          [&](const Unreliable& v) { return store_reason("Unreliable", v.store, v.reason); },
          [](const WrongPassphraseOrDamaged&) { return B("WrongPassphraseOrDamaged").finish(); },
          [](const EmptyPassphrase&) { return B("EmptyPassphrase").finish(); },
          [](const InsecurePermissions& v) {
            // The mode is decimal here and octal in message(), so the same 0644 file shows 420 in
            // one and 644 in the other.
            return B("InsecurePermissions")
                .field("path", debug_path(v.path))
                .field("mode", std::to_string(v.mode))
                .finish();
          },
          [](const NotAKeyFile& v) { return B("NotAKeyFile").field("path", debug_path(v.path)).finish(); },
          [](const UnsupportedKeyFileVersion& v) {
            return B("UnsupportedKeyFileVersion")
                .field("path", debug_path(v.path))
                .field("version", std::to_string(v.version))
                .finish();
          },
          [](const InvalidKeyFileParams& v) { return B("InvalidKeyFileParams").item(debug_str(v.text)).finish(); },
          [&](const Backend& v) { return store_reason("Backend", v.store, v.reason); },
          [](const Io& v) { return path_source_debug("Io", v.path, v.source); },
      },
      v_);
}

const platform::error::Error* KeyStoreError::source() const {
  // The address is that of the IoError held in v_, so callers borrow it and must not keep it
  // beyond this error.
  if (const auto* io = get_if<Io>()) return &io->source;
  return nullptr;
}

}  // namespace lumbrel_core::errors
