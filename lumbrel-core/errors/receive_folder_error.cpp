/*
 * Renders a ReceiveFolderError as a sentence for the user and as a debug form, and gives the cause
 * beneath it. message() and debug() dispatch on the alternative held in v_, and the two that carry
 * a path take their relation text from the helpers here, lower-case words for the sentence and the
 * enumerator's name for debugging. A wrapped StoreError is passed through: its sentence and its
 * cause become this error's own, and only debug() shows the Store layer.
 */
#include "lumbrel-core/errors/receive_folder_error.hpp"

#include "platform/error/overloaded.hpp"

namespace lumbrel_core::errors {

using platform::error::debug_path;
using platform::error::debug_str;
using platform::error::display_path;
using platform::error::overloaded;
using B = platform::error::DebugBuilder;

std::string_view path_relation_words(PathRelation relation) {
  switch (relation) {
    case PathRelation::Is: return "is";
    case PathRelation::Contains: return "contains";
    case PathRelation::IsInside: return "is inside";
  }
  // Reached only when `relation` holds a value outside the three enumerators, for instance through
  // a cast; without it such a value would run off the end of the function, which is undefined
  // behaviour.
  return "is";
}

std::string_view path_relation_name(PathRelation relation) {
  switch (relation) {
    case PathRelation::Is: return "Is";
    case PathRelation::Contains: return "Contains";
    case PathRelation::IsInside: return "IsInside";
  }
  return "Is";
}

std::string ReceiveFolderError::message() const {
  return std::visit(
      overloaded{
          [](const Taken& v) {
            return display_path(v.path) + " " + std::string(path_relation_words(v.relation)) + " " + v.what +
                   ", which only Lumbrel may use";
          },
          [](const Shared& v) {
            return display_path(v.path) + " " + std::string(path_relation_words(v.relation)) + " " + v.what +
                   ": " + v.why;
          },
          [](const Store& v) { return v.error.message(); },
      },
      v_);
}

std::string ReceiveFolderError::debug() const {
  return std::visit(
      overloaded{
          [](const Taken& v) {
            return B("Taken")
                .field("path", debug_path(v.path))
                .field("relation", path_relation_name(v.relation))
                .field("what", debug_str(v.what))
                .finish();
          },
          [](const Shared& v) {
            return B("Shared")
                .field("path", debug_path(v.path))
                .field("relation", path_relation_name(v.relation))
                .field("what", debug_str(v.what))
                .field("why", debug_str(v.why))
                .finish();
          },
          [](const Store& v) { return B("Store").item(v.error.debug()).finish(); },
      },
      v_);
}

const platform::error::Error* ReceiveFolderError::source() const {
  // Steps past the StoreError itself, because message() already gives its sentence and a printed
  // chain would repeat it. The result points into this object, so it must not outlive it.
  if (const auto* s = get_if<Store>()) return s->error.source();
  return nullptr;
}

}  // namespace lumbrel_core::errors
