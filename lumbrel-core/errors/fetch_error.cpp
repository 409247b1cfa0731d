/*
 * Turns a failed fetch from a coffer's owner into a readable sentence or a compact debug form, and
 * exposes the I/O error underneath when there is one. message() and debug() visit the variant in
 * v_, so one handler runs per call, and an alternative that lacks a handler in either does not
 * compile. source() tests for a single alternative instead, so a newly added one compiles there
 * unnoticed and reports no cause.
 */
#include "lumbrel-core/errors/fetch_error.hpp"

#include "platform/error/overloaded.hpp"

namespace lumbrel_core::errors {

using platform::error::debug_str;
using platform::error::overloaded;
using B = platform::error::DebugBuilder;

std::string FetchError::message() const {
  // std::visit needs the same return type from all handlers, so those that return a bare literal
  // spell out std::string; otherwise they would yield const char*. The answer of Unreachable and
  // the size of Protocol are not part of the text, so code that needs them has to read the
  // alternative itself.
  return std::visit(
      overloaded{
          [](const Bind& v) { return "could not start networking: " + v.reason; },
          [](const Unreachable& v) { return "could not reach the owner of this coffer: " + v.reason; },
          [](const NoRecord&) -> std::string { return "the owner has no manifest to offer for this coffer yet"; },
          [](const UnknownCoffer&) -> std::string { return "the owner does not share this coffer (anymore)"; },
          [](const Refused&) -> std::string { return "the owner refused to send this data"; },
          [](const NotReady&) -> std::string {
            return "the owner is still preparing this data; asking again shortly";
          },
          [](const Corrupt&) -> std::string {
            return "received data does not match its hash; the owner's copy is damaged";
          },
          [](const OwnerFailed&) -> std::string {
            return "the owner could not read its own copy of the data (it may be damaged); ask the owner to "
                   "share again";
          },
          [](const Interrupted& v) { return "the transfer was interrupted: " + v.reason; },
          [](const Cancelled&) -> std::string { return "the transfer was cancelled"; },
          [](const Protocol& v) { return "the peer sent an invalid response: " + v.what; },
          [](const Storage& v) { return "local blob storage failed: " + v.reason; },
          [](const Io& v) { return "I/O error: " + v.source.message(); },
      },
      v_);
}

std::string FetchError::debug() const {
  // Alternatives without fields print as their bare name: Refused gives Refused, which becomes
  // Fetch(Refused) once a DownloadError wraps it.
  return std::visit(
      overloaded{
          [](const Bind& v) { return B("Bind").item(debug_str(v.reason)).finish(); },
          [](const Unreachable& v) { return B("Unreachable").item(debug_str(v.reason)).finish(); },
          [](const NoRecord&) { return B("NoRecord").finish(); },
          [](const UnknownCoffer&) { return B("UnknownCoffer").finish(); },
          [](const Refused&) { return B("Refused").finish(); },
          [](const NotReady&) { return B("NotReady").finish(); },
          [](const Corrupt&) { return B("Corrupt").finish(); },
          [](const OwnerFailed&) { return B("OwnerFailed").finish(); },
          [](const Interrupted& v) { return B("Interrupted").item(debug_str(v.reason)).finish(); },
          [](const Cancelled&) { return B("Cancelled").finish(); },
          [](const Protocol& v) { return B("Protocol").item(debug_str(v.what)).finish(); },
          [](const Storage& v) { return B("Storage").item(debug_str(v.reason)).finish(); },
          [](const Io& v) { return B("Io").item(v.source.debug()).finish(); },
      },
      v_);
}

const platform::error::Error* FetchError::source() const {
  // The pointer leads into this object, so it must not outlive the error or a change of its
  // alternative.
  if (const auto* io = get_if<Io>()) return &io->source;
  return nullptr;
}

}  // namespace lumbrel_core::errors
