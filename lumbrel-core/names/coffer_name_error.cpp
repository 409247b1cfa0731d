/*
 * Gives each refusal of a coffer name two texts, a sentence from message and a variant name from
 * debug, both chosen by visiting the held variant v_.
 */
#include "lumbrel-core/names/coffer_name_error.hpp"

#include "platform/error/overloaded.hpp"

namespace lumbrel_core::names {

using platform::error::overloaded;

std::string CofferNameError::message() const {
  // There is no catch-all lambda, so a new variant does not compile until it gets a text here and
  // in debug. The 60 is a literal, to be kept equal to max_coffer_name_chars.
  return std::visit(overloaded{
                        [](const Empty&) -> std::string { return "a coffer needs a name"; },
                        [](const TooLong&) -> std::string { return "a coffer's name has at most 60 characters"; },
                        [](const BadCharacter&) -> std::string {
                          return "a coffer's name cannot hold invisible or control characters";
                        },
                        [](const Taken& t) -> std::string {
                          return "another coffer is called \u201c" + t.name + "\u201d";
                        },
                    },
                    v_);
}

std::string CofferNameError::debug() const {
  using platform::error::DebugBuilder;
  return std::visit(overloaded{
                        [](const Empty&) { return std::string("Empty"); },
                        [](const TooLong&) { return std::string("TooLong"); },
                        [](const BadCharacter&) { return std::string("BadCharacter"); },
                        [](const Taken& t) {
                          // Taken is the one variant with data; its name is shown quoted, as in
                          // Taken("Photos").
                          return DebugBuilder("Taken").item(platform::error::debug_str(t.name)).finish();
                        },
                    },
                    v_);
}

}  // namespace lumbrel_core::names
