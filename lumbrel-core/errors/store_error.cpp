/*
 * Renders the errors of the state database as a sentence and as a debug form, and exposes the
 * SQLite error beneath when there is one. Most alternatives state a rule the database keeps, such
 * as a seq having to grow or a number having to fit, and carry the values that broke it. Errors
 * that wrap a StoreError reuse this message() and source(), so a change of wording here shows in
 * theirs as well.
 */
#include "lumbrel-core/errors/store_error.hpp"

#include "platform/error/overloaded.hpp"

namespace lumbrel_core::errors {

using platform::error::overloaded;

using platform::error::debug_path;
using platform::error::debug_str;
using platform::error::display_path;
using B = platform::error::DebugBuilder;

std::string StoreError::message() const {
  return std::visit(
      overloaded{
          [](const DeviceExists&) -> std::string {
            // The return type is spelled out because std::visit needs one type from all lambdas,
            // and a bare literal would give a const char*.
            return "this device is already set up; its keys are never replaced";
          },
          [](const CofferExists&) -> std::string { return "this coffer is already in the database"; },
          [](const CofferNotFound&) -> std::string { return "this coffer is not in the database"; },
          [](const LinkExists& v) { return "the coffer already has an entry called " + v.name; },
          [](const LinkNotFound& v) { return "the coffer has no linked entry called " + v.name; },
          [](const NotNewer& v) {
            // The refused seq comes first, then the stored one. The wording also fits equal
            // numbers: "seq 4 is not newer than 4".
            return "seq " + std::to_string(v.seq) + " is not newer than " + std::to_string(v.stored) +
                   ", the one already stored";
          },
          [](const SeqOutOfRange& v) { return "seq " + std::to_string(v.seq) + " is too large to store"; },
          [](const TimeOutOfRange& v) {
            // The value is unsigned and printed as such, so one just past max_storable appears as
            // 9223372036854775808; converted to a signed 64-bit number it would read as negative.
            return "time " + std::to_string(v.ms) + " ms is too large to store";
          },
          [](const ValueOutOfRange& v) {
            // `name` opens the sentence and tells which number failed, as in "mtime
            // 9223372036854775808 is too large to store".
            return v.name + " " + std::to_string(v.value) + " is too large to store";
          },
          [](const NonUtf8Path& v) { return "path is not valid UTF-8: " + display_path(v.path); },
          [](const Inconsistent& v) { return "inconsistent data: " + v.rule; },
          [](const NewerDatabase& v) {
            // `found` is the schema of the database and `supported` the highest one this program
            // knows: 12 and 11 give "schema 12, this version knows up to 11".
            return "the database was made by a newer version of Lumbrel (schema " + std::to_string(v.found) +
                   ", this version knows up to " + std::to_string(v.supported) + "); update Lumbrel";
          },
          [](const Corrupt& v) { return "the database contains invalid data: " + v.what; },
          [](const Sqlite& v) { return "database error: " + v.error.message(); },
      },
      v_);
}

std::string StoreError::debug() const {
  return std::visit(
      overloaded{
          [](const DeviceExists&) { return B("DeviceExists").finish(); },
          [](const CofferExists&) { return B("CofferExists").finish(); },
          [](const CofferNotFound&) { return B("CofferNotFound").finish(); },
          [](const LinkExists& v) { return B("LinkExists").item(debug_str(v.name)).finish(); },
          [](const LinkNotFound& v) { return B("LinkNotFound").item(debug_str(v.name)).finish(); },
          [](const NotNewer& v) {
            return B("NotNewer")
                .field("seq", std::to_string(v.seq))
                .field("stored", std::to_string(v.stored))
                .finish();
          },
          [](const SeqOutOfRange& v) { return B("SeqOutOfRange").item(std::to_string(v.seq)).finish(); },
          [](const TimeOutOfRange& v) { return B("TimeOutOfRange").item(std::to_string(v.ms)).finish(); },
          [](const ValueOutOfRange& v) {
            // Two positional items, the name quoted and the number bare, unlike the named fields
            // of NotNewer.
            return B("ValueOutOfRange").item(debug_str(v.name)).item(std::to_string(v.value)).finish();
          },
          [](const NonUtf8Path& v) { return B("NonUtf8Path").item(debug_path(v.path)).finish(); },
          [](const Inconsistent& v) { return B("Inconsistent").item(debug_str(v.rule)).finish(); },
          [](const NewerDatabase& v) {
            return B("NewerDatabase")
                .field("found", std::to_string(v.found))
                .field("supported", std::to_string(v.supported))
                .finish();
          },
          [](const Corrupt& v) { return B("Corrupt").item(debug_str(v.what)).finish(); },
          [](const Sqlite& v) { return B("Sqlite").item(v.error.debug()).finish(); },
      },
      v_);
}

const platform::error::Error* StoreError::source() const {
  // Returns the SqliteError itself, although message() already includes its text after "database
  // error: ". The pointer refers to the member inside v_, so it is valid only while this error
  // lives and keeps that alternative.
  if (const auto* s = get_if<Sqlite>()) return &s->error;
  return nullptr;
}

}  // namespace lumbrel_core::errors
