/*
 * Gives the encoder's and decoder's errors their readable text, their debug form and their
 * underlying cause. The texts come from visiting the held variant with one lambda per kind, so a
 * kind added in the header does not compile until `message` and `debug` handle it. `source` tests
 * for a single kind instead, and has to be extended by hand when another kind wraps an error.
 */
#include "platform/bao/errors.hpp"

#include <variant>

#include "platform/error/overloaded.hpp"

namespace platform::bao {
namespace {

using platform::error::overloaded;
using B = platform::error::DebugBuilder;
using std::to_string;

}  // namespace

// An I/O failure's text passes through without a prefix, so a caller that must tell it from a
// mismatch should test the kind, not the text.
std::string EncodeError::message() const {
  return std::visit(
      overloaded{
          [](const ParentHashMismatch& v) { return "parent hash mismatch at node " + to_string(v.node); },
          [](const LeafHashMismatch& v) { return "leaf hash mismatch at chunk " + to_string(v.chunk); },
          [](const Io& v) { return v.source.message(); },
      },
      v_);
}

// Unlike `message`, this keeps the `Io` wrapper visible around the inner error's debug form.
std::string EncodeError::debug() const {
  return std::visit(
      overloaded{
          [](const ParentHashMismatch& v) { return B("ParentHashMismatch").item(to_string(v.node)).finish(); },
          [](const LeafHashMismatch& v) { return B("LeafHashMismatch").item(to_string(v.chunk)).finish(); },
          [](const Io& v) { return B("Io").item(v.source.debug()).finish(); },
      },
      v_);
}

// Skips the wrapped error and returns what lies beneath it, because `message` already shows the
// wrapped text and a printed chain would repeat it. A mismatch has no cause and gives null.
const platform::error::Error* EncodeError::source() const {
  if (const auto* io = get_if<Io>()) return io->source.source();
  return nullptr;
}

std::string DecodeError::message() const {
  return std::visit(
      overloaded{
          [](const ParentNotFound& v) { return "parent " + to_string(v.node) + " not found"; },
          [](const LeafNotFound& v) { return "leaf at chunk " + to_string(v.chunk) + " not found"; },
          [](const ParentHashMismatch& v) { return "parent hash mismatch at node " + to_string(v.node); },
          [](const LeafHashMismatch& v) { return "leaf hash mismatch at chunk " + to_string(v.chunk); },
          [](const Read& v) { return v.source.message(); },
      },
      v_);
}

// `Read` stays visible as a wrapper here too.
std::string DecodeError::debug() const {
  return std::visit(
      overloaded{
          [](const ParentNotFound& v) { return B("ParentNotFound").item(to_string(v.node)).finish(); },
          [](const LeafNotFound& v) { return B("LeafNotFound").item(to_string(v.chunk)).finish(); },
          [](const ParentHashMismatch& v) { return B("ParentHashMismatch").item(to_string(v.node)).finish(); },
          [](const LeafHashMismatch& v) { return B("LeafHashMismatch").item(to_string(v.chunk)).finish(); },
          [](const Read& v) { return B("Read").item(v.source.debug()).finish(); },
      },
      v_);
}

const platform::error::Error* DecodeError::source() const {
  if (const auto* r = get_if<Read>()) return r->source.source();
  return nullptr;
}

}  // namespace platform::bao
