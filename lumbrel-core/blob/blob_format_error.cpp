/*
 * Renders a blob error as a sentence for people and as a structured form for logs and tests, and
 * exposes the wrapped I/O error as its source. Both texts come from visiting the variant the error
 * holds, with one handler for each kind. A new kind therefore needs a handler in both visits, or
 * the code no longer compiles.
 */
#include "lumbrel-core/blob/blob_format_error.hpp"

#include "lumbrel-core/blob/format.hpp"
#include "platform/error/overloaded.hpp"

namespace lumbrel_core::blob {

using platform::error::overloaded;
using B = platform::error::DebugBuilder;

// std::visit needs the same return type from all handlers, so those that return a bare literal
// declare std::string; without that they would yield const char*.
std::string BlobFormatError::message() const {
  return std::visit(
      overloaded{
          [](const UnsupportedVersion& v) { return "unsupported blob format version " + std::to_string(v.version); },
          [](const UnknownCipher& v) { return "unknown cipher id " + std::to_string(v.id); },
          [](const CipherMismatch& v) {
            // Ids 0 found and 1 expected read "blob was written with cipher None, expected
            // XChaCha20Poly1305". The names are string views, copied into strings so that + can
            // join them.
            return "blob was written with cipher " + std::string(cipher_name(v.found)) + ", expected " +
                   std::string(cipher_name(v.expected));
          },
          [](const Truncated&) -> std::string { return "blob is truncated"; },
          [](const InvalidNoncePrefix& v) {
            return "nonce prefix has length " + std::to_string(v.found) + ", expected " + std::to_string(v.expected);
          },
          [](const PlaintextChanged&) -> std::string { return "plaintext changed while it was being encrypted"; },
          [](const Authentication& v) { return "chunk " + std::to_string(v.index) + " failed authentication"; },
          [](const TooManyChunks&) -> std::string { return "blob has more chunks than the format allows"; },
          [](const Io& v) { return "I/O error: " + v.error.message(); },
      },
      v_);
}

std::string BlobFormatError::debug() const {
  return std::visit(
      overloaded{
          [](const UnsupportedVersion& v) { return B("UnsupportedVersion").item(std::to_string(v.version)).finish(); },
          [](const UnknownCipher& v) { return B("UnknownCipher").item(std::to_string(v.id)).finish(); },
          [](const CipherMismatch& v) {
            // Shows the raw id numbers where message() shows names, in the order of the fields,
            // expected first.
            return B("CipherMismatch")
                .field("expected", std::to_string(v.expected))
                .field("found", std::to_string(v.found))
                .finish();
          },
          [](const Truncated&) { return std::string("Truncated"); },
          [](const InvalidNoncePrefix& v) {
            return B("InvalidNoncePrefix")
                .field("expected", std::to_string(v.expected))
                .field("found", std::to_string(v.found))
                .finish();
          },
          [](const PlaintextChanged&) { return std::string("PlaintextChanged"); },
          [](const Authentication& v) { return B("Authentication").item(std::to_string(v.index)).finish(); },
          [](const TooManyChunks&) { return std::string("TooManyChunks"); },
          [](const Io& v) { return B("Io").item(v.error.debug()).finish(); },
      },
      v_);
}

// The pointer leads into this error's own variant, so it is valid only while the error lives and
// keeps its value.
const platform::error::Error* BlobFormatError::source() const {
  if (const auto* io = std::get_if<Io>(&v_)) return &io->error;
  return nullptr;
}

}  // namespace lumbrel_core::blob
