/*
 * Turns the two error types into text for users, text for debugging and a link to the underlying
 * cause. Each method visits the one alternative the error holds. Alternatives that wrap another
 * error type pass its message and its cause through, while those that hold a path and an IoError
 * build their own text and name the IoError as the cause.
 */
#include "lumbrel-core/checks/receive_error.hpp"

#include "lumbrel-core/errors/path_debug.hpp"
#include "platform/error/overloaded.hpp"

namespace lumbrel_core::checks {

using platform::error::debug_path;
using platform::error::debug_str;
using platform::error::display_path;
using platform::error::overloaded;
using B = platform::error::DebugBuilder;

// The visitor has no catch-all, so a new alternative does not compile until it gets a message
// here. The branches must all return the same type, which is why bare literals are wrapped in
// std::string.
std::string ReceiveError::message() const {
  return std::visit(
      overloaded{
          [](const OwnCoffer& v) { return "this is one of your own coffers (\u201c" + v.name + "\u201d)"; },
          [](const RetiredCoffer&) {
            return std::string("this was one of your own coffers, before you changed its sharing link");
          },
          [](const AlreadyReceived& v) { return "you already receive this coffer (\u201c" + v.name + "\u201d)"; },
          [](const ReceivedByApp& v) {
            // Names the folder, since this refusal is for someone at the command line who has to
            // find the coffer in the app.
            return "Lumbrel (the app) receives this coffer, into " + display_path(v.path) +
                   "; use the app, or forget the coffer there first";
          },
          [](const Waiting&) { return std::string("Lumbrel is already waiting for this coffer's sender"); },
          [](const Store& v) { return v.error.message(); },
          [](const Secret& v) { return v.error.message(); },
          [](const Lock& v) { return v.error.message(); },
          [](const Io& v) { return errors::io_error_on(v.path, v.source); },
      },
      v_);
}

// Wrapped errors are nested under the alternative's name, so unlike message() this shows which
// alternative was held. Names and paths go through the debug helpers, not the display ones.
std::string ReceiveError::debug() const {
  return std::visit(
      overloaded{
          [](const OwnCoffer& v) { return B("OwnCoffer").item(debug_str(v.name)).finish(); },
          [](const RetiredCoffer&) { return B("RetiredCoffer").finish(); },
          [](const AlreadyReceived& v) { return B("AlreadyReceived").item(debug_str(v.name)).finish(); },
          [](const ReceivedByApp& v) { return B("ReceivedByApp").item(debug_path(v.path)).finish(); },
          [](const Waiting&) { return B("Waiting").finish(); },
          [](const Store& v) { return B("Store").item(v.error.debug()).finish(); },
          [](const Secret& v) { return B("Secret").item(v.error.debug()).finish(); },
          [](const Lock& v) { return B("Lock").item(v.error.debug()).finish(); },
          [](const Io& v) { return errors::path_source_debug("Io", v.path, v.source); },
      },
      v_);
}

// Store, Secret and Lock skip the wrapped error itself and return its cause, because message()
// already gives its text. The catch-all returns null, so a new alternative that has a cause needs
// its own branch: the compiler will not ask for it. The pointer for Io points into this object and
// must not outlive it.
const platform::error::Error* ReceiveError::source() const {
  return std::visit(overloaded{
                        [](const Store& v) { return v.error.source(); },
                        [](const Secret& v) { return v.error.source(); },
                        [](const Lock& v) { return v.error.source(); },
                        [](const Io& v) -> const platform::error::Error* { return &v.source; },
                        [](const auto&) -> const platform::error::Error* { return nullptr; },
                    },
                    v_);
}

std::string RelocateError::message() const {
  return std::visit(
      overloaded{
          [](const NotReceived&) { return std::string("it is not received here any more"); },
          [](const FolderExists& v) {
            return "a folder called \u201c" + v.name + "\u201d is there already; choose another place";
          },
          [](const Folder& v) { return v.error.message(); },
          [](const NotMoved& v) {
            // The cause comes first and the path follows in brackets, giving "it could not be
            // moved: <cause> (<path>)".
            return "it could not be moved: " + v.source.message() + " (" + display_path(v.path) + ")";
          },
          [](const Store& v) { return v.error.message(); },
      },
      v_);
}

// Lists every alternative by name, so one added to RelocateError must be added here as well before
// it compiles.
std::string RelocateError::debug() const {
  return std::visit(
      overloaded{
          [](const NotReceived&) { return B("NotReceived").finish(); },
          [](const FolderExists& v) { return B("FolderExists").item(debug_str(v.name)).finish(); },
          [](const Folder& v) { return B("Folder").item(v.error.debug()).finish(); },
          [](const NotMoved& v) { return errors::path_source_debug("NotMoved", v.path, v.source); },
          [](const Store& v) { return B("Store").item(v.error.debug()).finish(); },
      },
      v_);
}

// Same rule as in ReceiveError: wrapped errors hand on their own cause, NotMoved gives its
// IoError. The written return types are needed because the branches would otherwise yield
// different pointer types, which std::visit refuses.
const platform::error::Error* RelocateError::source() const {
  return std::visit(overloaded{
                        [](const Folder& v) { return v.error.source(); },
                        [](const Store& v) { return v.error.source(); },
                        [](const NotMoved& v) -> const platform::error::Error* { return &v.source; },
                        [](const auto&) -> const platform::error::Error* { return nullptr; },
                    },
                    v_);
}

}  // namespace lumbrel_core::checks
