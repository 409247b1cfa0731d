/*
 * Turns a failed key move into text and a cause by looking at which alternative the error holds.
 * The alternatives found by the move itself carry just an entry name, which goes into a sentence
 * or a debug form. The two wrapping ones pass the question on to the error they carry.
 */
#include "lumbrel-core/keys/key_move_error.hpp"

#include "platform/error/overloaded.hpp"

namespace lumbrel_core::keys {

using platform::error::debug_str;
using platform::error::overloaded;
using B = platform::error::DebugBuilder;

std::string KeyMoveError::message() const {
  return std::visit(overloaded{
                        [](const Missing& v) {
                          return "the key " + v.name + " is not where it should be; nothing was moved";
                        },
                        [](const Differs& v) {
                          return "the key " + v.name +
                                 " is already in the new store with another value; nothing was moved";
                        },
                        [](const NotKept& v) {
                          return "the key " + v.name + " did not read back as written; nothing was moved";
                        },
                        [](const Secret& v) { return v.error.message(); },
                        [](const Store& v) { return v.error.message(); },
                    },
                    v_);
}

// Unlike message, this keeps the alternative's name around a carried error, so Secret and Store
// stay distinguishable; a name is quoted, as in NotKept("entry").
std::string KeyMoveError::debug() const {
  return std::visit(overloaded{
                        [](const Missing& v) { return B("Missing").item(debug_str(v.name)).finish(); },
                        [](const Differs& v) { return B("Differs").item(debug_str(v.name)).finish(); },
                        [](const NotKept& v) { return B("NotKept").item(debug_str(v.name)).finish(); },
                        [](const Secret& v) { return B("Secret").item(v.error.debug()).finish(); },
                        [](const Store& v) { return B("Store").item(v.error.debug()).finish(); },
                    },
                    v_);
}

// Skips the carried error and returns that error's own source: message already shows the carried
// text, so returning the carried error would repeat it along the chain. The name-only alternatives
// have no cause and give null.
const platform::error::Error* KeyMoveError::source() const {
  if (const auto* s = std::get_if<Secret>(&v_)) return s->error.source();
  if (const auto* s = std::get_if<Store>(&v_)) return s->error.source();
  return nullptr;
}

}  // namespace lumbrel_core::keys
