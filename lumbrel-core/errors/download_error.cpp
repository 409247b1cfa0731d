/*
 * Gives the texts and the cause of a failed download round. The error holds one alternative at a
 * time in v_, and message(), debug() and source() each visit it to pick the matching handler.
 * Fetch, Manifest, Cipher and Store hand on the wrapped error's message and source, so only
 * debug() shows the wrapper's name. RecordRejected adds words of its own and so counts as a level
 * in the cause chain.
 */
#include "lumbrel-core/errors/download_error.hpp"

#include "lumbrel-core/errors/path_debug.hpp"
#include "platform/error/overloaded.hpp"

namespace lumbrel_core::errors {

using platform::error::debug_path;
using platform::error::debug_str;
using platform::error::display_path;
using platform::error::Error;
using platform::error::overloaded;
using B = platform::error::DebugBuilder;
using std::to_string;

// std::visit needs one return type from all handlers, so those returning a literal state
// std::string. There is no catch-all: a new alternative does not compile until it has a text here.
std::string DownloadError::message() const {
  return std::visit(
      overloaded{
          [](const DownloadCancelled&) -> std::string {
            return "the download was cancelled; run the same command again to resume";
          },
          [](const Reconnect&) -> std::string { return "connecting again to look for a direct path"; },
          [](const RecordRejected& v) { return "the owner's manifest record was rejected: " + v.error.message(); },
          [](const WrongSize& v) {
            // WrongSize{"a.txt", 10, 7} reads "a.txt: expected 10 bytes, got 7".
            return v.path + ": expected " + to_string(v.expected) + " bytes, got " + to_string(v.got);
          },
          [](const RefusedWrite& v) { return "refusing to write " + v.path + ": " + v.reason; },
          [](const Fetch& v) { return v.error.message(); },
          [](const Manifest& v) { return v.error.message(); },
          [](const Cipher& v) { return v.error.message(); },
          [](const Store& v) { return v.error.message(); },
          [](const AppReceives& v) {
            return "Lumbrel (the app) receives this coffer, into " + display_path(v.folder) +
                   "; use the app, or forget the coffer there first";
          },
          [](const AppForgetting&) -> std::string {
            return "this coffer is being forgotten by Lumbrel (the app); open the app to finish that, then try "
                   "again";
          },
          [](const Io& v) { return io_error_on(v.path, v.source); },
      },
      v_);
}

std::string DownloadError::debug() const {
  return std::visit(
      overloaded{
          [](const DownloadCancelled&) { return B("DownloadCancelled").finish(); },
          [](const Reconnect&) { return B("Reconnect").finish(); },
          [](const RecordRejected& v) { return B("RecordRejected").item(v.error.debug()).finish(); },
          [](const WrongSize& v) {
            return B("WrongSize")
                .field("path", debug_str(v.path))
                .field("expected", to_string(v.expected))
                .field("got", to_string(v.got))
                .finish();
          },
          [](const RefusedWrite& v) {
            return B("RefusedWrite").field("path", debug_str(v.path)).field("reason", debug_str(v.reason)).finish();
          },
          [](const Fetch& v) { return B("Fetch").item(v.error.debug()).finish(); },
          [](const Manifest& v) { return B("Manifest").item(v.error.debug()).finish(); },
          [](const Cipher& v) { return B("Cipher").item(v.error.debug()).finish(); },
          [](const Store& v) { return B("Store").item(v.error.debug()).finish(); },
          [](const AppReceives& v) { return B("AppReceives").field("folder", debug_path(v.folder)).finish(); },
          [](const AppForgetting&) { return B("AppForgetting").finish(); },
          [](const Io& v) { return path_source_debug("Io", v.path, v.source); },
      },
      v_);
}

const Error* DownloadError::source() const {
  return std::visit(overloaded{
                        [](const RecordRejected& v) -> const Error* { return &v.error; },
                        [](const Fetch& v) { return v.error.source(); },
                        [](const Manifest& v) { return v.error.source(); },
                        [](const Cipher& v) { return v.error.source(); },
                        [](const Store& v) { return v.error.source(); },
                        [](const Io& v) -> const Error* { return &v.source; },
                        [](const auto&) -> const Error* { return nullptr; },
                    },
                    v_);
}

}  // namespace lumbrel_core::errors
