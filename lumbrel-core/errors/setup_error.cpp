/*
 * Renders the errors of device set-up, as advice for the user in message() and as field dumps in
 * debug(), and finds the cause beneath them in source(). The three follow the alternative held in
 * v_. Errors about keys and their store have sentences of their own here, while a wrapped
 * LockError, StoreError or KeyStoreError speaks for itself: its sentence is used unchanged, and
 * only debug() names the wrapper.
 */
#include "lumbrel-core/errors/setup_error.hpp"

#include "lumbrel-core/errors/path_debug.hpp"
#include "platform/error/overloaded.hpp"

namespace lumbrel_core::errors {

using platform::error::debug_path;
using platform::error::debug_str;
using platform::error::display_path;
using platform::error::overloaded;
using B = platform::error::DebugBuilder;

std::string SetupError::message() const {
  return std::visit(
      overloaded{
          [](const NoHome& v) { return "cannot find your home folder (" + v.variable + " is not set)"; },
          [](const Io& v) { return io_error_on(v.path, v.source); },
          [](const KeyMissing& v) {
            // Adjacent literals are joined before any + is applied, so the space that ends one
            // piece is what separates it from the next.
            return "the key " + v.name + " is missing from " + v.store +
                   ". It was created earlier and is needed by tickets you already shared; Lumbrel will not "
                   "replace it. Restore it (e.g. unlock or restore your keyring) and try again.";
          },
          [](const KeyDamaged& v) { return "the key " + v.name + " in " + v.store + " is damaged"; },
          [](const NodeKeyExists& v) {
            return v.store + " already holds a Lumbrel node key, but the database at " + display_path(v.database) +
                   " is new. Restore the database or remove the old key yourself; Lumbrel will not overwrite it.";
          },
          [](const OtherSecretStore& v) {
            // `recorded` is used twice, first as the place of the keys and last as the store of
            // the right program. With recorded "A" and given "B" the text says that the keys are
            // in A, that this program uses B, and to use the program that uses A.
            return "this device keeps its keys in " + v.recorded + ", but this program uses " + v.given +
                   "; keys made here would be where the database does not look for them. Use the program that "
                   "uses " +
                   v.recorded + ".";
          },
          [](const NodeKeyMismatch& v) {
            return "the network key of the coffer \u201c" + v.coffer +
                   "\u201d is not the one recorded for it; Lumbrel will not use it (its links name another). "
                   "Restore the right key.";
          },
          [](const NoDeviceNodeKey& v) {
            return "the coffer \u201c" + v.coffer +
                   "\u201d uses this device's network key, but the database records none; the database is "
                   "inconsistent";
          },
          [](const Lock& v) { return v.error.message(); },
          [](const Store& v) { return v.error.message(); },
          [](const Secret& v) { return v.error.message(); },
      },
      v_);
}

std::string SetupError::debug() const {
  return std::visit(
      overloaded{
          [](const NoHome& v) { return B("NoHome").item(debug_str(v.variable)).finish(); },
          [](const Io& v) { return path_source_debug("Io", v.path, v.source); },
          [](const KeyMissing& v) {
            return B("KeyMissing").field("name", debug_str(v.name)).field("store", debug_str(v.store)).finish();
          },
          [](const KeyDamaged& v) {
            return B("KeyDamaged").field("name", debug_str(v.name)).field("store", debug_str(v.store)).finish();
          },
          [](const NodeKeyExists& v) {
            return B("NodeKeyExists")
                .field("store", debug_str(v.store))
                .field("database", debug_path(v.database))
                .finish();
          },
          [](const OtherSecretStore& v) {
            return B("OtherSecretStore")
                .field("recorded", debug_str(v.recorded))
                .field("given", debug_str(v.given))
                .finish();
          },
          [](const NodeKeyMismatch& v) { return B("NodeKeyMismatch").field("coffer", debug_str(v.coffer)).finish(); },
          [](const NoDeviceNodeKey& v) { return B("NoDeviceNodeKey").field("coffer", debug_str(v.coffer)).finish(); },
          [](const Lock& v) { return B("Lock").item(v.error.debug()).finish(); },
          [](const Store& v) { return B("Store").item(v.error.debug()).finish(); },
          [](const Secret& v) { return B("Secret").item(v.error.debug()).finish(); },
      },
      v_);
}

const platform::error::Error* SetupError::source() const {
  // Io has a sentence of its own, so the IoError is returned itself as the cause.
  if (const auto* io = get_if<Io>()) return &io->source;
  // The wrappers lend their whole sentence to message(), so returning the wrapped error would
  // repeat it in a printed chain. Its own cause is returned instead: for a StoreError that holds a
  // SqliteError, the SqliteError.
  if (const auto* l = get_if<Lock>()) return l->error.source();
  if (const auto* s = get_if<Store>()) return s->error.source();
  if (const auto* k = get_if<Secret>()) return k->error.source();
  // The other seven alternatives start here and have no cause beneath them.
  return nullptr;
}

}  // namespace lumbrel_core::errors
