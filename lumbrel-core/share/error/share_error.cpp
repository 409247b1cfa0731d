/*
 * Gives every alternative of a ShareError its sentence for people, its structural debug string and
 * its underlying cause. The three functions visit the same variant `v_` and change nothing.
 * Alternatives that wrap another error pass the call on to it; the others build their text from
 * their own fields. message() and debug() handle each alternative by name, so a new one does not
 * compile until both know it, while source() ends in a catch-all that answers nullptr.
 */
#include "lumbrel-core/share/error/share_error.hpp"

#include "lumbrel-core/errors/path_debug.hpp"
#include "platform/error/overloaded.hpp"

namespace lumbrel_core::share::error {

using platform::error::debug_optional;
using platform::error::debug_path;
using platform::error::debug_str;
using platform::error::display_path;
using platform::error::overloaded;
using B = platform::error::DebugBuilder;

// std::visit needs the same return type from each lambda. Those that return a bare literal
// therefore spell out `-> std::string`; without it they would yield `const char*` and the visit
// would not compile.
std::string ShareError::message() const {
  return std::visit(
      overloaded{
          [](const NotOwned&) -> std::string { return "this device does not own that coffer"; },
          [](const SeqExhausted&) -> std::string {
            return "the coffer has signed so many versions that no seq is left";
          },
          [](const CacheMismatch& v) {
            return "the cache returned a different hash than expected for " + display_path(v.path);
          },
          [](const DriveMissing& v) {
            return "the coffer is not plugged in: " + display_path(v.path) + " is not its drive (ejected?)";
          },
          [](const Space& v) { return v.error.get().message(); },
          [](const SourceGone& v) {
            // A present name goes between curly quotes, so "Photos" gives “Photos” is not there;
            // an absent one gives "the coffer's folder". A name that is present but empty still
            // counts as present.
            const std::string subject = v.name ? "\u201c" + *v.name + "\u201d" : "the coffer's folder";
            return subject + " is not there (unplugged, moved or renamed?); readers wait until it is back";
          },
          [](const KeeperRunning&) -> std::string { return "the coffer's files already have a keeper"; },
          [](const LayoutChanged&) -> std::string {
            return "the coffer's folders changed while they were read; reading again";
          },
          [](const Manifest& v) { return v.error.get().message(); },
          [](const Cipher& v) { return v.error.get().message(); },
          [](const Store& v) { return v.error.message(); },
          [](const Transport& v) { return v.error.get().message(); },
          [](const Io& v) { return errors::io_error_on(v.path, v.source); },
          [](const ManifestTooLarge& v) {
            // Only the entry count is shown, as plain digits (1200000). The byte length appears in
            // debug() alone.
            return "the coffer holds too many files (" + std::to_string(v.entries) +
                   ") to send as one; share its folders as several smaller coffers";
          },
      },
      v_);
}

// Alternatives with one unnamed value use item() and print as `Name(value)`, those with named
// fields use field() and print as `Name { field: value }`. Unlike message(), this keeps the
// wrapper visible: a Space holding SetupInUse prints as `Space(SetupInUse)`.
std::string ShareError::debug() const {
  return std::visit(
      overloaded{
          [](const NotOwned&) { return B("NotOwned").finish(); },
          [](const SeqExhausted&) { return B("SeqExhausted").finish(); },
          [](const CacheMismatch& v) { return B("CacheMismatch").item(debug_path(v.path)).finish(); },
          [](const DriveMissing& v) { return B("DriveMissing").field("path", debug_path(v.path)).finish(); },
          [](const Space& v) { return B("Space").item(v.error.get().debug()).finish(); },
          [](const SourceGone& v) {
            return B("SourceGone")
                .field("name", debug_optional(v.name ? std::optional(debug_str(*v.name)) : std::nullopt))
                .finish();
          },
          [](const KeeperRunning&) { return B("KeeperRunning").finish(); },
          [](const LayoutChanged&) { return B("LayoutChanged").finish(); },
          [](const Manifest& v) { return B("Manifest").item(v.error.get().debug()).finish(); },
          [](const Cipher& v) { return B("Cipher").item(v.error.get().debug()).finish(); },
          [](const Store& v) { return B("Store").item(v.error.debug()).finish(); },
          [](const Transport& v) { return B("Transport").item(v.error.get().debug()).finish(); },
          [](const Io& v) { return errors::path_source_debug("Io", v.path, v.source); },
          [](const ManifestTooLarge& v) {
            return B("ManifestTooLarge")
                .field("entries", std::to_string(v.entries))
                .field("bytes", std::to_string(v.bytes))
                .finish();
          },
      },
      v_);
}

// A wrapping alternative answers with the source of the error it wraps, not with that error, whose
// text message() has already given. Io adds its path to the message and so reports its own
// IoError. That pointer leads into this object's variant, so it must not outlive the ShareError.
const platform::error::Error* ShareError::source() const {
  return std::visit(
      overloaded{
          [](const Space& v) { return v.error.get().source(); },
          [](const Manifest& v) { return v.error.get().source(); },
          [](const Cipher& v) { return v.error.get().source(); },
          [](const Store& v) { return v.error.source(); },
          [](const Transport& v) { return v.error.get().source(); },
          [](const Io& v) -> const platform::error::Error* { return &v.source; },
          [](const auto&) -> const platform::error::Error* { return nullptr; },
      },
      v_);
}

}  // namespace lumbrel_core::share::error
