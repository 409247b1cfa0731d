// The blob library's error convention.
//
// Every error of the blob library is a `TracedError`: each level has a message of
// its own, may wrap a source, may be transparent (it then stands for its source in
// the plain and one-line forms), and records the place where it was made in its
// `Meta` while location recording is on. One set of renderings turns an error and
// the chain of its sources into text:
//   plain      (`render_plain`, also `message()`): the first non-transparent level;
//   one-line   (`render_one_line`): every level joined by ": ";
//   report     (`render_report`, also `debug()`): one line per level under "Caused by:";
//   structural (`render_structural`): the variant and its fields as a pretty record.
// A source that is not a `TracedError` is a plain error: it shows its own message,
// has no location and is never transparent.
//
// Location recording is decided once per process from the environment: on when
// LUMBREL_BACKTRACE is "1" or "full", else on when LUMBREL_ERROR_LOCATION is "1".
//
// Thread-safety: errors are immutable values; they can be moved and copied
// between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.hpp"

namespace quay_blobs::error {

// Whether errors record where they were made: read once from the environment.
bool locations_enabled();
// The decision for the given values of LUMBREL_BACKTRACE and
// LUMBREL_ERROR_LOCATION (null when unset).
bool locations_setting_from(const char* backtrace, const char* error_location);

struct Location {
  std::string_view file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

// The optional source location of one error level. Default construction records
// the caller's location (when recording is on), so a variant made with
// `Variant{fields...}` records the place of that expression.
class Meta {
 public:
  Meta(std::source_location loc = std::source_location::current());  // NOLINT: implicit by design
  // A Meta that records nothing, whatever the setting.
  static Meta none();

  const std::optional<Location>& location() const { return location_; }
  // "Meta", or "Meta(file:line:column)" when a location was recorded.
  std::string structural() const;

 private:
  struct NoneTag {};
  explicit Meta(NoneTag) {}
  std::optional<Location> location_;
};

// Base of every error of the convention.
class TracedError : public platform::error::Error {
 public:
  // The text of this level alone (it may embed the plain text of its source).
  virtual std::string level_message() const = 0;
  virtual bool transparent() const { return false; }
  // The recorded location of this level; nullptr for a variant without `meta`.
  virtual const Meta* meta() const = 0;
  // The structural (alternate diagnostic) form of this level and its fields.
  virtual std::string structural() const = 0;

  // Plain rendering.
  std::string message() const final;
  // Report rendering.
  std::string debug() const final;
};

// Type-erased owner of any error, plain or of the convention. It adds no level of
// its own: the chain walk goes straight to the held error. Shared and immutable,
// so it is cheap to copy and safe to send between threads.
class AnyError {
 public:
  template <class E>
    requires std::is_base_of_v<platform::error::Error, std::remove_cvref_t<E>>
  AnyError(E&& error, Meta meta = Meta())  // NOLINT: implicit by design
      : error_(std::make_shared<std::remove_cvref_t<E>>(std::forward<E>(error))), meta_(std::move(meta)) {}
  AnyError(std::shared_ptr<const platform::error::Error> error, Meta meta = Meta())
      : error_(std::move(error)), meta_(std::move(meta)) {}

  const platform::error::Error& get() const { return *error_; }
  const platform::error::Error* ptr() const { return error_.get(); }
  // The location recorded when a plain error was wrapped.
  const Meta& meta() const { return meta_; }
  std::string structural() const;

 private:
  std::shared_ptr<const platform::error::Error> error_;
  Meta meta_;
};

// One level of a chain as the renderings see it.
struct Level {
  std::string message;
  bool transparent = false;
  std::optional<Location> location;
};
// The error and each of its sources in turn.
std::vector<Level> chain_levels(const platform::error::Error& e);

std::string render_plain(const platform::error::Error& e);
std::string render_one_line(const platform::error::Error& e);
std::string render_report(const platform::error::Error& e);
std::string render_structural(const platform::error::Error& e);

// Builds the structural form: `Name { ... }` spread over lines, nested values
// indented by four spaces per level.
class Pretty {
 public:
  explicit Pretty(std::string_view name) : name_(name) {}
  // A field whose value is already in its structural form (it may span lines).
  Pretty& field(std::string_view name, std::string_view value);
  std::string finish() const;

 private:
  std::string name_;
  std::vector<std::pair<std::string, std::string>> fields_;
};

// A text that is a plain error: for failures known only by their words.
class TextError final : public platform::error::Error {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string message() const override { return text_; }
  std::string debug() const override { return platform::error::debug_str(text_); }

 private:
  std::string text_;
};

}  // namespace quay_blobs::error
