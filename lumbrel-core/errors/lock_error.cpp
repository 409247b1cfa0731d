/*
 * Explains why a lock could not be taken, as a sentence that tells the user what is running or as
 * a debug form, and finds the underlying cause. Both texts come from visiting v_ with one handler
 * per alternative. A wrapped StoreError is transparent in message() and source(), which show its
 * text and its cause as their own, while debug() keeps the wrapper visible as Store(...).
 */
#include "lumbrel-core/errors/lock_error.hpp"

#include "lumbrel-core/errors/path_debug.hpp"
#include "platform/error/overloaded.hpp"

namespace lumbrel_core::errors {

using platform::error::debug_optional;
using platform::error::debug_path;
using platform::error::debug_str;
using platform::error::overloaded;
using B = platform::error::DebugBuilder;

namespace {
// Starts with a space because it continues a sentence whose subject the NodeKeyInUse handler puts
// in front, with or without a coffer name.
constexpr const char* older_coffers_share_one_identity =
    " is being shared; coffers made before this version of Lumbrel share one network identity, so only one of "
    "them is shared at a time. Stop it first.";
}

std::string LockError::message() const {
  return std::visit(
      overloaded{
          [](const CofferInUse& v) {
            return "the coffer \u201c" + v.name +
                   "\u201d is already being shared on this device (by another `lumbrel share` or the app)";
          },
          [](const NodeKeyInUse& v) {
            // With the name Photos the sentence begins: the older coffer “Photos” is being shared.
            if (v.shared) return "the older coffer \u201c" + *v.shared + "\u201d" + older_coffers_share_one_identity;
            // The std::string is needed because two C string pointers cannot be added.
            return std::string("another older coffer") + older_coffers_share_one_identity;
          },
          [](const KeyFileInUse&) -> std::string {
            return "another Lumbrel program is using the key file; with a key file, one program at a time (stop "
                   "the other one first)";
          },
          [](const SetupInUse&) -> std::string {
            return "another Lumbrel program is setting up; try again in a moment";
          },
          [](const DownloadInUse&) -> std::string {
            return "this coffer is already being downloaded on this device (by another `lumbrel get` or the app)";
          },
          [](const Io& v) { return io_error_on(v.path, v.source); },
          [](const Store& v) { return v.error.message(); },
      },
      v_);
}

std::string LockError::debug() const {
  return std::visit(
      overloaded{
          [](const CofferInUse& v) { return B("CofferInUse").field("name", debug_str(v.name)).finish(); },
          [](const NodeKeyInUse& v) {
            // The name is quoted before it goes into the optional, so debug_optional receives
            // finished text. Wrapping it in std::optional also gives the conditional a type that
            // std::nullopt can convert to.
            return B("NodeKeyInUse")
                .field("shared", debug_optional(v.shared ? std::optional(debug_str(*v.shared)) : std::nullopt))
                .finish();
          },
          [](const KeyFileInUse&) { return B("KeyFileInUse").finish(); },
          [](const SetupInUse&) { return B("SetupInUse").finish(); },
          [](const DownloadInUse&) { return B("DownloadInUse").finish(); },
          [](const Io& v) { return path_source_debug("Io", v.path, v.source); },
          [](const Store& v) { return B("Store").item(v.error.debug()).finish(); },
      },
      v_);
}

const platform::error::Error* LockError::source() const {
  if (const auto* io = get_if<Io>()) return &io->source;
  // Returns the cause of the StoreError and not the StoreError itself, whose text message()
  // already shows. The result is null when the store error has no cause.
  if (const auto* s = get_if<Store>()) return s->error.source();
  return nullptr;
}

}  // namespace lumbrel_core::errors
